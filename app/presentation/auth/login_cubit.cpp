/*
 * Drives sign-in: it validates e-mail input, runs the desktop OAuth flow for Google or Microsoft,
 * persists the returned credentials and publishes each step as a LoginState. Each flow sets its
 * loading flag, awaits the network or browser step, and checks live(alive) before it emits, so a
 * cubit gone meanwhile gets no further state. A successful flow persists the login, runs
 * onLoginSuccess, saves the last login method, then emits the success state. A failure clears the
 * flag and sets the failure status with a message. Analytics reports are started detached and
 * never awaited.
 */
#include "presentation/auth/login_cubit.h"

#include "core/analytics/app_analytics.h"
#include "core/app_model.h"
#include "data/datasource/remote/desktop_oauth_service.h"
#include "support/tasks.h"
#include "ui_kit/validation.h"

namespace norvo {

namespace {

// Fire-and-forget: no sign-in step waits on analytics.
void report(AnalyticsParameters params) { startDetached(AppAnalytics::logEvent(std::move(params)), "analytics"); }

// The first of `keys` present in `params`.
std::optional<std::string> firstOf(const LoginCubit::OAuthParams& params, std::initializer_list<const char*> keys) {
  // Keys are tried in the given order, so the first spelling wins when both are present. A key
  // that is present with an empty value still counts as found.
  for (const char* key : keys) {
    auto it = params.find(key);
    if (it != params.end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace

LoginState LoginState::copyWith(Changes c) const {
  LoginState next = *this;
  if (c.status) next.status = *c.status;
  // errorMessage is replaced on every copy, not only when given, so a change that carries no
  // message clears the previous one.
  next.errorMessage = std::move(c.errorMessage);
  if (c.isEmailLoading) next.isEmailLoading = *c.isEmailLoading;
  if (c.isGoogleLoading) next.isGoogleLoading = *c.isGoogleLoading;
  if (c.isMicrosoftLoading) next.isMicrosoftLoading = *c.isMicrosoftLoading;
  if (c.isAppleLoading) next.isAppleLoading = *c.isAppleLoading;
  return next;
}

// A message from the server wins. Otherwise the exception kind picks a fixed text; for example,
// unauthorised gives the bad-credentials text.
QString LoginCubit::_messageFromException(const ApiException& exception) {
  if (!exception.message.empty()) return QString::fromStdString(exception.message);
  switch (exception.kind()) {
    case ApiExceptionKind::unauthorised: return QStringLiteral("Invalid email or password.");
    case ApiExceptionKind::badRequest: return QStringLiteral("Missing required fields.");
    default: return QStringLiteral("Sign in failed. Please try again.");
  }
}

// Absent or empty text gives nullopt. "true" in any case gives true, and so does "1". Anything
// else, such as "yes" or "0", gives false.
std::optional<bool> LoginCubit::_parseBool(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  if (QString::fromStdString(*text).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) return true;
  return *text == "1";
}

void LoginCubit::clearError() {
  // Only a failure state is reset. The status goes back to initial, and copyWith drops the
  // message.
  if (state().status == LoginStatus::failure) emitState(state().copyWith({.status = LoginStatus::initial}));
}

QCoro::Task<> LoginCubit::signInWithEmail(QString email, QString password) {
  const QString trimmedEmail = email.trimmed();
  // Validation failures are emitted before any loading flag is set, so no spinner appears for
  // them.
  if (!isValidEmail(trimmedEmail)) {
    emitState(state().copyWith(
        {.status = LoginStatus::failure, .errorMessage = QStringLiteral("Please enter a valid email address.")}));
    co_return;
  }
  // Not trimmed: a password of blanks is still a password.
  if (password.isEmpty()) {
    emitState(state().copyWith(
        {.status = LoginStatus::failure, .errorMessage = QStringLiteral("Please enter your password.")}));
    co_return;
  }
  emitState(state().copyWith({.isEmailLoading = true}));
  report({{"method", std::string("email")}, {"platform", std::string("unknown")}});

  Json body{{"method", "simple_auth"},
            {"data", {{"email", trimmedEmail.toStdString()}, {"password", password.toStdString()}}}};
  // The guard is taken before the await, so the result is dropped if the cubit went away during
  // the request.
  auto alive = guard();
  auto request = repository().login(std::move(body));
  ApiResult<LoginResponse> result = co_await std::move(request);
  if (!live(alive)) co_return;
  if (!result.isSuccess()) {
    const QString message = _messageFromException(result.exception());
    report({{"method", std::string("email")}, {"error_message", message.toStdString()}});
    emitState(state().copyWith({.status = LoginStatus::failure, .errorMessage = message, .isEmailLoading = false}));
    co_return;
  }
  // The credentials are stored and onLoginSuccess completes before the method is saved and success
  // is emitted.
  auto persist = persistLoginResponse(result.data());
  co_await std::move(persist);
  auto after = onLoginSuccess();
  co_await std::move(after);
  auto method = AppModel::saveLastLoginMethod("email");
  co_await std::move(method);
  report({{"method", std::string("email")}, {"platform", std::string("unknown")}});
  // Liveness is checked again here, because the three awaits above can span the cubit's teardown.
  if (live(alive)) emitState(LoginState::successState());
}

QCoro::Task<> LoginCubit::signInWithGoogle() {
  // ProviderStep wraps the service's sign-in function, and the shared flow calls it once.
  ProviderStep step(&DesktopOAuthService::signInWithGoogle);
  auto run = _signInWithDesktopOAuth("google", std::move(step));
  co_await std::move(run);
}

QCoro::Task<> LoginCubit::signInWithMicrosoft() {
  ProviderStep step(&DesktopOAuthService::signInWithMicrosoft);
  auto run = _signInWithDesktopOAuth("microsoft", std::move(step));
  co_await std::move(run);
}

QCoro::Task<> LoginCubit::_signInWithDesktopOAuth(std::string method, ProviderStep step) {
  // Any method other than "google" drives the Microsoft flag.
  const bool google = method == "google";
  auto flagged = [google](bool on) {
    LoginState::Changes c;
    if (google)
      c.isGoogleLoading = on;
    else
      c.isMicrosoftLoading = on;
    return c;
  };
  emitState(state().copyWith(flagged(true)));
  report({{"method", method}, {"platform", std::string("unknown")}});

  auto alive = guard();
  auto provider = step();
  // nullopt means cancelled or no loopback server. An empty map is still a reply: it has no
  // access_token, so it goes down the failure path below.
  std::optional<OAuthParams> params = co_await std::move(provider);
  if (!live(alive)) co_return;
  // Cancelled, or the loopback server unavailable (logged by the service):
  // the buttons come back without a message. A time-out comes as an error.
  if (!params) {
    emitState(state().copyWith(flagged(false)));
    co_return;
  }
  auto token = params->find("access_token");
  // A non-empty access_token is needed to try persisting. If persisting still returns false,
  // control falls through to the failure path.
  if (token != params->end() && !token->second.empty()) {
    auto persist = persistLoginFromOAuthRedirect(*params);
    const bool stored = co_await std::move(persist);
    if (stored) {
      auto save = AppModel::saveLastLoginMethod(method);
      co_await std::move(save);
      report({{"method", method}, {"platform", std::string("unknown")}});
      if (live(alive)) emitState(LoginState::successState());
      co_return;
    }
  }
  auto error = params->find("error");
  // The reported reason is the provider's error parameter, or no_access_token when no error was
  // sent.
  report({{"method", method}, {"error_message", error != params->end() ? error->second : std::string("no_access_token")}});
  // The report above is sent even when the cubit is gone; only the state update is skipped.
  if (!live(alive)) co_return;
  LoginState::Changes failed = flagged(false);
  failed.status = LoginStatus::failure;
  // No browser could be opened: waiting would show nothing, so say so.
  const bool noBrowser = error != params->end() && error->second == DesktopOAuthService::kBrowserUnavailable;
  failed.errorMessage = noBrowser ? QStringLiteral("Could not open your web browser to sign in.")
                                  : QStringLiteral("Sign in failed. Please try again.");
  emitState(state().copyWith(std::move(failed)));
}

QCoro::Task<bool> LoginCubit::persistLoginFromOAuthRedirect(OAuthParams p) {
  // Accepts snake_case or camelCase keys and rebuilds them into the snake_case reply object passed
  // to LoginResponse::fromJson, so a redirect is persisted the same way as an e-mail login.
  const std::optional<std::string> accessToken = firstOf(p, {"access_token", "accessToken"});
  if (!accessToken || accessToken->empty()) co_return false;
  // Absent values become JSON null rather than being left out, so every key is present in the
  // reply.
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json reply = Json::object();
  reply["access_token"] = *accessToken;
  reply["refresh_token"] = text(firstOf(p, {"refresh_token", "refreshToken"}));
  // token_type defaults to Bearer when the redirect leaves it out.
  reply["token_type"] = firstOf(p, {"token_type", "tokenType"}).value_or("Bearer");
  reply["access_token_expires_at"] = text(firstOf(p, {"access_token_expires_at", "accessTokenExpiresAt"}));
  reply["refresh_token_expires_at"] = text(firstOf(p, {"refresh_token_expires_at", "refreshTokenExpiresAt"}));
  reply["uid"] = text(firstOf(p, {"uid", "user_id"}));
  reply["name"] = text(firstOf(p, {"name"}));
  reply["email"] = text(firstOf(p, {"email"}));
  // Example: onboarding_completed="" counts as absent, so onboardingCompleted="true" is used
  // instead. onboarding_completed="no" gives false, and the camelCase key is never read.
  std::optional<bool> onboarded = _parseBool(firstOf(p, {"onboarding_completed"}));
  if (!onboarded) onboarded = _parseBool(firstOf(p, {"onboardingCompleted"}));
  reply["onboardingCompleted"] = onboarded ? Json(*onboarded) : Json(nullptr);

  auto persist = persistLoginResponse(LoginResponse::fromJson(reply));
  co_await std::move(persist);
  auto after = onLoginSuccess();
  co_await std::move(after);
  // Returns true once the login is stored. The caller then saves the method and emits success.
  report({{"platform", std::string("unknown")}});
  co_return true;
}

}  // namespace norvo
