#pragma once
// The questionnaire's questions and the answers collected so far, shared by
// the question screens and the voice-sample screens for the life of the
// process (main engine only).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "data/models/on_boarding_options.h"
#include "data/models/selected_onboarding_options.h"
#include "support/json.h"

namespace norvo {

class OnboardingOptionData {
 public:
  static OnboardingOptionData& instance();

  // The seven questions, in step order.
  std::vector<OnBoardingOptions> onboardingPreferences;
  // Language entries as the service sends them: maps with "english" and
  // "native" (or plain texts).
  Json onboardingLanguages = Json::array();
  std::vector<std::string> onboardingVoicePrompts;
  SelectedOnboardingOptions selectedOptions;

  // The question of `step`; step 0's options are the fetched languages.
  // Throws std::out_of_range for a step outside the table.
  OnBoardingOptions optionsForStep(int64_t step);
  void addPreferenceSelection(Profile profile);

  // Sends the collected answers (marked as completing onboarding) and
  // empties them at once, so a later ending of the onboarding in this
  // process does not send them again. `done` runs once the service has
  // answered, whatever it answered.
  void sendSelectedOptions(std::function<void()> done);

  // The logout: the answers collected so far and the voice prompts fetched
  // for the signed-out user go; the questions stay.
  void forgetSignedInUser();

  // Back to the state of a new process (tests).
  void resetForTesting();

 private:
  OnboardingOptionData();
  void addOptions();
};

}  // namespace norvo
