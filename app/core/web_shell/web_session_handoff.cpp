/*
 * Hands the desktop client's sign-in over to the web app. It turns the stored token and user
 * either into a script that writes them to the web app's localStorage and a cookie, or into a
 * callback URL that carries them in its query. The script acts only when the page's origin is the
 * web app's. injectionScript then navigates to "/" on success, or to the callback URL if a write
 * throws; primingScript only writes. Each builder returns nothing unless both the access and
 * refresh tokens are present and non-empty.
 */
#include "core/web_shell/web_session_handoff.h"

#include <QUrlQuery>

#include "core/app_model.h"
#include "core/web_shell/web_app_endpoint.h"

namespace norvo {

namespace {

bool complete(const std::optional<AppToken>& token) {
  return token && token->accessToken && !token->accessToken->empty() && token->refreshToken &&
         !token->refreshToken->empty();
}

bool hasText(const std::optional<std::string>& value) { return value.has_value(); }

}  // namespace

QString jsStringLiteral(const std::string& text) {
  // ASCII-only output: no raw line separators or other characters that a
  // script parser could read differently from JSON.
  return QString::fromStdString(Json(text).dump(-1, ' ', true, Json::error_handler_t::replace));
}

bool WebSessionHandoff::canHandoff() { return complete(AppModel::getAppToken()); }

Json WebSessionHandoff::tokenObject(const AppToken& token) {
  Json j = Json::object();
  // Missing fields become empty strings and a missing token type becomes Bearer, so the web app
  // always finds these keys. user_id and default_bot_name appear only when set.
  j["access_token"] = token.accessToken.value_or("");
  j["refresh_token"] = token.refreshToken.value_or("");
  j["token_type"] = token.tokenType.value_or("Bearer");
  j["access_token_expires_at"] = token.accessTokenExpiresAt.value_or("");
  j["refresh_token_expires_at"] = token.refreshTokenExpiresAt.value_or("");
  if (token.userId) j["user_id"] = *token.userId;
  if (token.defaultBotName) j["default_bot_name"] = *token.defaultBotName;
  return j;
}

Json WebSessionHandoff::userObject(const std::optional<UserDo>& user) {
  Json j = Json::object();
  j["name"] = user ? user->name.value_or("") : "";
  j["email"] = user ? user->email.value_or("") : "";
  if (user && user->picture) j["picture"] = *user->picture;
  // Without a user the fields are empty and onboarding counts as completed.
  j["onboardingCompleted"] = user ? user->onboardingCompleted : true;
  return j;
}

QUrl WebSessionHandoff::fallbackUrl(const std::optional<AppToken>& token, const std::optional<UserDo>& user) {
  QUrlQuery q;
  auto add = [&q](const char* key, const std::string& value) {
    q.addQueryItem(QString::fromLatin1(key), QString::fromStdString(value));
  };
  add("access_token", token && token->accessToken ? *token->accessToken : "");
  add("refresh_token", token && token->refreshToken ? *token->refreshToken : "");
  add("token_type", token && token->tokenType ? *token->tokenType : "Bearer");
  if (token && hasText(token->accessTokenExpiresAt)) add("access_token_expires_at", *token->accessTokenExpiresAt);
  if (token && hasText(token->refreshTokenExpiresAt)) add("refresh_token_expires_at", *token->refreshTokenExpiresAt);
  if (token && hasText(token->userId)) add("user_id", *token->userId);
  if (user && user->name) add("name", *user->name);
  if (user && user->email) add("email", *user->email);
  if (user && user->picture) add("picture", *user->picture);
  // Only an existing user whose onboarding is not completed gives false.
  add("onboardingCompleted", user && !user->onboardingCompleted ? "false" : "true");
  add("redirect", "/");
  // Only ever the web app's own callback page, whatever the view shows.
  QUrl url = WebAppEndpoint::withPath("/oauth-callback");
  // Encode every reserved character, so "+" or "&" in a value cannot be read
  // as something else.
  QString encoded;
  // QUrl::toPercentEncoding leaves only unreserved characters as they are, so a value such as
  // a+b&c becomes a%2Bb%26c, which the StrictMode setQuery keeps unchanged.
  for (const auto& [k, v] : q.queryItems(QUrl::FullyDecoded)) {
    if (!encoded.isEmpty()) encoded += QLatin1Char('&');
    encoded += QString::fromLatin1(QUrl::toPercentEncoding(k)) + QLatin1Char('=') +
               QString::fromLatin1(QUrl::toPercentEncoding(v));
  }
  url.setQuery(encoded, QUrl::StrictMode);
  return url;
}

namespace {

// Writes the session into the web app's storage when the page is the web
// app's own; `then` runs after the writes, `otherwise` when one failed.
QString storeSessionScript(const Json& token, const Json& user, const QString& then, const QString& otherwise) {
  // The origin string has no trailing slash, matching the form of window.location.origin, so the
  // page-side comparison can succeed.
  const QString origin = jsStringLiteral(WebAppEndpoint::uri().toString(QUrl::FullyEncoded).toStdString());
  // One multi-argument arg() fills every placeholder in a single pass, so a % sign inside the
  // token or user JSON is never read as a later placeholder. The cookie lasts 2592000 seconds,
  // thirty days. On https it is SameSite=None with Secure, which browsers require together, and
  // Lax otherwise.
  return QStringLiteral(
             "(function () {\n"
             "  if (window.location.origin !== %1) return;\n"
             "  try {\n"
             "    window.localStorage.setItem(\"norvo_app_token\", %2);\n"
             "    window.localStorage.setItem(\"norvo_user\", %3);\n"
             "    document.cookie = \"norvo_authed=true; path=/; max-age=2592000; \" +\n"
             "        (window.location.protocol === \"https:\" ? \"SameSite=None; Secure\" : \"SameSite=Lax\");\n"
             "%4"
             "  } catch (e) {\n"
             "%5"
             "  }\n"
             "})();\n")
      .arg(origin, jsStringLiteral(token.dump()), jsStringLiteral(user.dump()), then, otherwise);
}

}  // namespace

std::optional<QString> WebSessionHandoff::injectionScript(const std::optional<AppToken>& token,
                                                          const std::optional<UserDo>& user) {
  if (!complete(token)) return std::nullopt;
  // The callback URL is computed here and embedded as a literal, so a page whose storage writes
  // throw still carries the session to the web app through the callback page's query.
  const QString fallback = jsStringLiteral(fallbackUrl(token, user).toString(QUrl::FullyEncoded).toStdString());
  return storeSessionScript(tokenObject(*token), userObject(user),
                            QStringLiteral("    window.location.replace(%1);\n").arg(jsStringLiteral("/")),
                            QStringLiteral("    window.location.replace(%1);\n").arg(fallback));
}

std::optional<QString> WebSessionHandoff::primingScript(const std::optional<AppToken>& token,
                                                        const std::optional<UserDo>& user) {
  if (!complete(token)) return std::nullopt;
  // A failure here leaves the page on its sign-in page, where the hand-off
  // after the load takes over.
  return storeSessionScript(tokenObject(*token), userObject(user), QString(), QString());
}

std::optional<QString> WebSessionHandoff::primingScript() {
  return primingScript(AppModel::getAppToken(), AppModel::getUser());
}

std::optional<QString> WebSessionHandoff::injectionScript() {
  return injectionScript(AppModel::getAppToken(), AppModel::getUser());
}

QUrl WebSessionHandoff::fallbackUrl() { return fallbackUrl(AppModel::getAppToken(), AppModel::getUser()); }

}  // namespace norvo
