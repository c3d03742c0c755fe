#pragma once
// The state holder of the registration screen. Registering stores nothing:
// the service sends a one-time code, and only the code check signs in.

#include <QCoroTask>
#include <QString>
#include <optional>

#include "network_core/api_exception.h"
#include "presentation/auth/sign_in_session.h"

namespace norvo {

enum class RegistrationStatus { initial, loading, success, failure };

struct RegistrationState {
  RegistrationStatus status = RegistrationStatus::initial;
  std::optional<QString> errorMessage{};
  std::optional<QString> registeredEmail{};  // where the code went, set on success
  bool isRegisterLoading = false;

  struct Changes {
    std::optional<QString> errorMessage{};  // always replaces the message
    std::optional<QString> registeredEmail{};
    std::optional<bool> isRegisterLoading{};
  };
  RegistrationState copyWith(RegistrationStatus status, Changes changes) const;
  RegistrationState copyWith(RegistrationStatus status) const;

  bool operator==(const RegistrationState&) const = default;
};

class RegistrationCubit : public AuthStateHolder<RegistrationState> {
 public:
  explicit RegistrationCubit(std::shared_ptr<AuthRepository> repository = nullptr)
      : AuthStateHolder<RegistrationState>(RegistrationState{}, std::move(repository)) {}

  QCoro::Task<> registerWithEmail(QString firstName, QString lastName, QString email, QString password);
  void clearError();

  static QString _messageFromException(const ApiException& exception);
};

}  // namespace norvo
