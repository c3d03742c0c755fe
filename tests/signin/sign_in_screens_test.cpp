// The sign-in screens as a user meets them: real widgets in the app's root
// view, driven by clicks and keys, over the dev service's routes. Dialogs
// answer as each test scripts them.

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include "core/app_model.h"
#include "core/my_app.h"
#include "presentation/auth/auth_landing_screen.h"
#include "presentation/auth/login_screen.h"
#include "presentation/auth/otp_verification_screen.h"
#include "presentation/auth/password_screens.h"
#include "presentation/auth/registration_screen.h"
#include "presentation/auth/sign_in_screens.h"
#include "presentation/auth/sign_in_widgets.h"
#include "presentation/web_shell/web_shell_screen.h"
#include "presentation/web_shell/web_view_screen.h"
#include "screens/screens_test_support.h"
#include "signin_test_support.h"
#include "support/clock.h"
#include "ui_kit/mobile_theme.h"
#include "ui_kit/ui_dialog.h"
#include "ui_kit/bottom_sheet.h"
#include "ui_kit/snack_bars.h"
#include "ui_kit/ui_kit_colors.h"
#include "ui_kit/ui_kit_scope.h"

namespace norvo::signin_test {
namespace {

// What the screens asked of their dialogs, and the answers they get.
struct ScriptedDialogs {
  std::optional<bool> noticeAnswer = true;
  int notices = 0;
  int loggingInShown = 0;
  int loggingInDismissed = 0;
  std::function<void()> loggingInCancel;  // the shown dialog's "Cancel", if it has one
  std::function<void()> passwordUpdatedOkay;

  SignInDialogs dialogs() {
    SignInDialogs d;
    d.aiProcessingNotice = [this](QWidget*) -> QCoro::Task<std::optional<bool>> {
      ++notices;
      co_return noticeAnswer;
    };
    d.loggingIn = [this](QWidget*, std::function<void()> onCancel) -> std::function<void()> {
      ++loggingInShown;
      auto open = std::make_shared<bool>(true);
      if (onCancel)
        loggingInCancel = [this, open, onCancel] {
          if (*open) ++loggingInDismissed;
          *open = false;
          onCancel();
        };
      return [this, open] {
        if (*open) ++loggingInDismissed;
        *open = false;
      };
    };
    d.passwordUpdated = [this](QWidget*, std::function<void()> onOkay) { passwordUpdatedOkay = std::move(onOkay); };
    return d;
  }
};

class SignInScreensTest : public SignInFixture<screens_test::ScreensTest> {
 protected:
  void SetUp() override {
    SignInFixture<screens_test::ScreensTest>::SetUp();
    registerSignInScreens();
    registerWebShellScreens();
    SignInDialogs::set(script.dialogs());
  }
  void TearDown() override {
    root.reset();
    routerPtr.reset();
    SignInDialogs::set(SignInDialogs::appDialogs());
    SignInFixture<screens_test::ScreensTest>::TearDown();
  }

  // The app's root view at `location` (after "/", which leads a signed-out
  // user to the landing screen).
  void open(const std::string& location = "") {
    // Made now: the root page follows the user stored at this point.
    routerPtr = std::make_unique<AppRouter>();
    root = std::make_unique<UIKitScope>(std::make_shared<MobileTheme>(), new MyApp(nullptr, routerPtr.get()));
    root->resize(1024, 760);
    root->show();
    ASSERT_TRUE(waitUntil([&] { return top() == "auth-landing"; }));
    if (!location.empty()) routerPtr->push(location);
    testing::drainEvents();
  }
  // What the fake embedded browser was asked to do.
  screens_test::FakeWebController::Log& webLog() { return *screens_test::ScreensTest::browser; }
  std::string top() const { return routerPtr->top() ? routerPtr->top()->name : std::string(); }
  template <typename T>
  T* screen() {
    return dynamic_cast<T*>(static_cast<MyApp*>(root->child())->currentPage());
  }
  template <typename T = QWidget>
  T* control(const char* name) {
    return root->findChild<T*>(QString::fromLatin1(name));
  }
  QLineEdit* field(const char* name) {
    // The visible page's own field: covered pages keep theirs.
    for (auto* f : static_cast<MyApp*>(root->child())->currentPage()->findChildren<QLineEdit*>(QString::fromLatin1(name)))
      return f;
    return nullptr;
  }
  QPushButton* button(const char* name) {
    auto list = static_cast<MyApp*>(root->child())->currentPage()->findChildren<QPushButton*>(QString::fromLatin1(name));
    return list.isEmpty() ? nullptr : list.front();
  }
  QString snack() const {
    auto* host = root->findChild<SnackBarHost*>();
    if (!host || !host->current()) return {};
    auto* text = host->current()->findChild<QLabel*>(QStringLiteral("snackBarMessage"));
    return text ? text->text() : QString();
  }
  void type(const char* name, const QString& text) {
    QLineEdit* f = field(name);
    ASSERT_NE(f, nullptr) << name;
    f->setFocus();
    QTest::keyClicks(f, text);
  }
  void replaceText(const char* name, const QString& text) {
    field(name)->clear();
    type(name, text);
  }

  ScriptedDialogs script;
  std::unique_ptr<AppRouter> routerPtr;
  std::unique_ptr<UIKitScope> root;
};

TEST_F(SignInScreensTest, TheLastUsedBadgeMarksOnlyTheStoredMethod) {
  struct Case {
    std::optional<std::string> stored;
    const char* marked;  // "" for none
  };
  for (const Case& c : {Case{std::nullopt, ""}, Case{"google", "googleButton"}, Case{"microsoft", "microsoftButton"},
                        Case{"email", "emailButton"}, Case{"apple", ""}, Case{"Microsoft", ""}}) {
    SCOPED_TRACE(c.stored.value_or("none"));
    if (c.stored) {
      ASSERT_TRUE(awaitVoid(AppModel::saveLastLoginMethod(*c.stored)));
    }
    AuthLandingScreen landing;
    for (const char* name : {"googleButton", "microsoftButton", "emailButton"}) {
      auto* b = landing.findChild<ProviderButton*>(QString::fromLatin1(name));
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->badge() != nullptr, std::string(name) == c.marked) << name;
    }
  }
  // A logout keeps the method, so the landing that follows still marks it.
  ASSERT_TRUE(awaitVoid(AppModel::saveLastLoginMethod("microsoft")));
  ASSERT_TRUE(awaitVoid(AppModel::clearAllData()));
  AuthLandingScreen afterLogout;
  EXPECT_NE(afterLogout.findChild<ProviderButton*>("microsoftButton")->badge(), nullptr);
}

TEST_F(SignInScreensTest, SocialSignInFromTheLanding) {
  open();
  auto* google = control<ProviderButton>("googleButton");
  auto* microsoft = control<ProviderButton>("microsoftButton");
  auto* email = control<ProviderButton>("emailButton");

  // Cancel in the notice: no browser, nothing changes.
  script.noticeAnswer = false;
  QTest::mouseClick(google, Qt::LeftButton);
  testing::drainEvents();
  EXPECT_EQ(script.notices, 1);
  EXPECT_TRUE(oauthBrowser->lastUrl.empty());
  EXPECT_EQ(screen<AuthLandingScreen>()->cubit().state(), LoginState{});

  // Agreed: the browser opens, every button ignores taps, the dialog shows.
  script.noticeAnswer = true;
  QTest::mouseClick(google, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !oauthBrowser->lastUrl.empty(); }));
  EXPECT_TRUE(google->isLoading());
  EXPECT_FALSE(microsoft->isLoading());
  for (auto* b : {google, microsoft, email}) EXPECT_FALSE(b->hasTapAction()) << b->objectName().toStdString();
  EXPECT_EQ(script.loggingInShown, 1);
  QTest::mouseClick(email, Qt::LeftButton);
  EXPECT_EQ(top(), "auth-landing");

  // The dialog's Cancel ends the wait; the buttons come back, no message.
  ASSERT_TRUE(script.loggingInCancel);
  script.loggingInCancel();
  ASSERT_TRUE(waitUntil([&] { return google->hasTapAction(); }));
  EXPECT_FALSE(google->isLoading());
  EXPECT_EQ(script.loggingInDismissed, 1);
  EXPECT_EQ(snack(), QString());

  // A refused consent: the message, then the landing as it was.
  oauthBrowser->lastUrl.clear();
  QTest::mouseClick(microsoft, Qt::LeftButton);
  consentWhenAsked("microsoft", "deny");
  ASSERT_TRUE(waitUntil([&] { return !snack().isEmpty(); }));
  EXPECT_EQ(snack(), "Sign in failed. Please try again.");
  EXPECT_EQ(screen<AuthLandingScreen>()->cubit().state(), LoginState{});
  EXPECT_EQ(script.loggingInDismissed, 2);

  // A granted one lands on the web shell.
  oauthBrowser->lastUrl.clear();
  QTest::mouseClick(microsoft, Qt::LeftButton);
  consentWhenAsked("microsoft", "m1");
  ASSERT_TRUE(waitUntil([&] { return screen<WebShellScreen>() != nullptr; }));
  EXPECT_EQ(routerPtr->stack().size(), 1u);
  EXPECT_EQ(AppModel::getLastLoginMethod(), "microsoft");
  EXPECT_EQ(script.loggingInDismissed, 3);
}

TEST_F(SignInScreensTest, TheTermsLinkOpensThePolicyPageInTheApp) {
  open();
  auto* footer = control<QLabel>("termsFooter");
  ASSERT_NE(footer, nullptr);
  for (const char* title : {"Terms", "Privacy Policy"}) {
    SCOPED_TRACE(title);
    const size_t loads = webLog().loads.size();
    emit footer->linkActivated(QString::fromLatin1(title));
    WebViewScreen* page = nullptr;
    for (auto* p : root->findChildren<WebViewScreen*>())
      if (p->isVisible()) page = p;  // an earlier page may wait for deletion, hidden
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->findChild<QLabel*>("titleText")->text(), title);
    ASSERT_TRUE(waitUntil([&] { return webLog().loads.size() > loads; }));
    EXPECT_EQ(webLog().loads.back().toString(), AuthLandingScreen::privacyPolicyUrl());
    // Its back arrow returns to the landing.
    emit page->closeRequested();
    testing::drainEvents();
    EXPECT_NE(screen<AuthLandingScreen>(), nullptr);
    EXPECT_TRUE(screen<AuthLandingScreen>()->isVisible());
  }
}

TEST_F(SignInScreensTest, EmailSignIn) {
  open("/login");
  ASSERT_NE(screen<LoginScreen>(), nullptr);
  auto* signIn = button("signInButton");
  struct Case {
    const char* email;
    const char* password;
    bool enabled;
  };
  for (const Case& c : {Case{"", "", false}, Case{"dev@norvo", "x", false}, Case{" dev@norvo.local ", "", false},
                        Case{" dev@norvo.local ", " ", true}}) {
    replaceText("emailField", c.email);
    replaceText("passwordField", c.password);
    EXPECT_EQ(signIn->isEnabled(), c.enabled) << c.email << " / " << c.password;
  }

  // Done in the password field sends even a form the button refuses; the
  // state holder names the problem.
  replaceText("emailField", "");
  replaceText("passwordField", "password");
  QTest::keyClick(field("passwordField"), Qt::Key_Return);
  EXPECT_EQ(snack(), "Please enter a valid email address.");
  EXPECT_TRUE(spy->calls.empty());

  replaceText("emailField", "dev@norvo.local");
  replaceText("passwordField", "Password");
  QTest::mouseClick(signIn, Qt::LeftButton);
  EXPECT_EQ(script.loggingInShown, 1);
  EXPECT_FALSE(signIn->isEnabled());
  ASSERT_TRUE(waitUntil([&] { return snack() == "Invalid email or password"; }));
  EXPECT_EQ(script.loggingInDismissed, 1);
  EXPECT_EQ(field("passwordField")->text(), "Password");  // the fields keep their text
  EXPECT_TRUE(signIn->isEnabled());

  replaceText("passwordField", "password");
  QTest::keyClick(field("passwordField"), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return screen<WebShellScreen>() != nullptr; }));
  EXPECT_EQ(routerPtr->stack().size(), 1u);
  EXPECT_EQ(script.loggingInDismissed, 2);
  EXPECT_EQ(AppModel::getUser()->email, "dev@norvo.local");
}

// Each form screen opens on its first field, Tab walks its fields in the
// order shown, and Enter in the last one sends the form as its button does.
// From the landing the way a person gets there: "Continue with Email", then
// typing without a click.
// A spinner draws frames only while some of it can be seen: at the kit's
// rate in plain sight, more slowly through a dimming layer (a dialog's
// barrier), none under an opaque card laid over it (the logging-in dialog
// over the landing's button) or while hidden.
TEST(BusySpinnerTest, DrawsFramesOnlyWhileItCanBeSeen) {
  QWidget window;
  window.resize(300, 200);
  auto* spinner = new BusySpinner(18, Qt::blue, &window);
  spinner->move(100, 100);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_TRUE(spinner->isSpinning());
  EXPECT_EQ(spinner->sight(), BusySpinner::Sight::clear);
  EXPECT_EQ(spinner->frameInterval(), BusySpinner::kFrameMs);

  auto* barrier = new QWidget(&window);
  barrier->setAttribute(Qt::WA_NoSystemBackground);
  barrier->setGeometry(window.rect());
  barrier->show();
  EXPECT_EQ(spinner->sight(), BusySpinner::Sight::dimmed);
  ASSERT_TRUE(waitUntil([&] { return spinner->frameInterval() == BusySpinner::kDimmedFrameMs; }));

  auto* card = new QFrame(barrier);
  card->setAutoFillBackground(true);
  card->setGeometry(80, 80, 80, 80);
  card->show();
  EXPECT_EQ(spinner->sight(), BusySpinner::Sight::covered);
  ASSERT_TRUE(waitUntil([&] { return !spinner->isSpinning(); }));
  EXPECT_EQ(spinner->frameInterval(), 0);
  card->setGeometry(80, 80, 30, 80);  // its right half shows through the barrier again
  ASSERT_TRUE(waitUntil([&] { return spinner->frameInterval() == BusySpinner::kDimmedFrameMs; }));
  delete barrier;
  ASSERT_TRUE(waitUntil([&] { return spinner->frameInterval() == BusySpinner::kFrameMs; }));

  spinner->hide();
  EXPECT_FALSE(spinner->isSpinning());
  spinner->show();
  EXPECT_TRUE(spinner->isSpinning());
}

// The landing as its window opens: nothing shows the focus, and the first
// Tab rings its first control, "Continue with Google"; the next ones go on
// down the card.
TEST_F(SignInScreensTest, TheLandingsFirstTabRingsItsFirstButton) {
  open();
  ASSERT_TRUE(QTest::qWaitForWindowActive(root->window()));
  auto* google = control<ProviderButton>("googleButton");
  auto* microsoft = control<ProviderButton>("microsoftButton");
  ASSERT_TRUE(google && microsoft);
  QWidget* holder = QApplication::focusWidget();
  EXPECT_NE(holder, google);
  EXPECT_NE(holder, microsoft);
  // The middle of the top edge: where a button's border, or its ring, is.
  auto edge = [](QWidget* b) { return b->grab().toImage().pixelColor(b->width() / 2, 0); };
  const QColor ring = ui_kit_colors::kFocusRing;
  EXPECT_NE(edge(google), ring);
  QTest::keyClick(holder ? holder : root->window(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), google);
  EXPECT_EQ(edge(google), ring);
  QTest::keyClick(google, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), microsoft);
  EXPECT_NE(edge(google), ring);
  EXPECT_EQ(edge(microsoft), ring);
}

TEST_F(SignInScreensTest, FormScreensStartOnTheirFirstFieldAndTheKeyboardDrivesThem) {
  struct Case {
    const char* location;
    std::vector<const char*> fields;  // in Tab order
  };
  for (const Case& c : {Case{"/register", {"firstNameField", "lastNameField", "workEmailField", "passwordField",
                                           "confirmPasswordField"}},
                        Case{"/forgot-password", {"emailField"}},
                        Case{"/reset-password?email=dev%40norvo.local&token=t", {"newPasswordField",
                                                                                 "confirmPasswordField"}},
                        Case{"/verify-otp?email=dev%40norvo.local", {"digitBox0"}}}) {
    SCOPED_TRACE(c.location);
    open(c.location);
    ASSERT_TRUE(QTest::qWaitForWindowActive(root->window()));
    for (size_t i = 0; i < c.fields.size(); ++i) {
      ASSERT_NE(field(c.fields[i]), nullptr) << c.fields[i];
      ASSERT_EQ(QApplication::focusWidget(), field(c.fields[i])) << c.fields[i];
      if (i + 1 < c.fields.size()) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    root.reset();
  }

  open();
  ASSERT_TRUE(QTest::qWaitForWindowActive(root->window()));
  QTest::mouseClick(control<ProviderButton>("emailButton"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return top() == "login"; }));
  ASSERT_NE(field("emailField"), nullptr);
  ASSERT_EQ(QApplication::focusWidget(), field("emailField"));
  QTest::keyClicks(QApplication::focusWidget(), "dev@norvo.local");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), field("passwordField"));
  QTest::keyClicks(QApplication::focusWidget(), "password");
  EXPECT_EQ(field("emailField")->text(), "dev@norvo.local");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return screen<WebShellScreen>() != nullptr; }));
  EXPECT_EQ(spy->calls.size(), 1u);
}

// The registration form typed from the keyboard alone: from the first name,
// Tab walks the fields in the order shown (the eye toggles are out of the
// chain), each text lands in the field it was typed for, Tab from the
// confirmation reaches the button once the form is valid, and Enter on the
// button sends the form.
TEST_F(SignInScreensTest, RegistrationIsTypedFieldByFieldWithTabAndSentWithEnter) {
  open("/register");
  ASSERT_TRUE(QTest::qWaitForWindowActive(root->window()));
  const std::pair<const char*, QString> typed[] = {{"firstNameField", "Ada"},
                                                   {"lastNameField", "Lovelace"},
                                                   {"workEmailField", "ada@norvo.local"},
                                                   {"passwordField", "Secret#12"},
                                                   {"confirmPasswordField", "Secret#12"}};
  ASSERT_EQ(QApplication::focusWidget(), field("firstNameField"));
  for (const auto& [name, text] : typed) {
    ASSERT_EQ(QApplication::focusWidget(), field(name)) << name;
    QTest::keyClicks(QApplication::focusWidget(), text);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  for (const auto& [name, text] : typed) EXPECT_EQ(field(name)->text(), text) << name;
  auto* create = button("createAccountButton");
  ASSERT_TRUE(create->isEnabled());
  ASSERT_EQ(QApplication::focusWidget(), create);
  script.noticeAnswer = false;
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return script.notices == 1; }));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
  ASSERT_TRUE(waitUntil([&] { return script.notices == 2; }));
  EXPECT_TRUE(spy->calls.empty());

  // Backwards the same way, without stopping at an eye.
  for (const char* name : {"confirmPasswordField", "passwordField", "workEmailField"}) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), field(name)) << name;
  }
}

// A link between the fields and the button is one Tab stop, either way,
// and Enter on it follows it.
TEST_F(SignInScreensTest, ALinkInTheFormIsOneTabStopAndEnterFollowsIt) {
  open("/login");
  ASSERT_TRUE(QTest::qWaitForWindowActive(root->window()));
  type("emailField", "dev@norvo.local");
  type("passwordField", "password");
  field("passwordField")->setFocus(Qt::OtherFocusReason);
  auto* forgot = root->findChild<QLabel*>("forgotPasswordLink");
  ASSERT_NE(forgot, nullptr);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), forgot);
  EXPECT_EQ(forgot->selectedText(), "Forgot password?");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), button("signInButton"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
  ASSERT_EQ(QApplication::focusWidget(), forgot);
  EXPECT_EQ(forgot->selectedText(), "Forgot password?");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_TRUE(waitUntil([&] { return top() == "forgot-password"; })) << top();
}

// A mistyped password, from the keyboard alone and with the app's own
// "Logging you in" dialog: when the dialog closes on the failure, the
// keyboard is back in the password field with its text selected (not on
// the header's Back, where the next Return would leave the page), so
// select-all, the right password and Return sign in.
TEST_F(SignInScreensTest, AMistypedPasswordIsRetriedFromTheKeyboardAlone) {
  SignInDialogs dialogs = script.dialogs();
  dialogs.loggingIn = SignInDialogs::appDialogs().loggingIn;
  SignInDialogs::set(dialogs);
  open("/login");
  ASSERT_TRUE(QTest::qWaitForWindowActive(root->window()));
  auto keys = [](const QString& text) { QTest::keyClicks(QApplication::focusWidget(), text); };
  auto key = [](Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) { QTest::keyClick(QApplication::focusWidget(), k, m); };
  ASSERT_EQ(QApplication::focusWidget(), field("emailField"));
  keys("dev@norvo.local");
  key(Qt::Key_Tab);
  keys("passwrod");
  key(Qt::Key_Return);
  ASSERT_NE(root->findChild<UIDialog*>(), nullptr) << "the dialog stands over the form while the request runs";
  ASSERT_TRUE(waitUntil([&] { return snack() == "Invalid email or password"; }));
  testing::drainEvents();
  QLineEdit* password = field("passwordField");
  ASSERT_EQ(QApplication::focusWidget(), password);
  EXPECT_EQ(password->selectionStart(), 0);
  EXPECT_EQ(password->selectionLength(), password->text().size());

  key(Qt::Key_A, Qt::ControlModifier);
  keys("password");
  EXPECT_EQ(password->text(), "password");
  EXPECT_EQ(field("emailField")->text(), "dev@norvo.local");
  key(Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return screen<WebShellScreen>() != nullptr; }));
  EXPECT_EQ(AppModel::getUser()->email, "dev@norvo.local");
}

// The other forms whose request can fail: after the failure the keyboard
// is where the person sent the form from, its text selected, and the
// keyboard alone puts it right.
TEST_F(SignInScreensTest, AFailedFormGivesTheKeyboardBackToTheFieldItWasSentFrom) {
  SignInDialogs::set(SignInDialogs::appDialogs());
  auto keys = [](const QString& text) { QTest::keyClicks(QApplication::focusWidget(), text); };
  auto key = [](Qt::Key k) { QTest::keyClick(QApplication::focusWidget(), k); };
  auto selectedWhole = [](QWidget* w) {
    auto* f = qobject_cast<QLineEdit*>(w);
    return f && f->selectionStart() == 0 && f->selectionLength() == f->text().size();
  };
  {
    SCOPED_TRACE("a new password under a reset token the service does not know");
    open("/reset-password?email=dev%40norvo.local&token=stale");
    ASSERT_TRUE(QTest::qWaitForWindowActive(root->window()));
    keys("Fresh#Pass1");
    key(Qt::Key_Tab);
    keys("Fresh#Pass1");
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !snack().isEmpty(); }));
    testing::drainEvents();
    EXPECT_EQ(QApplication::focusWidget(), field("confirmPasswordField"));
    EXPECT_TRUE(selectedWhole(QApplication::focusWidget()));
    root.reset();
  }
  {
    SCOPED_TRACE("an account that exists, after the AI processing notice");
    open("/register");
    ASSERT_TRUE(QTest::qWaitForWindowActive(root->window()));
    for (const char* text : {"Ada", "Lovelace", "dev@norvo.local", "Secret#12"}) {
      keys(text);
      key(Qt::Key_Tab);
    }
    keys("Secret#12");
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return root->findChild<BottomSheetRoute*>() != nullptr; }));
    key(Qt::Key_Return);  // the sheet opens on "I Agree"
    ASSERT_TRUE(waitUntil([&] { return snack() == "User already exists"; })) << snack().toStdString();
    testing::drainEvents();
    EXPECT_EQ(QApplication::focusWidget(), field("confirmPasswordField"));
    root.reset();
  }
  {
    SCOPED_TRACE("a mistyped code");
    open("/verify-otp?email=dev%40norvo.local");
    ASSERT_TRUE(QTest::qWaitForWindowActive(root->window()));
    for (QChar digit : QStringLiteral("123465")) keys(digit);  // each box passes the focus on
    ASSERT_TRUE(waitUntil([&] { return snack() == "Invalid code"; }));
    testing::drainEvents();
    ASSERT_EQ(QApplication::focusWidget(), field("digitBox5"));
    EXPECT_TRUE(selectedWhole(QApplication::focusWidget()));
    // Back over the last two digits, and the right ones.
    for (int i = 0; i < 2; ++i) key(Qt::Key_Backspace);
    EXPECT_EQ(QApplication::focusWidget(), field("digitBox4"));
    keys("5");
    keys("6");
    ASSERT_TRUE(waitUntil([&] { return screen<WebShellScreen>() != nullptr; }));
  }
}

TEST_F(SignInScreensTest, RegistrationChecksBeforeTheNoticeAndLeadsToTheCode) {
  open("/register");
  ASSERT_NE(screen<RegistrationScreen>(), nullptr);
  auto* create = button("createAccountButton");
  type("workEmailField", " ada@norvo.local ");
  type("passwordField", "Secret#12");
  type("confirmPasswordField", "Secret#1");
  EXPECT_FALSE(create->isEnabled());
  QTest::keyClick(field("confirmPasswordField"), Qt::Key_Return);
  EXPECT_EQ(snack(), "Passwords do not match.");
  EXPECT_EQ(script.notices, 0);

  // A matching pair without names: the notice, then the state holder's word.
  type("confirmPasswordField", "2");
  QTest::keyClick(field("confirmPasswordField"), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return snack() == "Please enter your name."; }));
  EXPECT_EQ(script.notices, 1);
  EXPECT_TRUE(spy->calls.empty());

  type("firstNameField", "Ada ");
  type("lastNameField", " Lovelace");
  EXPECT_TRUE(create->isEnabled());
  script.noticeAnswer = std::nullopt;  // the sheet closed another way
  QTest::mouseClick(create, Qt::LeftButton);
  testing::drainEvents();
  EXPECT_TRUE(spy->calls.empty());

  script.noticeAnswer = true;
  QTest::mouseClick(create, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return top() == "verify-otp"; }));
  EXPECT_EQ(routerPtr->top()->location, "/verify-otp?email=ada%40norvo.local");
  EXPECT_EQ(spy->calls.back().second["name"], "Ada Lovelace");
  ASSERT_NE(screen<OtpVerificationScreen>(), nullptr);
  EXPECT_EQ(screen<OtpVerificationScreen>()->cubit().purpose(), OtpPurpose::registration);
}

TEST_F(SignInScreensTest, CodeEntryRulesAndTheResendCountdown) {
  FakeClock clock;
  setAppClock(&clock);
  open("/verify-otp?email=dev%40norvo.local");
  auto* otp = screen<OtpVerificationScreen>();
  ASSERT_NE(otp, nullptr);
  auto box = [&](int i) { return field(QStringLiteral("digitBox%1").arg(i).toLatin1().constData()); };
  auto* resend = control<QLabel>("resendLine");
  EXPECT_TRUE(resend->text().contains("Resend code in <b>30s</b>"));

  box(0)->setFocus();
  QTest::keyClicks(box(0), "a");
  EXPECT_EQ(box(0)->text(), "");
  EXPECT_TRUE(box(0)->hasFocus());
  QTest::keyClicks(box(0), "1");
  EXPECT_TRUE(box(1)->hasFocus());
  QTest::keyClicks(box(0), "7");  // a full box takes no more
  EXPECT_EQ(box(0)->text(), "1");
  box(1)->setFocus();
  box(1)->insert("9x87");  // a paste leaves its first digit
  EXPECT_EQ(box(1)->text(), "9");
  EXPECT_TRUE(box(2)->hasFocus());
  // Backspace in an empty box clears the one before and goes there; in the
  // empty first box it does nothing.
  box(3)->setFocus();
  QTest::keyClick(box(3), Qt::Key_Backspace);
  EXPECT_EQ(box(1)->text(), "9");
  QTest::keyClick(box(2), Qt::Key_Backspace);
  EXPECT_EQ(box(1)->text(), "");
  EXPECT_TRUE(box(1)->hasFocus());
  QTest::keyClicks(box(1), "2");
  EXPECT_EQ((std::vector<QString>{box(0)->text(), box(1)->text()}), (std::vector<QString>{"1", "2"}));

  // The sixth digit submits, once; Verify waits while the check runs.
  QTest::keyClicks(box(2), "3");
  QTest::keyClicks(box(3), "4");
  QTest::keyClicks(box(4), "5");
  EXPECT_TRUE(spy->calls.empty());
  QTest::keyClicks(box(5), "7");
  ASSERT_EQ(spy->calls.size(), 1u);
  EXPECT_EQ(spy->calls[0], (std::pair<std::string, Json>{"verifyOtp", {{"email", "dev@norvo.local"}, {"otp", "123457"}}}));
  EXPECT_FALSE(button("verifyButton")->isEnabled());
  ASSERT_TRUE(waitUntil([&] { return snack() == "Invalid code"; }));
  EXPECT_TRUE(button("verifyButton")->isEnabled());
  EXPECT_EQ(box(5)->text(), "7");  // the digits stay

  // 30 s after opening: "Resend code", which asks and counts again.
  clock.advance(29'000);
  EXPECT_TRUE(resend->text().contains("<b>1s</b>"));
  emit resend->linkActivated("#");
  EXPECT_EQ(spy->calls.size(), 1u);
  clock.advance(1'000);
  EXPECT_TRUE(resend->text().contains("Resend code</a>"));
  emit resend->linkActivated("#");
  EXPECT_EQ(spy->calls.back(), (std::pair<std::string, Json>{"resendOtp", {{"email", "dev@norvo.local"}}}));
  EXPECT_TRUE(resend->text().contains("<b>30s</b>"));
  ASSERT_TRUE(waitUntil([&] { return otp->cubit().state().status == OtpVerificationStatus::resent; }));

  // Replacing the last digit completes the code again and submits it.
  QTest::keyClick(box(5), Qt::Key_Backspace);
  QTest::keyClicks(box(5), "6");
  ASSERT_TRUE(waitUntil([&] { return screen<WebShellScreen>() != nullptr; }));
  setAppClock(nullptr);
}

TEST_F(SignInScreensTest, ForgotAndResetPassword) {
  open("/forgot-password");
  auto* cont = button("continueButton");
  for (const auto& [email, enabled] : std::vector<std::pair<QString, bool>>{
           {"dev@norvo", false}, {"dev@localhost", false}, {" dev@norvo.local ", true}}) {
    replaceText("emailField", email);
    EXPECT_EQ(cont->isEnabled(), enabled) << email.toStdString();
  }
  QTest::mouseClick(cont, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return top() == "verify-otp"; }));
  EXPECT_EQ(routerPtr->top()->location, "/verify-otp?email=dev%40norvo.local&purpose=forgotPassword");
  EXPECT_EQ(spy->calls.back(), (std::pair<std::string, Json>{"forgotPassword", {{"email", "dev@norvo.local"}}}));

  const QString code = QStringLiteral("123456");
  for (int i = 0; i < 6; ++i) type(QStringLiteral("digitBox%1").arg(i).toLatin1().constData(), code.mid(i, 1));
  ASSERT_TRUE(waitUntil([&] { return top() == "reset-password"; }));
  ASSERT_NE(screen<ResetPasswordScreen>(), nullptr);

  auto* set = button("setPasswordButton");
  auto* note = control<QLabel>("mismatchNote");
  struct Case {
    const char* password;
    const char* confirmation;
    bool note;
    bool enabled;
  };
  for (const Case& c : {Case{"Fresh#Pass1", "", false, false}, Case{"Fresh#Pass1", "Fresh#Pass", true, false},
                        Case{"fresh#pass1", "fresh#pass1", false, false}, Case{"Fresh#Pass1 ", "Fresh#Pass1", true, false},
                        Case{"Fresh#Pass1 ", "Fresh#Pass1 ", false, true}}) {
    SCOPED_TRACE(std::string(c.password) + " / " + c.confirmation);
    replaceText("newPasswordField", c.password);
    replaceText("confirmPasswordField", c.confirmation);
    EXPECT_EQ(note->isVisible(), c.note);
    EXPECT_EQ(set->isEnabled(), c.enabled);
  }
  // Each eye shows its own field only.
  auto* newField = static_cast<AuthTextField*>(field("newPasswordField"));
  auto* confirmField = static_cast<AuthTextField*>(field("confirmPasswordField"));
  QTest::mouseClick(newField->visibilityButton(), Qt::LeftButton);
  EXPECT_EQ(newField->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(confirmField->echoMode(), QLineEdit::Password);

  QTest::mouseClick(set, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return static_cast<bool>(script.passwordUpdatedOkay); }));
  const Json sent = spy->calls.back().second;
  EXPECT_EQ(sent["new_password"], "Fresh#Pass1 ");
  EXPECT_FALSE(sent["reset_token"].get<std::string>().empty());
  script.passwordUpdatedOkay();
  testing::drainEvents();
  ASSERT_EQ(routerPtr->stack().size(), 1u);
  EXPECT_EQ(top(), "login");
}

}  // namespace
}  // namespace norvo::signin_test
