#pragma once
// The one-time-code screen ("/verify-otp"): six digit boxes, "Verify", and
// the resend line with its 30 s countdown.

#include <QLineEdit>
#include <QWidget>
#include <array>
#include <memory>

#include "presentation/auth/otp_verification_cubit.h"
#include "presentation/auth/sign_in_widgets.h"

class QLabel;

namespace norvo {

class SubmitButton;

// One digit: anything but digits is dropped, and a box that holds its digit
// takes no more (a pasted code leaves its first digit only).
class DigitBox : public QLineEdit {
  Q_OBJECT
 public:
  explicit DigitBox(int index, QWidget* parent = nullptr);

 signals:
  // A user edit that changed the box's text.
  void digitEdited(int index, const QString& text);
  // Backspace pressed while the box is empty.
  void backspaceOnEmpty(int index);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  int index_;
  QString accepted_;
};

class OtpVerificationScreen : public QWidget {
  Q_OBJECT
 public:
  OtpVerificationScreen(const QString& email, OtpPurpose purpose, QWidget* parent = nullptr);
  ~OtpVerificationScreen() override;

  OtpVerificationCubit& cubit() const { return *cubit_; }
  const ResendCountdown& countdown() const { return *countdown_; }

 private:
  void _onDigitChanged(int index, const QString& text);
  void _onDigitKeyDown(int index);
  QString _otpValue() const;
  bool _isOtpComplete() const { return _otpValue().size() == 6; }
  void _submitOtp();
  void _handleResend();
  void _onStateChange(const OtpVerificationState& state);
  void _onVerifySuccess(const OtpVerificationState& state);
  void rebuild();

  std::unique_ptr<OtpVerificationCubit> cubit_;
  std::unique_ptr<ResendCountdown> countdown_;
  std::array<DigitBox*, 6> boxes_{};
  SubmitButton* verify_;
  HeldKeyboard keyboard_;
  QLabel* resend_;
};

}  // namespace norvo
