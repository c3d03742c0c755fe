// A stand-in app module for the host's tests: checks that the host registered
// its plugin services before running it, puts a root view in place and reports
// deep links (by size only) on stderr. Its panel entry points draw nothing and
// leave their channels to the test, which finds each panel engine's context
// through fake_engine_context (the main engine's too).

#include <QWidget>
#include <cstdio>
#include <map>
#include <string>

#include "toolkit/engine_context.h"
#include "toolkit/plugins.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::map<std::string, norvo::EngineContext*>& engineContexts() {
  static std::map<std::string, norvo::EngineContext*> contexts;
  return contexts;
}
}  // namespace

FAKE_EXPORT int norvo_app_main(norvo::EngineContext* context) {
  auto* links = context->plugin<norvo::DeepLinkPlugin>();
  if (!context->plugin<norvo::WindowManagerPlugin>() || !context->plugin<norvo::DisplayPlugin>() || !links) {
    std::fprintf(stderr, "fake-app: plugins missing\n");
    return 3;
  }
  auto* root = new QWidget();
  root->setObjectName(QStringLiteral("fake-root"));
  context->setRootView(root);
  engineContexts()["norvo_app_main"] = context;
  links->setLinkListener([](const std::string& link) {
    std::fprintf(stderr, "fake-app: link received (%zu bytes)\n", link.size());
    std::fflush(stderr);
  });
  return 0;
}

FAKE_EXPORT int failing_main(norvo::EngineContext*) { return 7; }

namespace {

int startPanel(const char* entry, norvo::EngineContext* context) {
  auto* root = new QWidget();
  root->setObjectName(QString::fromLatin1(entry));
  context->setRootView(root);
  engineContexts()[entry] = context;
  return 0;
}
}  // namespace

FAKE_EXPORT int meetingDetectedPopupMain(norvo::EngineContext* c) { return startPanel("meetingDetectedPopupMain", c); }
FAKE_EXPORT int trayPopoverMain(norvo::EngineContext* c) { return startPanel("trayPopoverMain", c); }
FAKE_EXPORT int recordingPillMain(norvo::EngineContext* c) { return startPanel("recordingPillMain", c); }

// The context of the engine last started at `entry`, or nullptr.
FAKE_EXPORT norvo::EngineContext* fake_engine_context(const char* entry) {
  auto it = engineContexts().find(entry);
  return it == engineContexts().end() ? nullptr : it->second;
}
