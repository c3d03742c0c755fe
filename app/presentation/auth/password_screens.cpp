/*
 * Builds the forgot-password and reset-password screens, each with its own state holder.
 * ForgotPasswordScreen sends the trimmed address and, on success, opens the code screen for it.
 * ResetPasswordScreen checks the new password against its confirmation, sends it with the reset
 * token, and on success shows the password-updated dialog or goes straight to sign-in. On both
 * screens the button is redrawn from form validity and the loading status after every text change
 * and every state change, and a failure shows the holder's message.
 */
#include "presentation/auth/password_screens.h"

#include <QLabel>
#include <QVBoxLayout>

#include "presentation/auth/sign_in_widgets.h"
#include "router/app_router.h"
#include "router/go_compat.h"
#include "support/tasks.h"
#include "ui_kit/snack_bars.h"
#include "ui_kit/validation.h"
#include "ui_kit/widgets.h"

namespace norvo {

ForgotPasswordScreen::ForgotPasswordScreen(QWidget* parent)
    : QWidget(parent), cubit_(std::make_unique<ForgotPasswordCubit>()) {
  setObjectName(QStringLiteral("ForgotPasswordScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* page = new SignInPage(QStringLiteral("forgotPasswordPage"), QStringLiteral("Norvoai"),
                              [this] { GoCompat::pop(this); }, this);
  layout->addWidget(page);
  page->addIntro(QStringLiteral("Forgot your password?"),
                 QStringLiteral("Enter your registered email and we'll send you a verification code."));
  auto* col = page->column();
  email_ = new AuthTextField(QStringLiteral("emailField"), QStringLiteral("Email"));
  col->addWidget(email_);
  connect(email_, &QLineEdit::textChanged, this, [this] { refreshButton(); });
  // Enter submits a valid address whatever the state, even while a request
  // runs.
  connect(email_, &QLineEdit::returnPressed, this, [this] {
    if (isValidEmail(email_->text().trimmed())) _submitEmail();
  });
  continue_ = new SubmitButton(QStringLiteral("continueButton"), QStringLiteral("Continue"), [this] { _submitEmail(); });
  col->addWidget(continue_);
  col->addWidget(linkLine(QStringLiteral("signInLink"), QStringLiteral("I remember my password? "),
                          QStringLiteral("Sign In"), QString(), [this] { GoCompat::pop(this); }));
  cubit_->listen([this](const ForgotPasswordState& s) { _onStateChange(s); });
  refreshButton();
}

ForgotPasswordScreen::~ForgotPasswordScreen() = default;

void ForgotPasswordScreen::refreshButton() {
  // Validity here uses the same trimmed check as Return; only loading marks the button busy.
  continue_->update(isValidEmail(email_->text().trimmed()),
                    cubit_->state().status == PasswordRequestStatus::loading);
}

void ForgotPasswordScreen::_submitEmail() {
  keyboard_.take({email_});
  startDetached(cubit_->sendResetOtp(email_->text().trimmed()), "sendResetOtp");
}

void ForgotPasswordScreen::_onStateChange(const ForgotPasswordState& state) {
  if (state.status == PasswordRequestStatus::success) {
    cubit_->clearError();
    // The address is read from the field again at this point, trimmed as it was when sent.
    navigateToForgotPasswordOtpScreen(GoCompat::routerOf(this), email_->text().trimmed().toStdString());
  } else if (state.status == PasswordRequestStatus::failure) {
    showFailure(this, *cubit_, state);
    keyboard_.giveBack();
  }
  // Runs for every state, so the button leaves its busy look once a request ends.
  refreshButton();
}

ResetPasswordScreen::ResetPasswordScreen(const QString& resetToken, QWidget* parent)
    : QWidget(parent), cubit_(std::make_unique<ResetPasswordCubit>(resetToken)) {
  setObjectName(QStringLiteral("ResetPasswordScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* page = new SignInPage(QStringLiteral("resetPasswordPage"), QStringLiteral("Norvoai"),
                              [this] { GoCompat::pop(this); }, this);
  layout->addWidget(page);
  page->addIntro(QStringLiteral("Create a new password"),
                 QStringLiteral("Choose a strong password to keep your account secure."));
  auto* col = page->column();
  password_ = new AuthTextField(QStringLiteral("newPasswordField"), QStringLiteral("New password"), true);
  confirm_ = new AuthTextField(QStringLiteral("confirmPasswordField"), QStringLiteral("Confirm New password"), true);
  col->addWidget(password_);
  col->addWidget(confirm_);
  col->addWidget(passwordRulesText());
  // Shown only while a confirmation has been typed and differs from the password, and hidden again
  // once they match.
  mismatch_ = interText(QStringLiteral("Both passwords must match to continue."), QColor(0xD9, 0x36, 0x36), 12);
  mismatch_->setObjectName(QStringLiteral("mismatchNote"));
  col->addWidget(mismatch_);
  submit_ = new SubmitButton(QStringLiteral("setPasswordButton"), QStringLiteral("Set Password"),
                             [this] { _submitPassword(); });
  col->addWidget(submit_);

  connect(password_, &QLineEdit::returnPressed, confirm_, [this] { confirm_->setFocus(); });
  connect(confirm_, &QLineEdit::returnPressed, this, [this] {
    if (_isFormValid()) _submitPassword();
  });
  // A change in either field redraws both the mismatch note and the button.
  for (auto* field : {password_, confirm_}) connect(field, &QLineEdit::textChanged, this, [this] { refresh(); });
  cubit_->listen([this](const ResetPasswordState& s) { _onStateChange(s); });
  refresh();
}

ResetPasswordScreen::~ResetPasswordScreen() = default;

// Neither text is trimmed: a blank is part of a password.
bool ResetPasswordScreen::_isFormValid() const {
  // A value from validatePassword is a problem to show, as _submitPassword uses it, so the form is
  // valid only when it gives none, the confirmation is not empty and both texts are equal.
  return !validatePassword(password_->text()) && !confirm_->text().isEmpty() && confirm_->text() == password_->text();
}

void ResetPasswordScreen::refresh() {
  mismatch_->setVisible(!confirm_->text().isEmpty() && confirm_->text() != password_->text());
  submit_->update(_isFormValid(), cubit_->state().status == PasswordRequestStatus::loading);
}

void ResetPasswordScreen::_submitPassword() {
  keyboard_.take({password_, confirm_});
  const QString password = password_->text();
  std::optional<QString> problem;
  // Checks run in order, and only the first problem is shown: empty, then a broken rule, then a
  // mismatch. E.g. an empty password with an empty confirmation reports only "Please enter a
  // password."
  if (password.isEmpty())
    problem = QStringLiteral("Please enter a password.");
  else if (auto broken = validatePassword(password))
    problem = broken;
  else if (password != confirm_->text())
    problem = QStringLiteral("Passwords do not match.");
  if (problem) {
    showSnackBarError(this, *problem);
    // A local problem sends nothing and leaves the holder's state unchanged.
    keyboard_.giveBack();
    return;
  }
  startDetached(cubit_->resetPassword(password), "resetPassword");
}

void ResetPasswordScreen::_onStateChange(const ResetPasswordState& state) {
  if (state.status == PasswordRequestStatus::success) {
    _showSuccessDialog();
  } else if (state.status == PasswordRequestStatus::failure) {
    showFailure(this, *cubit_, state);
    keyboard_.giveBack();
  }
  // Redrawn after every state, so the button leaves its busy look when the request ends.
  refresh();
}

void ResetPasswordScreen::_showSuccessDialog() {
  // passwordUpdated may be empty; then the app goes straight to sign-in without a dialog.
  auto& show = SignInDialogs::current().passwordUpdated;
  // The whole stack gives way to the sign-in screen.
  auto toSignIn = [this] { GoCompat::routerOf(this).go("/login"); };
  if (show)
    show(this, toSignIn);
  else
    toSignIn();
}

}  // namespace norvo
