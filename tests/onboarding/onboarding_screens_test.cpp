// The onboarding screens as a user drives them, in the root view with the
// app's router: the questionnaire from its first question to the web shell,
// and the voice sample from its intro through a matched and a failed take to
// the web shell, against the dev service.

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QLabel>
#include <QTest>

#include "core/my_app.h"
#include "onboarding_test_support.h"
#include "presentation/onboarding/onboarding_screens.h"
#include "presentation/onboarding/onboarding_widgets.h"
#include "presentation/web_shell/web_shell_screen.h"
#include "router/go_compat.h"
#include "ui_kit/activity_indicator.h"
#include "ui_kit/fonts.h"

namespace norvo::test {
namespace {

// Drives the real root view and router on top of TakesTest, which supplies signIn, clock,
// waitUntil, bodiesOf and countOf used below.
class OnboardingScreensTest : public TakesTest {
 protected:
  void SetUp() override {
    TakesTest::SetUp();
    // Both screen sets are registered, since each flow ends on the web shell.
    registerOnboardingScreens();
    registerWebShellScreens();
    router = std::make_unique<AppRouter>();
    app = std::make_unique<MyApp>(nullptr, router.get());
    app->resize(900, 800);
    app->show();
  }
  void TearDown() override {
    // The app is torn down before the router it was given, and the recorder factory is cleared so
    // a scripted recorder does not carry into later tests.
    app.reset();
    router.reset();
    VoiceSampleRecorder::setFactory(nullptr);
    TakesTest::TearDown();
  }

  QWidget* page() const { return app->currentPage(); }
  // Waits until the top page is `name` (and, when given, at `step`).
  bool onPage(const char* name, int step = -1) {
    return waitUntil([&] {
      return page() && page()->objectName() == QLatin1String(name) &&
             (step < 0 || page()->property("step").toInt() == step);
    });
  }
  template <typename T = QPushButton>
  T* control(const char* name) {
    T* found = nullptr;
    waitUntil([&] {
      found = page() ? page()->findChild<T*>(QLatin1String(name)) : nullptr;
      return found && found->isVisibleTo(page());
    });
    return found;
  }
  void click(const char* name) {
    QPushButton* b = control(name);
    ASSERT_TRUE(b) << name;
    QTest::mouseClick(b, Qt::LeftButton);
  }
  QString text(const char* name) {
    QLabel* l = control<QLabel>(name);
    // A missing label yields a placeholder, so a comparison fails with a readable value instead of
    // dereferencing null.
    return l ? l->text() : QStringLiteral("<missing>");
  }

  std::unique_ptr<AppRouter> router;
  std::unique_ptr<MyApp> app;
};

// Step 0 needs a choice before Next moves on; step 1 offers Skip until an option is chosen; steps
// 2 to 6 are skipped. One update then carries six profile answers.
TEST_F(OnboardingScreensTest, TheQuestionnaireFromTheFirstQuestionToTheWebShell) {
  signIn();
  router->go("/onboarding/preferences");
  ASSERT_TRUE(onPage("userPreferenceSelectionScreen", 0));
  EXPECT_EQ(text("onboardingTitle"), "Your preferred meeting languages");
  EXPECT_EQ(text("onboardingSubtitle"), "Select up to 5 languages");
  auto* german = control<OnboardingOptionRow>("onboardingOption_1");
  ASSERT_TRUE(german);
  EXPECT_EQ(german->label(), "Deutsch - German");
  // Drawn in Inter like the rest of the screen, selected or not.
  auto* germanText = german->findChild<QLabel*>();
  ASSERT_TRUE(germanText);
  ensureAppFonts();
  EXPECT_EQ(QFontInfo(germanText->font()).family(), "Inter");
  // With nothing chosen, Next leaves the page on step 0.
  click("onboardingNextButton");  // nothing chosen: stays
  EXPECT_TRUE(onPage("userPreferenceSelectionScreen", 0));
  click("onboardingOption_1");
  EXPECT_TRUE(german->isSelected());
  EXPECT_EQ(QFontInfo(germanText->font()).family(), "Inter");
  // A selected row keeps Inter, at 15 pixels.
  EXPECT_EQ(germanText->font().pixelSize(), 15);
  click("onboardingNextButton");

  ASSERT_TRUE(onPage("userPreferenceSelectionScreen", 1));
  EXPECT_EQ(control("onboardingNextButton")->text(), "Skip");
  click("onboardingOption_0");
  EXPECT_EQ(control("onboardingNextButton")->text(), "Next");
  click("onboardingNextButton");
  for (int step = 2; step <= 6; ++step) {
    ASSERT_TRUE(onPage("userPreferenceSelectionScreen", step));
    EXPECT_EQ(control("onboardingNextButton")->text(), "Skip");
    click("onboardingNextButton");
  }
  ASSERT_TRUE(onPage("webShellScreen"));
  // Only the web shell remains in the page stack.
  EXPECT_EQ(app->pages()->count(), 1);
  const auto sent = bodiesOf("/authentication/update");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["profile"].size(), 6u);
  EXPECT_EQ(sent[0]["profile"][0]["answer"], Json::array({"German"}));
  EXPECT_EQ(sent[0]["profile"][1]["answer"], Json::array({"Executive"}));
  EXPECT_TRUE(ActivityIndicator::shown().empty()) << "the busy indicator went with the answers' reply";
}

// The recorder script holds 10 then 3 seconds, one per take; the first take leads on to step 1 and
// the second ends on the failed picture.
TEST_F(OnboardingScreensTest, TheVoiceSampleFromItsIntroThroughAMatchAndAMismatchToTheWebShell) {
  signIn();
  auto script = std::make_shared<ScriptedRecorder::Script>();
  script->seconds = {10.0, 3.0};
  VoiceSampleRecorder::setFactory([script] { return std::make_unique<ScriptedRecorder>(script); });
  router->go("/onboarding/voice-intro");
  ASSERT_TRUE(onPage("setUpVoiceIntroScreen"));
  EXPECT_EQ(text("voiceIntroTitle"), "Set up your voice sample");
  click("voiceIntroContinueButton");

  ASSERT_TRUE(onPage("setUpVoiceScreen", 0));
  const auto& prompts = OnboardingOptionData::instance().onboardingVoicePrompts;
  ASSERT_EQ(prompts.size(), 2u);
  auto* picture = control<VoicePictureView>("voicePicture");
  ASSERT_TRUE(picture);
  ASSERT_TRUE(waitUntil([&] { return picture->isPulsing(); })) << "the take starts by itself";
  EXPECT_EQ(text("voicePrompt"), QString::fromStdString("\u201c" + prompts[0] + "\u201d"));
  EXPECT_TRUE(page()->findChildren<QPushButton*>().isEmpty()) << "no button during a take";
  // Advancing the test clock by kTakeMs ends the take without real waiting.
  clock.advance(SetUpVoiceCubit::kTakeMs);
  click("voiceContinueButton");

  ASSERT_TRUE(onPage("setUpVoiceScreen", 1));
  ASSERT_TRUE(waitUntil([&] { return control<VoicePictureView>("voicePicture")->isPulsing(); }));
  clock.advance(SetUpVoiceCubit::kTakeMs);
  ASSERT_TRUE(control("voiceSetUpLaterButton"));
  EXPECT_EQ(text("voiceFirstLine"), "Didn\u2019t quite get that, say");
  EXPECT_EQ(text("voiceSubtitle"), "to your phone, again");
  EXPECT_EQ(control<VoicePictureView>("voicePicture")->picture(), VoicePicture::failed);
  EXPECT_TRUE(control("voiceContinueButton"));
  click("voiceSetUpLaterButton");
  ASSERT_TRUE(onPage("webShellScreen"));
  // One voice check per take and a single profile update on leaving.
  EXPECT_EQ(countOf("/auth/verify-voice"), 2);
  EXPECT_EQ(countOf("/authentication/update"), 1);
  EXPECT_EQ(script->startedOn.size(), 2u);
  EXPECT_TRUE(ActivityIndicator::shown().empty()) << "every busy stretch took its indicator away";
}

}  // namespace
}  // namespace norvo::test
