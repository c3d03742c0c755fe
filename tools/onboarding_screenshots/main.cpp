// Draws the onboarding screens from the real widgets into PNG files, for
// review (scripts/screen-screenshots-onboarding):
//   norvo-onboarding-screenshots --list
//   norvo-onboarding-screenshots NAME OUT.png
// Nothing is sent anywhere and no microphone is opened: takes never start.

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>
#include <map>

#include "core/app_model.h"
#include "data/datasource/local/data_protector.h"
#include "data/datasource/local/preference_store.h"
#include "presentation/onboarding/onboarding_option_data.h"
#include "presentation/onboarding/onboarding_screens.h"
#include "support/completer.h"
#include "support/tasks.h"
#include "ui_kit/fonts.h"
#include "ui_kit/mobile_theme.h"
#include "ui_kit/ui_kit_scope.h"

namespace norvo {
namespace {

// A take that never gets going: the screen stays in its recording state.
class IdleRecorder final : public VoiceSampleRecorder {
 public:
  // Awaits a future whose completer is never completed, so the task never ends and no take gets
  // going.
  QCoro::Task<> start(QString) override {
    auto waiting = never_.future();
    co_await std::move(waiting);
  }
  // Stopping yields no file.
  QCoro::Task<std::optional<QString>> stop() override { co_return std::nullopt; }

 private:
  // Never completed here; it only supplies start() with a future that stays pending.
  Completer<bool> never_;
};

// Pumps events in slices of at most 20 ms until ms milliseconds have passed, so layout and queued
// state changes land before the grab.
void settleFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// build makes the screen. settle, when set, drives the shown screen into the state to capture.
struct Scene {
  std::function<QWidget*()> build;
  std::function<void(QWidget*)> settle;
};

SetUpVoiceScreen* voice(int64_t step) { return new SetUpVoiceScreen(step, std::make_unique<IdleRecorder>()); }

void showResult(QWidget* view, int matched) {
  // Pushes a state straight into the screen's cubit, with matched as its second field, without any
  // recording.
  static_cast<SetUpVoiceScreen*>(view)->cubit().emitState(SetUpVoiceState{false, matched});
}

const std::map<QString, Scene>& scenes() {
  // Built on first use. std::map keeps the names sorted, so --list prints them in alphabetical
  // order.
  static const std::map<QString, Scene> table = {
      {"onboarding-languages",
       {[] { return new UserPreferenceSelectionScreen(0); },
        [](QWidget* v) {
          auto& c = static_cast<UserPreferenceSelectionScreen*>(v)->cubit();
          c.toggle("English");
          c.toggle("Arabic");
        }}},
      {"onboarding-role",
       {[] { return new UserPreferenceSelectionScreen(1); },
        [](QWidget* v) { static_cast<UserPreferenceSelectionScreen*>(v)->cubit().toggle("Manager / team lead"); }}},
      {"onboarding-last-question", {[] { return new UserPreferenceSelectionScreen(6); }, nullptr}},
      {"voice-intro", {[] { return new SetUpVoiceIntroScreen(); }, nullptr}},
      {"voice-recording", {[] { return voice(0); }, nullptr}},
      {"voice-matched", {[] { return voice(0); }, [](QWidget* v) { showResult(v, 1); }}},
      {"voice-matched-last", {[] { return voice(1); }, [](QWidget* v) { showResult(v, 1); }}},
      {"voice-mismatch", {[] { return voice(1); }, [](QWidget* v) { showResult(v, 0); }}},
  };
  return table;
}

}  // namespace
}  // namespace norvo

int main(int argc, char** argv) {
  using namespace norvo;
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() == 2 && args[1] == QLatin1String("--list")) {
    for (const auto& [name, scene] : scenes()) std::printf("%s\n", qPrintable(name));
    return 0;
  }
  if (args.size() != 3 || !scenes().count(args[1])) {
    std::fprintf(stderr, "usage: %s --list | NAME OUT.png\n", argv[0]);
    return 2;
  }
  // Where the XDG variables are honoured, config and data go to a temporary directory that is
  // removed on exit, so a run neither reads nor leaves a real profile.
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
  qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
  bool ready = false;
  auto init = [](QString dir, bool* done) -> QCoro::Task<> {
    auto opening = AppModel::init(std::make_shared<PreferenceStore>(dir + "/prefs.json"),
                                  std::make_shared<DataProtector>(dir + "/key"));
    co_await std::move(opening);
    *done = true;
  };
  // AppModel::init runs as a detached task, and the loop spins events until it sets ready, so the
  // model is open before any screen is built.
  startDetached(init(home.path(), &ready), "AppModel.init");
  while (!ready) QApplication::processEvents();
  ensureAppFonts();

  // The option data is filled before the screen is built: six languages and two voice prompts.
  auto& data = OnboardingOptionData::instance();
  data.onboardingLanguages = Json::array();
  for (const auto& [english, native] : std::vector<std::pair<const char*, const char*>>{
           {"English", "English"}, {"German", "Deutsch"}, {"Spanish", "Español"}, {"French", "Français"},
           {"Italian", "Italiano"}, {"Arabic", "العربية"}})
    data.onboardingLanguages.push_back(Json{{"english", english}, {"native", native}});
  data.onboardingVoicePrompts = {"The quick brown fox jumps over the lazy dog.", "Please take notes for this meeting."};

  const auto& scene = scenes().at(args[1]);
  QWidget* view = scene.build();
  // The scope wraps the screen at a fixed 1024x760, so every capture has the same size.
  UIKitScope root(std::make_shared<MobileTheme>(), view);
  root.resize(1024, 760);
  root.show();
  // Waits 300 ms for showing and layout before settle drives the screen, then another 500 ms for
  // the result to render.
  settleFor(300);
  if (scene.settle) scene.settle(view);
  settleFor(500);
  // Exit codes: 0 when the PNG is written, 1 when it cannot be saved, and 2 for bad arguments.
  if (!root.grab().toImage().save(args[2], "PNG")) {
    std::fprintf(stderr, "could not write %s\n", qPrintable(args[2]));
    return 1;
  }
  return 0;
}
