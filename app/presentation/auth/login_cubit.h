#pragma once
// The state holder of the e-mail sign-in screen and of the landing screen's
// Google and Microsoft sign-ins. Each screen creates its own.

#include <QCoroTask>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "network_core/api_exception.h"
#include "presentation/auth/sign_in_session.h"

namespace norvo {

// `loading` is never emitted: progress is carried by the loading flags.
enum class LoginStatus { initial, loading, success, failure };

struct LoginState {
  LoginStatus status = LoginStatus::initial;
  std::optional<QString> errorMessage{};
  bool isEmailLoading = false;
  bool isGoogleLoading = false;
  bool isMicrosoftLoading = false;
  bool isAppleLoading = false;  // no sign-in of this kind exists here

  // Omitted fields keep their value, except the message: a copy that does
  // not name one has none.
  struct Changes {
    std::optional<LoginStatus> status{};
    std::optional<QString> errorMessage{};
    std::optional<bool> isEmailLoading{};
    std::optional<bool> isGoogleLoading{};
    std::optional<bool> isMicrosoftLoading{};
    std::optional<bool> isAppleLoading{};
  };
  LoginState copyWith(Changes changes) const;
  static LoginState successState() { return {LoginStatus::success}; }
  bool socialSignInRunning() const { return isGoogleLoading || isMicrosoftLoading || isAppleLoading; }

  bool operator==(const LoginState&) const = default;
};

class LoginCubit : public AuthStateHolder<LoginState> {
 public:
  using OAuthParams = std::map<std::string, std::string>;
  using ProviderStep = std::function<QCoro::Task<std::optional<OAuthParams>>()>;

  explicit LoginCubit(std::shared_ptr<AuthRepository> repository = nullptr)
      : AuthStateHolder<LoginState>(LoginState{}, std::move(repository)) {}

  QCoro::Task<> signInWithEmail(QString email, QString password);
  QCoro::Task<> signInWithGoogle();
  QCoro::Task<> signInWithMicrosoft();
  // Stores a sign-in whose redirect carried an access token; false (and
  // nothing stored) without one.
  QCoro::Task<bool> persistLoginFromOAuthRedirect(OAuthParams params);
  void clearError();

  static QString _messageFromException(const ApiException& exception);
  // "true" in any case and "1" are true, other texts false, none or "" none.
  static std::optional<bool> _parseBool(const std::optional<std::string>& text);

 private:
  QCoro::Task<> _signInWithDesktopOAuth(std::string method, ProviderStep step);
};

}  // namespace norvo
