// The onboarding questions and the voice-sample screens in their main
// states. No microphone is opened: takes never get going.

#include "presentation/onboarding/onboarding_option_data.h"
#include "presentation/onboarding/onboarding_screens.h"
#include "scene_registry.h"
#include "support/completer.h"

namespace norvo::screens {
namespace {

// A take that never gets going: the screen stays in its recording state.
class IdleRecorder final : public VoiceSampleRecorder {
 public:
  QCoro::Task<> start(QString) override {
    auto waiting = never_.future();
    co_await std::move(waiting);
  }
  QCoro::Task<std::optional<QString>> stop() override { co_return std::nullopt; }

 private:
  Completer<bool> never_;
};

// What the service would have given: languages and two prompts.
void fillOnboardingData() {
  auto& data = OnboardingOptionData::instance();
  data.onboardingLanguages = Json::array();
  for (const auto& [english, native] : std::vector<std::pair<const char*, const char*>>{
           {"English", "English"}, {"German", "Deutsch"}, {"Spanish", "Español"}, {"French", "Français"},
           {"Italian", "Italiano"}, {"Arabic", "العربية"}})
    data.onboardingLanguages.push_back(Json{{"english", english}, {"native", native}});
  data.onboardingVoicePrompts = {"The quick brown fox jumps over the lazy dog.", "Please take notes for this meeting."};
}

UserPreferenceSelectionScreen* question(int64_t step) {
  fillOnboardingData();
  return new UserPreferenceSelectionScreen(step);
}

SetUpVoiceScreen* prompt(int64_t step) {
  fillOnboardingData();
  return new SetUpVoiceScreen(step, std::make_unique<IdleRecorder>());
}

std::function<void(QWidget*)> taking(std::vector<std::string> options) {
  return [options](QWidget* v) {
    for (const auto& o : options) static_cast<UserPreferenceSelectionScreen*>(v)->cubit().toggle(o);
  };
}

std::function<void(QWidget*)> result(int matched) {
  return [matched](QWidget* v) { static_cast<SetUpVoiceScreen*>(v)->cubit().emitState(SetUpVoiceState{false, matched}); };
}

const SceneRegistration languages("onboarding-languages", {[] { return question(0); }, taking({"English", "Arabic"})});
// A window short enough for the language list to scroll, with the kit's thin bar.
const SceneRegistration languagesScrolling("onboarding-languages-scrolling",
                                           {[] { return question(0); }, taking({"English", "Arabic"}), QSize(1024, 600)});
const SceneRegistration role("onboarding-role", {[] { return question(1); }, taking({"Manager / team lead"})});
const SceneRegistration lastQuestion("onboarding-last-question", {[] { return question(6); }, nullptr});
const SceneRegistration intro("voice-intro", {[] { return new SetUpVoiceIntroScreen(); }, nullptr});
const SceneRegistration recording("voice-recording", {[] { return prompt(0); }, nullptr});
const SceneRegistration matched("voice-matched", {[] { return prompt(0); }, result(1)});
const SceneRegistration matchedLast("voice-matched-last", {[] { return prompt(1); }, result(1)});
const SceneRegistration mismatch("voice-mismatch", {[] { return prompt(1); }, result(0)});

}  // namespace
}  // namespace norvo::screens
