/*
 * Builds the registration form on a SignInPage and keeps the Create Account button in step with
 * the form and the cubit's loading flag. Every edit re-checks the button. Submitting checks the
 * password locally, awaits the AI processing notice, and only on agreement calls
 * registerWithEmail. The cubit's states come back through listen into _onStateChange, which shows
 * failures and, on success, opens the code screen with the registered email.
 */
#include "presentation/auth/registration_screen.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "core/analytics/app_analytics.h"
#include "presentation/auth/sign_in_widgets.h"
#include "router/app_router.h"
#include "router/go_compat.h"
#include "support/tasks.h"
#include "ui_kit/snack_bars.h"
#include "ui_kit/validation.h"
#include "ui_kit/widgets.h"

namespace norvo {

RegistrationScreen::RegistrationScreen(QWidget* parent)
    : QWidget(parent), cubit_(std::make_unique<RegistrationCubit>()) {
  setObjectName(QStringLiteral("RegistrationScreen"));
  startDetached(AppAnalytics::logEvent({{"platform", std::string("unknown")}}), "analytics");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* page = new SignInPage(QStringLiteral("registrationPage"), QString(), [this] { GoCompat::pop(this); }, this);
  layout->addWidget(page);
  page->addIntro(QStringLiteral("Create your account"));
  auto* col = page->column();

  firstName_ = new AuthTextField(QStringLiteral("firstNameField"), QStringLiteral("First name"));
  lastName_ = new AuthTextField(QStringLiteral("lastNameField"), QStringLiteral("Last name"));
  auto* names = new QHBoxLayout();
  names->setSpacing(12);
  names->addWidget(firstName_, 1);
  names->addWidget(lastName_, 1);
  col->addLayout(names);
  email_ = new AuthTextField(QStringLiteral("workEmailField"), QStringLiteral("Work email"));
  col->addWidget(email_);
  password_ = new AuthTextField(QStringLiteral("passwordField"), QStringLiteral("Password"), true);
  col->addWidget(password_);
  col->addWidget(passwordRulesText());
  confirm_ = new AuthTextField(QStringLiteral("confirmPasswordField"), QStringLiteral("Confirm Password"), true);
  col->addWidget(confirm_);

  // Next moves on in the order shown; Done in the last field submits.
  AuthTextField* order[] = {firstName_, lastName_, email_, password_, confirm_};
  // Indexes 0 to 3 move focus to the next field; the last one, confirm_, has no next and submits
  // instead, so the bound must change with the array.
  for (int i = 0; i < 4; ++i) {
    AuthTextField* next = order[i + 1];
    connect(order[i], &QLineEdit::returnPressed, next, [next] { next->setFocus(); });
  }
  connect(confirm_, &QLineEdit::returnPressed, this, [this] { _submitData(); });
  // Any edit in any of the five fields re-checks the button.
  for (auto* field : order) connect(field, &QLineEdit::textChanged, this, [this] { refreshButton(); });

  create_ = new SubmitButton(QStringLiteral("createAccountButton"), QStringLiteral("Create Account"),
                             [this] { _submitData(); });
  col->addWidget(create_);
  col->addWidget(linkLine(QStringLiteral("logInLink"), QStringLiteral("Already have an account? "),
                          QStringLiteral("Log In"), QString(),
                          [this] { navigateToSignInScreen(GoCompat::routerOf(this)); }));

  cubit_->listen([this](const RegistrationState& s) { _onStateChange(s); });
  // Runs once at the end so the button starts from the empty form, which leaves it disabled.
  refreshButton();
}

RegistrationScreen::~RegistrationScreen() = default;

// Uses the cubit's name and email checks plus the password rules and an exact match; the password
// is compared untrimmed, so a trailing space makes the two fields differ.
bool RegistrationScreen::_isFormValid() const {
  return !firstName_->text().trimmed().isEmpty() && !lastName_->text().trimmed().isEmpty() &&
         isValidEmail(email_->text().trimmed()) && !validatePassword(password_->text()) &&
         !confirm_->text().isEmpty() && confirm_->text() == password_->text();
}

void RegistrationScreen::refreshButton() { create_->update(_isFormValid(), cubit_->state().isRegisterLoading); }

void RegistrationScreen::_submitData() {
  // Checked again here because Enter in the confirm field submits whatever the button's state;
  // validatePassword yields the broken rule's text, or an empty result when all rules hold.
  if (auto broken = validatePassword(password_->text())) {
    showSnackBarError(this, *broken);
    return;
  }
  if (password_->text() != confirm_->text()) {
    showSnackBarError(this, QStringLiteral("Passwords do not match."));
    return;
  }
  // Without a notice function set, submitting does nothing.
  auto& notice = SignInDialogs::current().aiProcessingNotice;
  if (!notice) return;
  // The notice may be answered after the screen is gone, hence the QPointer. Only an explicit true
  // goes on, and the fields are read when the answer comes, not when submit was pressed.
  auto run = [](QPointer<RegistrationScreen> self, QCoro::Task<std::optional<bool>> answer) -> QCoro::Task<> {
    const std::optional<bool> agreed = co_await std::move(answer);
    if (agreed != true || !self) co_return;
    auto* s = self.data();
    auto request = s->cubit_->registerWithEmail(s->firstName_->text().trimmed(), s->lastName_->text().trimmed(),
                                                s->email_->text().trimmed(), s->password_->text());
    co_await std::move(request);
  };
  startDetached(run(QPointer<RegistrationScreen>(this), notice(this)), "registerWithEmail");
}

void RegistrationScreen::_onStateChange(const RegistrationState& state) {
  switch (state.status) {
    case RegistrationStatus::initial:
    case RegistrationStatus::loading: break;
    case RegistrationStatus::success:
      // Back from the code screen the form is as it was left, its button
      // following the form's rules again.
      refreshButton();
      // A success without registeredEmail navigates with an empty address.
      navigateToOtpVerificationScreen(GoCompat::routerOf(this), state.registeredEmail.value_or(QString()).toStdString());
      // Returns early so the refresh below does not run a second time.
      return;
    case RegistrationStatus::failure: showFailure(this, *cubit_, state); break;
  }
  refreshButton();
}

}  // namespace norvo
