/*
 * Holds one process-wide instance, built on the first instance() call, with the seven questions,
 * the fetched language entries, the voice prompts and the answers collected so far. Screens read
 * questions through optionsForStep, which rebuilds step 0's options from onboardingLanguages on
 * every call. addPreferenceSelection appends answers, and sendSelectedOptions hands them to
 * updateUserPreference and empties them. forgetSignedInUser clears only the per-user parts, while
 * resetForTesting also empties the languages and rebuilds the questions.
 */
#include "presentation/onboarding/onboarding_option_data.h"

#include <stdexcept>

#include "data/datasource/remote/api_handler.h"

namespace norvo {

OnboardingOptionData& OnboardingOptionData::instance() {
  static OnboardingOptionData data;
  return data;
}

OnboardingOptionData::OnboardingOptionData() { addOptions(); }

void OnboardingOptionData::addOptions() {
  // The second value, 5, 1 or -1, matches each hint ("up to 5", "one", "all that apply"). The
  // languages question starts with no options because optionsForStep fills them from the fetched
  // languages.
  onboardingPreferences = {
      {"Your preferred meeting languages", 5, false, "Select up to 5 languages", {}, "onboarding_icon_language"},
      {"What best describes your role?",
       1,
       true,
       "Select one",
       {"Executive", "Manager / team lead", "Individual contributor", "Freelance / consultant / sales",
        "Founder / small business owner"},
       "onboarding_icon_describe_role"},
      {"How do you usually work with others?",
       -1,
       true,
       "Select all that apply",
       {"With a team", "Across multiple teams", "I work alone"},
       "onboarding_icon_work_with_others"},
      {"What meetings fill your calendar?",
       -1,
       true,
       "Select all that apply",
       {"Team updates / reviews", "Client calls", "1:1s", "Workshops", "Working sessions"},
       "onboarding_icon_meeting"},
      {"How do you capture meetings?",
       -1,
       true,
       "Select all that apply",
       {"Write in a doc", "AI notetaker", "Old-school pen and paper", "I don\u2019t usually document",
        "Assistant / chief of staff"},
       "onboarding_icon_capture_meeting"},
      {"Where would you like norvo to step in?",
       -1,
       true,
       "Select all that apply",
       {"Capture meeting notes", "Keep meetings on track", "Sharpen team alignment",
        "Highlight risks & opportunities", "Summarize and synthesize", "Save time"},
       "onboarding_icon_norvo_step_in"},
      {"How will you use norvo notes?",
       -1,
       true,
       "Select all that apply",
       {"For my own record", "Share with my team", "Share with clients/partners", "Share with my boss",
        "Share with my stakeholder"},
       "onboarding_icon_norvo_notes"},
  };
}

OnBoardingOptions OnboardingOptionData::optionsForStep(int64_t step) {
  // Negative steps and steps at or past the table size (7) throw before any indexing.
  if (step < 0 || step >= static_cast<int64_t>(onboardingPreferences.size()))
    throw std::out_of_range("no onboarding question for step " + std::to_string(step));
  // Taken by reference, so step 0's rebuilt options are stored in the table and then returned as a
  // copy.
  OnBoardingOptions& question = onboardingPreferences[static_cast<size_t>(step)];
  if (step == 0) {
    // The options are cleared and rebuilt on each call, so a newer language list replaces the old
    // one instead of adding to it. A non-array onboardingLanguages leaves step 0 with no options.
    question.options.clear();
    if (onboardingLanguages.is_array()) {
      for (const auto& entry : onboardingLanguages) {
        if (entry.is_object()) {
          // An object entry gives its "english" string, or an empty string when that key is
          // missing or not a string. A plain string entry is used as is, and any other value is
          // used as its JSON dump.
          auto english = entry.find("english");
          question.options.push_back(english != entry.end() && english->is_string() ? english->get<std::string>()
                                                                                    : std::string());
        } else {
          question.options.push_back(entry.is_string() ? entry.get<std::string>() : entry.dump());
        }
      }
    }
  }
  return question;
}

void OnboardingOptionData::addPreferenceSelection(Profile profile) {
  selectedOptions.profile.push_back(std::move(profile));
}

void OnboardingOptionData::sendSelectedOptions(std::function<void()> done) {
  // The answers are moved out and the member is reset before the request goes out, so a second
  // send in this process carries none of these answers again, even before the reply arrives.
  SelectedOnboardingOptions answers = std::move(selectedOptions);
  selectedOptions = SelectedOnboardingOptions{};
  // The reply is ignored. done runs for either alternative of the variant, and is skipped when
  // empty.
  updateUserPreference([done = std::move(done)](const std::variant<Json, RestCallback>&) {
    if (done) done();
  },
                       std::move(answers));
}

void OnboardingOptionData::forgetSignedInUser() {
  selectedOptions = SelectedOnboardingOptions{};
  // The questions and onboardingLanguages stay; only per-user data goes.
  onboardingVoicePrompts.clear();
}

void OnboardingOptionData::resetForTesting() {
  onboardingLanguages = Json::array();
  onboardingVoicePrompts.clear();
  selectedOptions = SelectedOnboardingOptions{};
  // Re-adding the options also empties step 0's language options, which optionsForStep may have
  // filled.
  addOptions();
}

}  // namespace norvo
