#pragma once
// The state holders of the forgot-password screen (asks the service to send
// a code) and of the reset-password screen (sends the new password with the
// reset token the code check gave).

#include <QCoroTask>
#include <QString>
#include <functional>
#include <optional>

#include "presentation/auth/sign_in_session.h"

namespace norvo {

enum class PasswordRequestStatus { initial, loading, success, failure };

// A copy with a new status drops the message unless it names a new one.
struct PasswordRequestState {
  PasswordRequestStatus status = PasswordRequestStatus::initial;
  std::optional<QString> errorMessage{};

  PasswordRequestState copyWith(PasswordRequestStatus next, std::optional<QString> message = std::nullopt) const {
    return {next, std::move(message)};
  }
  bool operator==(const PasswordRequestState&) const = default;
};

using ForgotPasswordStatus = PasswordRequestStatus;
using ResetPasswordStatus = PasswordRequestStatus;
using ForgotPasswordState = PasswordRequestState;
using ResetPasswordState = PasswordRequestState;

// One request at a time in the state: loading, then success or failure
// with the service's message (or `generalFailure` when it has none).
class PasswordRequestCubit : public AuthStateHolder<PasswordRequestState> {
 public:
  // A failure goes back to initial without message; other states stay.
  void clearError();

 protected:
  PasswordRequestCubit(const char* generalFailure, std::shared_ptr<AuthRepository> repository)
      : AuthStateHolder<PasswordRequestState>(PasswordRequestState{}, std::move(repository)),
        generalFailure_(generalFailure) {}
  QCoro::Task<> send(std::function<QCoro::Task<ApiResult<Json>>(AuthRepository&)> request);

 private:
  const char* generalFailure_;
};

class ForgotPasswordCubit : public PasswordRequestCubit {
 public:
  static constexpr const char* kGeneralFailure = "Could not send the code. Please try again.";

  explicit ForgotPasswordCubit(std::shared_ptr<AuthRepository> repository = nullptr)
      : PasswordRequestCubit(kGeneralFailure, std::move(repository)) {}

  QCoro::Task<> sendResetOtp(QString email);
};

class ResetPasswordCubit : public PasswordRequestCubit {
 public:
  static constexpr const char* kGeneralFailure = "Password reset failed. Please try again.";

  explicit ResetPasswordCubit(QString resetToken, std::shared_ptr<AuthRepository> repository = nullptr)
      : PasswordRequestCubit(kGeneralFailure, std::move(repository)), resetToken_(std::move(resetToken)) {}

  QCoro::Task<> resetPassword(QString password);

 private:
  QString resetToken_;
};

}  // namespace norvo
