// A stand-in app module for the host's tests: checks that the host registered
// its plugin services before running it, puts a root view in place and reports
// deep links (by size only) on stderr.

#include <QWidget>
#include <cstdio>

#include "toolkit/engine_context.h"
#include "toolkit/plugins.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
norvo::BinaryMessenger* g_messenger = nullptr;
}

// The app's end of the engine's messenger, so tests can talk to the host's
// channels as the app does.
FAKE_EXPORT norvo::BinaryMessenger* fake_app_messenger() { return g_messenger; }

FAKE_EXPORT int norvo_app_main(norvo::EngineContext* context) {
  g_messenger = context->messenger();
  auto* links = context->plugin<norvo::DeepLinkPlugin>();
  if (!context->plugin<norvo::WindowManagerPlugin>() || !context->plugin<norvo::DisplayPlugin>() || !links) {
    std::fprintf(stderr, "fake-app: plugins missing\n");
    return 3;
  }
  auto* root = new QWidget();
  root->setObjectName(QStringLiteral("fake-root"));
  context->setRootView(root);
  links->setLinkListener([](const std::string& link) {
    std::fprintf(stderr, "fake-app: link received (%zu bytes)\n", link.size());
    std::fflush(stderr);
  });
  return 0;
}

FAKE_EXPORT int failing_main(norvo::EngineContext*) { return 7; }
