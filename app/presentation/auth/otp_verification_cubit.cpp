/*
 * Implements the one-time-code state holder and the resend countdown. verifyOtp and resendOtp each
 * emit a busy status, send the request that the purpose picks, and after the await check the guard
 * they took beforehand, returning without emitting when live() fails. Failures carry the service's
 * message or a fixed fallback, and copyWith keeps the email and any reset token already held.
 * ResendCountdown stands apart: start() arms a one-second timer on the app clock, and each tick
 * calls the changed callback.
 */
#include "presentation/auth/otp_verification_cubit.h"

#include "support/clock.h"

namespace norvo {

OtpVerificationState OtpVerificationState::copyWith(OtpVerificationStatus nextStatus) const { return copyWith(nextStatus, Changes{}); }

// The message always comes from Changes, so a copy that names none clears it. The reset token is
// replaced only when Changes holds one, so a later failure keeps a token already received.
OtpVerificationState OtpVerificationState::copyWith(OtpVerificationStatus nextStatus, Changes c) const {
  OtpVerificationState next = *this;
  next.status = nextStatus;
  next.errorMessage = std::move(c.errorMessage);
  if (c.resetToken) next.resetToken = std::move(c.resetToken);
  return next;
}

QString OtpVerificationCubit::_messageFromException(const ApiException& exception) {
  if (!exception.message.empty()) return QString::fromStdString(exception.message);
  return QStringLiteral("Verification failed. Please try again.");
}

void OtpVerificationCubit::clearError() {
  // Other statuses stay as they are, so calling this during loading or after success does nothing.
  if (state().status == OtpVerificationStatus::failure) emitState(state().copyWith(OtpVerificationStatus::initial));
}

QCoro::Task<> OtpVerificationCubit::verifyOtp(QString code) {
  // Blanks around the code are dropped, and an empty result fails at once without any request.
  code = code.trimmed();
  if (code.isEmpty()) {
    emitState(state().copyWith(OtpVerificationStatus::failure,
                               {.errorMessage = QStringLiteral("Invalid code. Please try again.")}));
    co_return;
  }
  emitState(state().copyWith(OtpVerificationStatus::loading));
  // Built from the state's email, which no copy ever changes.
  Json body{{"email", state().email.toStdString()}, {"otp", code.toStdString()}};
  // Taken before the await and checked with live() after it; when that check fails, the coroutine
  // ends without emitting.
  auto alive = guard();

  if (purpose_ == OtpPurpose::forgotPassword) {
    // A forgot-password code only yields a reset token; nobody is signed in on this path.
    auto request = repository().verifyForgotPasswordOtp(std::move(body));
    ApiResult<VerifyForgotPasswordOtpResponse> result = co_await std::move(request);
    if (!live(alive)) co_return;
    if (result.isSuccess())
      emitState(state().copyWith(OtpVerificationStatus::success,
                                 {.resetToken = QString::fromStdString(result.data().resetToken)}));
    else
      emitState(state().copyWith(OtpVerificationStatus::failure,
                                 {.errorMessage = _messageFromException(result.exception())}));
    co_return;
  }

  auto request = repository().verifyOtp(std::move(body));
  ApiResult<LoginResponse> result = co_await std::move(request);
  if (!live(alive)) co_return;
  if (!result.isSuccess()) {
    emitState(state().copyWith(OtpVerificationStatus::failure,
                               {.errorMessage = _messageFromException(result.exception())}));
    co_return;
  }
  // Signs the new user in as every other way does, but leaves the last
  // sign-in method as it was.
  auto persist = persistLoginResponse(result.data());
  // persistLoginResponse and onLoginSuccess both run whatever live() would say; only the final
  // success emit is gated.
  co_await std::move(persist);
  auto after = onLoginSuccess();
  co_await std::move(after);
  if (live(alive)) emitState(state().copyWith(OtpVerificationStatus::success));
}

QCoro::Task<> OtpVerificationCubit::resendOtp() {
  // resending comes first, then resent or failure. The forgot-password purpose asks for a new code
  // through the same forgotPassword call that the forgot-password screen uses.
  emitState(state().copyWith(OtpVerificationStatus::resending));
  Json body{{"email", state().email.toStdString()}};
  auto alive = guard();
  auto request = purpose_ == OtpPurpose::forgotPassword ? repository().forgotPassword(std::move(body))
                                                        : repository().resendOtp(std::move(body));
  ApiResult<Json> result = co_await std::move(request);
  if (!live(alive)) co_return;
  if (result.isSuccess())
    emitState(state().copyWith(OtpVerificationStatus::resent));
  else
    emitState(state().copyWith(OtpVerificationStatus::failure,
                               {.errorMessage = _messageFromException(result.exception())}));
}

ResendCountdown::ResendCountdown(std::function<void()> changed) : changed_(std::move(changed)) {}
ResendCountdown::~ResendCountdown() = default;

// A running timer is stopped before the new one replaces it, so a restart in mid-count leaves one
// timer ticking from 30 again.
void ResendCountdown::start() {
  secondsLeft_ = kSeconds;
  resendAllowed_ = false;
  if (timer_) timer_->stop();
  timer_ = appClock().createTimer();
  timer_->start(1000, true, [this] { tick(); });
  if (changed_) changed_();
}

// From 30, the 30th tick reaches 0, allows a resend and stops the timer. changed_ runs on every
// tick, including that last one, so the screen can redraw.
void ResendCountdown::tick() {
  --secondsLeft_;
  if (secondsLeft_ <= 0) {
    resendAllowed_ = true;
    timer_->stop();
  }
  if (changed_) changed_();
}

}  // namespace norvo
