/*
 * Implements the request flow shared by the forgot-password and reset-password state holders. send
 * emits loading, builds the request from the repository, and after the await emits success or
 * failure only while the guard still holds. Each subclass supplies just its request body.
 */
#include "presentation/auth/password_reset_cubits.h"

namespace norvo {

void PasswordRequestCubit::clearError() {
  if (state().status == PasswordRequestStatus::failure) emitState(state().copyWith(PasswordRequestStatus::initial));
}

QCoro::Task<> PasswordRequestCubit::send(std::function<QCoro::Task<ApiResult<Json>>(AuthRepository&)> makeRequest) {
  emitState(state().copyWith(PasswordRequestStatus::loading));
  auto alive = guard();
  auto request = makeRequest(repository());
  ApiResult<Json> result = co_await std::move(request);
  if (!live(alive)) co_return;
  if (result.isSuccess()) {
    emitState(state().copyWith(PasswordRequestStatus::success));
    co_return;
  }
  const std::string& message = result.exception().message;
  // An empty service message falls back to the fixed text the subclass passed in.
  emitState(state().copyWith(PasswordRequestStatus::failure, message.empty() ? QString::fromLatin1(generalFailure_)
                                                                             : QString::fromStdString(message)));
}

QCoro::Task<> ForgotPasswordCubit::sendResetOtp(QString email) {
  // The body is built when send is called, from the trimmed address; the lambda owns it and moves
  // it into the request.
  auto run = send([body = Json{{"email", email.trimmed().toStdString()}}](AuthRepository& repo) mutable {
    return repo.forgotPassword(std::move(body));
  });
  co_await std::move(run);
}

QCoro::Task<> ResetPasswordCubit::resetPassword(QString password) {
  // The password goes out untrimmed, with the reset token the holder was built with.
  auto run = send([body = Json{{"reset_token", resetToken_.toStdString()}, {"new_password", password.toStdString()}}](
                      AuthRepository& repo) mutable { return repo.resetPassword(std::move(body)); });
  co_await std::move(run);
}

}  // namespace norvo
