#pragma once
// The e-mail sign-in screen ("/login").

#include <QWidget>
#include <functional>
#include <memory>

#include "presentation/auth/login_cubit.h"

namespace norvo {

class AuthTextField;
class SubmitButton;

class LoginScreen : public QWidget {
  Q_OBJECT
 public:
  explicit LoginScreen(QWidget* parent = nullptr);
  ~LoginScreen() override;

  LoginCubit& cubit() const { return *cubit_; }

 private:
  bool _isFormValid() const;
  void _submitData();
  void _onStateChange(const LoginState& state);
  void refreshButton();

  std::unique_ptr<LoginCubit> cubit_;
  AuthTextField* email_;
  AuthTextField* password_;
  SubmitButton* signIn_;
  std::function<void()> dismissDialog_;
};

}  // namespace norvo
