#pragma once
// The e-mail sign-in screen ("/login").

#include <QWidget>
#include <functional>
#include <memory>

#include "presentation/auth/login_cubit.h"
#include "presentation/auth/sign_in_widgets.h"

namespace norvo {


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
  LoggingInDialogSlot dialog_;
};

// What a sign-in's outcome leads to on `screen`: success pops to the root,
// which now shows the web shell; a failure shows its message.
void followLoginOutcome(QWidget* screen, LoginCubit& cubit, const LoginState& state);

}  // namespace norvo
