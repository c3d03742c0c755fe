#include "presentation/auth/sign_in_session.h"

#include "core/analytics/app_analytics.h"
#include "core/app_model.h"
#include "core/logout_gate.h"
#include "data/datasource/remote/api_handler.h"
#include "data/datasource/remote/app_cache_manager.h"
#include "data/services/pending_upload_session_manager.h"
#include "support/logging.h"
#include "support/service_locator.h"
#include "support/tasks.h"

namespace norvo {

QCoro::Task<> persistLoginResponse(LoginResponse response) {
  // The landing page (and with it the sign-in) shows as soon as a logout
  // begins, before its waits: whatever were stored now, the wipe that ends
  // the logout would remove again, token and all. Nothing is stored until
  // it has ended.
  if (LogoutGate::isClosed()) {
    logLine("⏳ Sign-in waits until the logout has ended");
    auto opened = LogoutGate::awaitOpen();
    co_await std::move(opened);
  }
  // Before the user is stored (which starts the pending uploads): the
  // recordings a forced logout kept stay only for the same user; anything
  // else pending is wiped now, so none of it is sent with this account.
  try {
    auto prepare = PendingUploadSessionManager::instance().prepareForSignIn(response.uid.value_or(""));
    co_await std::move(prepare);
  } catch (const std::exception& e) {
    logLine(std::string("Sign-in: could not clear pending upload data: ") + e.what());
  }
  UserDo user;
  user.name = response.name;
  user.email = response.email;
  user.uid = response.uid;
  user.onboardingCompleted = response.onboardingCompleted.value_or(false);
  // A new session, with its identity in place before its token is: none of
  // its calls is asked for by no one.
  AppModel::beginSession(user);

  AppToken token;
  token.accessToken = response.accessToken;
  token.refreshToken = response.refreshToken;
  token.tokenType = response.tokenType;
  token.accessTokenExpiresAt = response.accessTokenExpiresAt;
  token.refreshTokenExpiresAt = response.refreshTokenExpiresAt;
  token.userId = response.uid;
  if (auto stored = AppModel::getAppToken()) token.defaultBotName = stored->defaultBotName;
  auto saveToken = AppModel::saveAppToken(std::move(token));
  co_await std::move(saveToken);

  auto saveUser = AppModel::saveUser(std::move(user));
  co_await std::move(saveUser);
}

QCoro::Task<> onLoginSuccess() {
  startDetached(AppAnalytics::setUserProperty(), "setUserProperty");
  // The user is stored already, so a store that cannot be emptied is logged
  // and the sign-in goes on.
  auto guarded = [](const char* what, QCoro::Task<> task) -> QCoro::Task<> {
    try {
      co_await std::move(task);
    } catch (const std::exception& e) {
      logLine(std::string("Sign-in: could not clear ") + what + ": " + e.what());
    }
  };
  auto emptyCache = guarded("the response cache", []() -> QCoro::Task<> {
    AppCacheManager::instance().emptyCache();
    co_return;
  }());
  // The pending upload data was settled before the user was stored
  // (persistLoginResponse): wiping it here would also take the recordings
  // kept for this very user, and would race the uploads' start.
  co_await std::move(emptyCache);
  startDetached(requestUserDetailsAwait(), "requestUserDetailsAwait");
}

std::shared_ptr<AuthRepository> appAuthRepository() {
  if (!serviceLocator().isRegistered<AuthRepository>()) return nullptr;
  return serviceLocator().getShared<AuthRepository>();
}

}  // namespace norvo
