/*
 * Implements the questionnaire step holder. Its state starts with the question for its step, taken
 * from OnboardingOptionData. toggle edits the selection within the question's limit. pressButton
 * either stores the answer and asks for the next step or, on the last step, sends every collected
 * answer, marks the stored user as onboarded and sets `finished`. On step 0, open() also fetches
 * the language list if it is absent and rebuilds the question once it arrives. Callbacks reach the
 * holder only through a weak handle to a pointer that the destructor nulls.
 */
#include "presentation/onboarding/user_preference_selection_cubit.h"

#include <algorithm>

#include "core/analytics/app_analytics.h"
#include "core/app_model.h"
#include "data/datasource/remote/api_handler.h"
#include "presentation/onboarding/onboarding_option_data.h"
#include "support/tasks.h"

namespace norvo {

namespace {

// With no stored user, nothing is saved.
QCoro::Task<> markUserOnboarded() {
  auto user = AppModel::getUser();
  if (!user) co_return;
  user->onboardingCompleted = true;
  auto save = AppModel::saveUser(std::move(*user));
  co_await std::move(save);
}

}  // namespace

bool UserPreferenceSelectionState::isSelected(const std::string& option) const {
  return std::find(selected.begin(), selected.end(), option) != selected.end();
}

UserPreferenceSelectionCubit::UserPreferenceSelectionCubit(int64_t step)
    : StateHolder(UserPreferenceSelectionState{OnboardingOptionData::instance().optionsForStep(step), {}}),
      step_(step),
      self_(std::make_shared<UserPreferenceSelectionCubit*>(this)) {}

UserPreferenceSelectionCubit::~UserPreferenceSelectionCubit() { *self_ = nullptr; }

bool UserPreferenceSelectionCubit::isLastStep() const {
  // With 4 questions, step 3 is the last.
  return step_ == static_cast<int64_t>(OnboardingOptionData::instance().onboardingPreferences.size()) - 1;
}

void UserPreferenceSelectionCubit::open() {
  startDetached(AppAnalytics::logScreenView(), "analytics");
  if (step_ == 0) {
    startDetached(AppAnalytics::logEvent({{"event", std::string("onboarding_started")}}), "analytics");
    fetchLanguagesIfNeeded();
  }
}

void UserPreferenceSelectionCubit::fetchLanguagesIfNeeded() {
  auto& data = OnboardingOptionData::instance();
  // When the languages are already loaded, the question is rebuilt at once without a loading
  // state.
  if (data.onboardingLanguages.is_array() && !data.onboardingLanguages.empty()) {
    auto next = state();
    next.question = data.optionsForStep(step_);
    emitState(std::move(next));
    return;
  }
  auto loading = state();
  loading.loadingLanguages = true;
  emitState(std::move(loading));
  std::weak_ptr<UserPreferenceSelectionCubit*> weak = self_;
  getOnboardingLanguages([weak](std::variant<Json, RestCallback> answer) {
    auto self = weak.lock();
    if (!self || !*self || (*self)->isClosed()) return;
    auto& data = OnboardingOptionData::instance();
    const Json* body = std::get_if<Json>(&answer);
    // A failed fetch stores an empty array, so a later open of step 0 fetches again.
    data.onboardingLanguages = body && body->is_array() ? *body : Json::array();
    UserPreferenceSelectionCubit& cubit = **self;
    auto next = cubit.state();
    next.question = data.optionsForStep(cubit.step_);
    next.loadingLanguages = false;
    cubit.emitState(std::move(next));
  });
}

void UserPreferenceSelectionCubit::toggle(const std::string& option) {
  auto next = state();
  if (next.sending || next.finished) return;
  const int64_t max = next.question.maxSelections;
  auto it = std::find(next.selected.begin(), next.selected.end(), option);
  if (it != next.selected.end()) {
    // Choosing a chosen option again removes it.
    next.selected.erase(it);
  } else if (max == 1) {
    // In a single-choice question, the new option replaces the old one: {A} toggled with B becomes
    // {B}.
    next.selected = {option};
  } else if (max < 0 || static_cast<int64_t>(next.selected.size()) < max) {
    next.selected.push_back(option);
  }
  emitState(std::move(next));
}

std::string UserPreferenceSelectionCubit::buttonLabel() const {
  // "Skip" appears only for a skippable question with nothing chosen.
  return state().question.skippable && state().selected.empty() ? "Skip" : "Next";
}

UserPreferenceSelectionCubit::Press UserPreferenceSelectionCubit::pressButton() {
  if (state().sending || state().finished) return Press::nothing;
  auto& data = OnboardingOptionData::instance();
  // The last step sends without the advance check below.
  if (isLastStep()) {
    updatePreferenceAndNavigateToDashboard();
    return Press::sending;
  }
  const auto& s = state();
  // A single-choice question needs exactly one answer and other questions need at least one,
  // unless the question is skippable.
  const bool canAdvance = s.question.skippable || (s.question.maxSelections == 1 ? s.selected.size() == 1
                                                                                  : !s.selected.empty());
  if (!canAdvance) return Press::nothing;
  // A skipped question is stored with an empty selection.
  data.addPreferenceSelection({s.question.title, s.selected});
  return Press::nextStep;
}

void UserPreferenceSelectionCubit::updatePreferenceAndNavigateToDashboard() {
  auto& data = OnboardingOptionData::instance();
  // On the last step, an empty selection is not stored.
  if (!state().selected.empty()) data.addPreferenceSelection({state().question.title, state().selected});
  auto sending = state();
  sending.sending = true;
  emitState(std::move(sending));
  std::weak_ptr<UserPreferenceSelectionCubit*> weak = self_;
  data.sendSelectedOptions([weak] {
    // The user has answered, whatever the service made of it; the app goes
    // on even when this screen is already gone.
    auto finish = [](std::weak_ptr<UserPreferenceSelectionCubit*> weak) -> QCoro::Task<> {
      auto mark = markUserOnboarded();
      co_await std::move(mark);
      auto self = weak.lock();
      if (!self || !*self || (*self)->isClosed()) co_return;
      auto next = (*self)->state();
      next.sending = false;
      next.finished = true;
      (*self)->emitState(std::move(next));
    };
    // The coroutine runs detached, so the user is marked onboarded even if this page is gone; only
    // the state update depends on the holder.
    startDetached(finish(weak), "updatePreferenceAndNavigateToDashboard");
  });
}

}  // namespace norvo
