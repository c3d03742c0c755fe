/*
 * Checks the registration form, sends it through the repository and moves the state through
 * loading to success or failure, each step built by copyWith from the current state. Analytics
 * events are handed to startDetached rather than awaited. A guard taken before the request lets
 * the reply be dropped when the holder is gone or closed by the time it arrives.
 */
#include "presentation/auth/registration_cubit.h"

#include "core/analytics/app_analytics.h"
#include "support/tasks.h"
#include "ui_kit/validation.h"

namespace norvo {

namespace {
void report(AnalyticsParameters params) { startDetached(AppAnalytics::logEvent(std::move(params)), "analytics"); }
}  // namespace

RegistrationState RegistrationState::copyWith(RegistrationStatus nextStatus) const { return copyWith(nextStatus, Changes{}); }

// errorMessage is always replaced, so a copy without one clears an old message; the other two
// fields change only when given. E.g. copyWith(loading, {.isRegisterLoading = true}) drops the
// last error and keeps registeredEmail.
RegistrationState RegistrationState::copyWith(RegistrationStatus nextStatus, Changes c) const {
  RegistrationState next = *this;
  next.status = nextStatus;
  next.errorMessage = std::move(c.errorMessage);
  if (c.registeredEmail) next.registeredEmail = std::move(c.registeredEmail);
  if (c.isRegisterLoading) next.isRegisterLoading = *c.isRegisterLoading;
  return next;
}

// A non-empty service message wins; otherwise badRequest is read as a taken email, and any other
// failure gets the generic text.
QString RegistrationCubit::_messageFromException(const ApiException& exception) {
  if (!exception.message.empty()) return QString::fromStdString(exception.message);
  if (exception.kind() == ApiExceptionKind::badRequest) return QStringLiteral("A user with this email already exists.");
  return QStringLiteral("Registration failed. Please try again.");
}

// Only a failure goes back to initial, which also drops its message; loading and success are left
// alone.
void RegistrationCubit::clearError() {
  if (state().status == RegistrationStatus::failure) emitState(state().copyWith(RegistrationStatus::initial));
}

QCoro::Task<> RegistrationCubit::registerWithEmail(QString firstName, QString lastName, QString email,
                                                   QString password) {
  // Trimmed before the checks, so a name made only of spaces counts as empty; the password is sent
  // as typed.
  email = email.trimmed();
  firstName = firstName.trimmed();
  lastName = lastName.trimmed();
  if (firstName.isEmpty() || lastName.isEmpty()) {
    emitState(state().copyWith(RegistrationStatus::failure, {.errorMessage = QStringLiteral("Please enter your name.")}));
    co_return;
  }
  if (!isValidEmail(email)) {
    emitState(state().copyWith(RegistrationStatus::failure,
                               {.errorMessage = QStringLiteral("Please enter a valid email address.")}));
    co_return;
  }
  emitState(state().copyWith(RegistrationStatus::loading, {.isRegisterLoading = true}));
  report({{"method", std::string("email")}, {"platform", std::string("unknown")}});

  Json body{{"email", email.toStdString()},
            {"password", password.toStdString()},
            {"name", (firstName + QLatin1Char(' ') + lastName).toStdString()}};
  // live() after the await is false if the holder was destroyed or closed in the meantime, and
  // then nothing is emitted.
  auto alive = guard();
  auto request = repository().register_(std::move(body));
  ApiResult<RegisterResponse> result = co_await std::move(request);
  if (!live(alive)) co_return;
  if (!result.isSuccess()) {
    const QString message = _messageFromException(result.exception());
    report({{"method", std::string("email")}, {"error_message", message.toStdString()}});
    emitState(state().copyWith(RegistrationStatus::failure, {.errorMessage = message, .isRegisterLoading = false}));
    co_return;
  }
  report({{"method", std::string("email")}, {"platform", std::string("unknown")}});
  // The email in the reply is preferred; without one, the trimmed address that was entered is
  // used.
  const auto& replied = result.data().email;
  emitState(state().copyWith(RegistrationStatus::success,
                             {.registeredEmail = replied ? QString::fromStdString(*replied) : email,
                              .isRegisterLoading = false}));
}

}  // namespace norvo
