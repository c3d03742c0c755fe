/*
 * Declares two form screens that each own their state holder through a unique_ptr and hand it out
 * by reference through cubit(). Each keeps raw pointers to its fields and submit button, and a
 * HeldKeyboard for the keyboard focus. ResetPasswordScreen is built with the reset token its route
 * carries.
 */
#pragma once
// The forgot-password screen ("/forgot-password": the address the code goes
// to) and the reset-password screen ("/reset-password": the new password,
// twice).

#include <QWidget>
#include <memory>

#include "presentation/auth/password_reset_cubits.h"
#include "presentation/auth/sign_in_widgets.h"

class QLabel;

namespace norvo {

class AuthTextField;
class SubmitButton;

class ForgotPasswordScreen : public QWidget {
  Q_OBJECT
 public:
  explicit ForgotPasswordScreen(QWidget* parent = nullptr);
  ~ForgotPasswordScreen() override;

  ForgotPasswordCubit& cubit() const { return *cubit_; }

 private:
  void _submitEmail();
  void _onStateChange(const ForgotPasswordState& state);
  void refreshButton();

  std::unique_ptr<ForgotPasswordCubit> cubit_;
  AuthTextField* email_;
  SubmitButton* continue_;
  // take() clears focus from whichever listed field has it and remembers that field; giveBack()
  // returns focus only if nothing else took it meanwhile.
  HeldKeyboard keyboard_;
};

class ResetPasswordScreen : public QWidget {
  Q_OBJECT
 public:
  explicit ResetPasswordScreen(const QString& resetToken, QWidget* parent = nullptr);
  ~ResetPasswordScreen() override;

  ResetPasswordCubit& cubit() const { return *cubit_; }

 private:
  bool _isFormValid() const;
  void _submitPassword();
  void _onStateChange(const ResetPasswordState& state);
  void _showSuccessDialog();
  void refresh();

  std::unique_ptr<ResetPasswordCubit> cubit_;
  AuthTextField* password_;
  AuthTextField* confirm_;
  QLabel* mismatch_;
  SubmitButton* submit_;
  HeldKeyboard keyboard_;
};

}  // namespace norvo
