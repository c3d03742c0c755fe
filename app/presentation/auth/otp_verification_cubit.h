#pragma once
// The state holder of the one-time-code screen, for both of its uses: a
// registration code signs the new user in; a forgot-password code yields the
// reset token. Also the screen's resend countdown.

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "network_core/api_exception.h"
#include "presentation/auth/sign_in_session.h"

namespace norvo {

class ClockTimer;

enum class OtpPurpose { registration, forgotPassword };

enum class OtpVerificationStatus { initial, loading, success, failure, resending, resent };

struct OtpVerificationState {
  OtpVerificationStatus status = OtpVerificationStatus::initial;
  std::optional<QString> errorMessage{};
  QString email{};  // never changes
  std::optional<QString> resetToken{};

  struct Changes {
    std::optional<QString> errorMessage{};  // always replaces the message
    std::optional<QString> resetToken{};
  };
  OtpVerificationState copyWith(OtpVerificationStatus status, Changes changes) const;
  OtpVerificationState copyWith(OtpVerificationStatus status) const;

  bool operator==(const OtpVerificationState&) const = default;
};

class OtpVerificationCubit : public AuthStateHolder<OtpVerificationState> {
 public:
  OtpVerificationCubit(QString email, OtpPurpose purpose, std::shared_ptr<AuthRepository> repository = nullptr)
      : AuthStateHolder<OtpVerificationState>(OtpVerificationState{.email = std::move(email)}, std::move(repository)),
        purpose_(purpose) {}

  OtpPurpose purpose() const { return purpose_; }
  QCoro::Task<> verifyOtp(QString code);
  QCoro::Task<> resendOtp();
  void clearError();

  static QString _messageFromException(const ApiException& exception);

 private:
  OtpPurpose purpose_;
};

// Whole seconds until a new code may be asked for, counted down once a
// second on the app's clock from `kSeconds`; at 0 a resend is allowed and
// the count stops, so 0 itself is never shown.
class ResendCountdown {
 public:
  static constexpr int kSeconds = 30;

  explicit ResendCountdown(std::function<void()> changed = {});
  ~ResendCountdown();

  // (Re)starts at kSeconds with resends not allowed.
  void start();
  int secondsLeft() const { return secondsLeft_; }
  bool resendAllowed() const { return resendAllowed_; }

 private:
  void tick();

  std::function<void()> changed_;
  std::unique_ptr<ClockTimer> timer_;
  int secondsLeft_ = kSeconds;
  bool resendAllowed_ = false;
};

}  // namespace norvo
