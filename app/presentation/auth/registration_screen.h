/*
 * Declares the registration screen, which owns its RegistrationCubit and keeps raw pointers to its
 * fields and Create Account button; the constructor adds them to the page's layouts, which give
 * them their Qt parents.
 */
#pragma once
// The registration screen ("/register").

#include <QWidget>
#include <memory>

#include "presentation/auth/registration_cubit.h"

namespace norvo {

class AuthTextField;
class SubmitButton;

class RegistrationScreen : public QWidget {
  Q_OBJECT
 public:
  explicit RegistrationScreen(QWidget* parent = nullptr);
  ~RegistrationScreen() override;

  RegistrationCubit& cubit() const { return *cubit_; }

 private:
  bool _isFormValid() const;
  void _submitData();
  void _onStateChange(const RegistrationState& state);
  void refreshButton();

  std::unique_ptr<RegistrationCubit> cubit_;
  AuthTextField* firstName_;
  AuthTextField* lastName_;
  AuthTextField* email_;
  AuthTextField* password_;
  AuthTextField* confirm_;
  SubmitButton* create_;
};

}  // namespace norvo
