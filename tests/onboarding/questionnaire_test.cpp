// The onboarding questionnaire against the dev service: the selection rules
// of a question, the languages of the first question, and the answers sent
// once from the last question, with the stored user marked as onboarded.

#include <gtest/gtest.h>

#include "onboarding_test_support.h"
#include "presentation/onboarding/set_up_voice_cubit.h"
#include "presentation/onboarding/user_preference_selection_cubit.h"

namespace norvo::test {
namespace {

using Press = UserPreferenceSelectionCubit::Press;
using Texts = std::vector<std::string>;

class QuestionnaireTest : public OnboardingTest {
 protected:
  // Opens the question of `step`, waits for its options, taps `taps` in
  // order and presses the wide button.
  Press answer(int64_t step, const Texts& taps, std::string* label = nullptr) {
    UserPreferenceSelectionCubit cubit(step);
    cubit.open();
    EXPECT_TRUE(waitUntil([&] { return !cubit.state().loadingLanguages; }));
    for (const auto& t : taps) cubit.toggle(t);
    if (label) *label = cubit.buttonLabel();
    const Press press = cubit.pressButton();
    if (press == Press::sending) {
      EXPECT_TRUE(waitUntil([&] { return cubit.state().finished; }));
    }
    return press;
  }
};

TEST_F(QuestionnaireTest, AnswersAreSentOnceFromTheLastQuestionAndTheUserIsOnboarded) {
  signIn();
  std::string label;
  EXPECT_EQ(answer(0, {"English", "German"}, &label), Press::nextStep);
  EXPECT_EQ(label, "Next");
  for (int64_t step = 1; step <= 5; ++step) {
    EXPECT_EQ(answer(step, {}, &label), Press::nextStep) << step;
    EXPECT_EQ(label, "Skip") << step;
  }
  EXPECT_EQ(answer(6, {}, &label), Press::sending);
  EXPECT_EQ(label, "Skip");

  const auto sent = bodiesOf("/authentication/update");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["onboardingCompleted"], true);
  const Json& profile = sent[0]["profile"];
  ASSERT_EQ(profile.size(), 6u) << sent[0].dump();
  EXPECT_EQ(profile[0], Json({{"question", "Your preferred meeting languages"}, {"answer", {"English", "German"}}}));
  const auto& questions = OnboardingOptionData::instance().onboardingPreferences;
  for (size_t i = 1; i < 6; ++i)
    EXPECT_EQ(profile[i], Json({{"question", questions[i].title}, {"answer", Json::array()}})) << i;
  ASSERT_TRUE(AppModel::getUser());
  EXPECT_TRUE(AppModel::getUser()->onboardingCompleted);

  // Ending the onboarding again in this process (the voice sample's "Set up
  // later") does not send the answers a second time.
  SetUpVoiceIntroCubit intro;
  intro.setUpLater();
  ASSERT_TRUE(waitUntil([&] { return intro.state().status == VoiceIntroStatus::finished; }));
  const auto again = bodiesOf("/authentication/update");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1], Json({{"onboardingCompleted", true}, {"profile", Json::array()}}));

  // A second questionnaire sends only its own answers.
  EXPECT_EQ(answer(6, {"Share with my boss"}), Press::sending);
  const auto third = bodiesOf("/authentication/update");
  ASSERT_EQ(third.size(), 3u);
  EXPECT_EQ(third[2]["profile"],
            Json::array({Json{{"question", "How will you use norvo notes?"}, {"answer", {"Share with my boss"}}}}));
}

TEST_F(QuestionnaireTest, SelectionRules) {
  // Plain-text entries are shown as they are; six of them for the limit.
  OnboardingOptionData::instance().onboardingLanguages = Json::array({"A", "B", "C", "D", "E", "F"});
  struct Case {
    const char* name;
    int64_t step;
    Texts taps;
    Texts selected;
    const char* label;
  };
  const Case cases[] = {
      {"single choice: a second option replaces the first", 1, {"Executive", "Manager / team lead"},
       {"Manager / team lead"}, "Next"},
      {"single choice: tapping the chosen option clears it", 1,
       {"Executive", "Manager / team lead", "Manager / team lead"}, {}, "Skip"},
      {"up to five: a sixth tap changes nothing", 0, {"A", "B", "C", "D", "E", "F"}, {"A", "B", "C", "D", "E"},
       "Next"},
      {"up to five: a chosen option is removed, then a new one fits", 0, {"A", "B", "C", "D", "E", "B", "F"},
       {"A", "C", "D", "E", "F"}, "Next"},
      {"no limit", 2, {"With a team", "Across multiple teams", "I work alone"},
       {"With a team", "Across multiple teams", "I work alone"}, "Next"},
      {"not optional: nothing chosen still reads Next", 0, {"A", "A"}, {}, "Next"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserPreferenceSelectionCubit cubit(c.step);
    cubit.open();
    for (const auto& t : c.taps) cubit.toggle(t);
    EXPECT_EQ(cubit.state().selected, c.selected);
    EXPECT_EQ(cubit.buttonLabel(), c.label);
    for (const auto& s : c.selected) EXPECT_TRUE(cubit.state().isSelected(s));
  }
  EXPECT_EQ(countOf("/authentication/onboarding-languages"), 0) << "a stored list is reused";
  EXPECT_TRUE(OnboardingOptionData::instance().selectedOptions.profile.empty());
}

TEST_F(QuestionnaireTest, TheFirstQuestionLoadsLanguagesOnceAndNeedsOne) {
  signIn();
  {
    UserPreferenceSelectionCubit first(0);
    first.open();
    EXPECT_TRUE(first.state().loadingLanguages);
    EXPECT_TRUE(first.state().question.options.empty());
    ASSERT_TRUE(waitUntil([&] { return !first.state().loadingLanguages; }));
    EXPECT_EQ(first.state().question.options, (Texts{"English", "German", "Spanish"}));
    EXPECT_EQ(first.pressButton(), Press::nothing) << "no language chosen";
    EXPECT_TRUE(OnboardingOptionData::instance().selectedOptions.profile.empty());
  }
  UserPreferenceSelectionCubit second(0);
  second.open();
  EXPECT_FALSE(second.state().loadingLanguages);
  EXPECT_EQ(second.state().question.options, (Texts{"English", "German", "Spanish"}));
  EXPECT_EQ(countOf("/authentication/onboarding-languages"), 1);
}

TEST_F(QuestionnaireTest, AFailedLanguageRequestLeavesNoOptionsAndNoWayOn) {
  // Not signed in: the service refuses the request.
  UserPreferenceSelectionCubit cubit(0);
  cubit.open();
  ASSERT_TRUE(waitUntil([&] { return !cubit.state().loadingLanguages; }));
  EXPECT_EQ(countOf("/authentication/onboarding-languages"), 1);
  EXPECT_TRUE(cubit.state().question.options.empty());
  EXPECT_EQ(cubit.pressButton(), Press::nothing);
  EXPECT_TRUE(OnboardingOptionData::instance().selectedOptions.profile.empty());
}

TEST_F(QuestionnaireTest, AFailedSendStillEndsTheQuestionnaire) {
  // The service refuses the answers (a token it does not know): the user
  // goes on all the same.
  UserDo user;
  user.email = "dev@norvo.local";
  ASSERT_TRUE(awaitVoid(AppModel::saveUser(user)));
  storeToken("unknown-access", "unknown-refresh");
  EXPECT_EQ(answer(6, {"For my own record"}), Press::sending);
  ASSERT_GE(countOf("/authentication/update"), 1);
  for (const auto& r : seen) {
    if (r.path == "/authentication/update") {
      EXPECT_EQ(r.status, 401);
    }
  }
  EXPECT_TRUE(AppModel::getUser()->onboardingCompleted);
  EXPECT_TRUE(OnboardingOptionData::instance().selectedOptions.profile.empty());
}

}  // namespace
}  // namespace norvo::test
