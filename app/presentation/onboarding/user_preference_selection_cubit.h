#pragma once
// The state of one question screen of the onboarding questionnaire: the
// options chosen on it, the language list while it loads, and sending the
// answers from the last question. Free of widgets; the view follows it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/models/on_boarding_options.h"
#include "support/state_holder.h"

namespace norvo {

struct UserPreferenceSelectionState {
  OnBoardingOptions question;
  std::vector<std::string> selected;
  bool loadingLanguages = false;
  // The answers are on their way (the busy indicator shows).
  bool sending = false;
  // The service answered the answers: the app leaves for "/".
  bool finished = false;

  bool isSelected(const std::string& option) const;
  bool operator==(const UserPreferenceSelectionState&) const = default;
};

class UserPreferenceSelectionCubit : public StateHolder<UserPreferenceSelectionState> {
 public:
  // What a press of the wide button led to.
  enum class Press { nothing, nextStep, sending };

  explicit UserPreferenceSelectionCubit(int64_t step);
  ~UserPreferenceSelectionCubit() override;

  int64_t step() const { return step_; }
  bool isLastStep() const;

  // The screen opened: reports it and, on the first question, fetches the
  // languages unless this process already has them.
  void open();
  // A tap on an option row.
  void toggle(const std::string& option);
  // "Skip" on an optional question with nothing chosen, else "Next".
  std::string buttonLabel() const;
  Press pressButton();

 private:
  void fetchLanguagesIfNeeded();
  void updatePreferenceAndNavigateToDashboard();

  int64_t step_;
  // Answers that arrive after the screen closed find this gone.
  std::shared_ptr<UserPreferenceSelectionCubit*> self_;
};

}  // namespace norvo
