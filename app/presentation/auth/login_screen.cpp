/*
 * Builds the e-mail sign-in screen and ties it to its own LoginCubit. Each keystroke redraws the
 * Sign In button from the form's validity and the cubit's email loading flag. The button, or
 * Return in the password field, starts signInWithEmail. Every state the cubit emits goes to
 * _onStateChange, which drives the logging-in dialog from isEmailLoading and then lets
 * followLoginOutcome go to "/" on success or show the failure message.
 */
#include "presentation/auth/login_screen.h"

#include <QVBoxLayout>

#include "router/app_router.h"
#include "router/go_compat.h"
#include "support/tasks.h"
#include "ui_kit/snack_bars.h"
#include "ui_kit/validation.h"

namespace norvo {

LoginScreen::LoginScreen(QWidget* parent) : QWidget(parent), cubit_(std::make_unique<LoginCubit>()) {
  setObjectName(QStringLiteral("LoginScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* page = new SignInPage(QStringLiteral("loginPage"), QString(), [this] { GoCompat::pop(this); }, this);
  layout->addWidget(page);
  page->addIntro(QStringLiteral("Let's get you back in"));
  auto* col = page->column();

  email_ = new AuthTextField(QStringLiteral("emailField"), QStringLiteral("Email"));
  password_ = new AuthTextField(QStringLiteral("passwordField"), QStringLiteral("Password"), true);
  col->addWidget(email_);
  col->addWidget(password_);
  // Return in the e-mail field only moves focus to the password; it never submits.
  connect(email_, &QLineEdit::returnPressed, password_, [this] { password_->setFocus(); });
  // Done runs the sign-in even for a form the button would refuse; the
  // state holder then names the problem.
  connect(password_, &QLineEdit::returnPressed, this, [this] { _submitData(); });
  connect(email_, &QLineEdit::textChanged, this, [this] { refreshButton(); });
  connect(password_, &QLineEdit::textChanged, this, [this] { refreshButton(); });

  auto* forgot = linkLine(QStringLiteral("forgotPasswordLink"), QString(), QStringLiteral("Forgot password?"),
                          QString(), [this] { navigateToForgotPasswordScreen(GoCompat::routerOf(this)); });
  forgot->setAlignment(Qt::AlignRight);
  col->addWidget(forgot);

  signIn_ = new SubmitButton(QStringLiteral("signInButton"), QStringLiteral("Sign In"), [this] { _submitData(); });
  col->addWidget(signIn_);
  col->addWidget(linkLine(QStringLiteral("signUpLink"), QStringLiteral("Don't have an account? "),
                          QStringLiteral("Sign up"), QString(),
                          [this] { navigateToRegistrationScreen(GoCompat::routerOf(this)); }));

  // Registered after every widget exists, because _onStateChange reaches signIn_ through
  // refreshButton.
  cubit_->listen([this](const LoginState& s) { _onStateChange(s); });
  // No textChanged has fired yet, so this sets the button for the empty form once.
  refreshButton();
}

LoginScreen::~LoginScreen() = default;

// The address is trimmed before the check, as _submitData trims it before sending, but the
// password is taken exactly as typed.
bool LoginScreen::_isFormValid() const { return isValidEmail(email_->text().trimmed()) && !password_->text().isEmpty(); }

void LoginScreen::refreshButton() { signIn_->update(_isFormValid(), cubit_->state().isEmailLoading); }

void LoginScreen::_submitData() {
  startDetached(cubit_->signInWithEmail(email_->text().trimmed(), password_->text()), "signInWithEmail");
}

void followLoginOutcome(QWidget* screen, LoginCubit& cubit, const LoginState& state) {
  // Any other status, such as initial, changes nothing on the screen.
  if (state.status == LoginStatus::success)
    GoCompat::go(screen, "/");
  else if (state.status == LoginStatus::failure)
    showFailure(screen, cubit, state);
}

void LoginScreen::_onStateChange(const LoginState& state) {
  dialog_.follow(this, state.isEmailLoading);
  followLoginOutcome(this, *cubit_, state);
  // After success the screen is being left for the root, so only the other statuses redraw the
  // button.
  if (state.status != LoginStatus::success) refreshButton();
}

}  // namespace norvo
