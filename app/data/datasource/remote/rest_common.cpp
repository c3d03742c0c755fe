#include "data/datasource/remote/rest_common.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrlQuery>

#include "core/app_model.h"
#include "data/datasource/remote/api_cache_service.h"
#include "data/datasource/remote/api_handler.h"
#include "data/datasource/remote/http_traffic_recorder.h"
#include "data/services/connectivity_monitor.h"
#include "support/clock.h"
#include "support/input_limits.h"
#include "support/logging.h"
#include "support/tasks.h"
#include "toolkit/callback_awaitable.h"

#ifndef NORVO_API_HOST
#error "NORVO_API_HOST is a build setting (see CMakeLists.txt)"
#endif

namespace norvo {

const URLCommon URLCommon::URL_UPDATE_USER{"/authentication/update", RequestType::PUT, true};
const URLCommon URLCommon::URL_GET_USER{"/authentication/me", RequestType::GET, true};
const URLCommon URLCommon::URL_AUTH_REFRESH{"/authentication/refresh", RequestType::POST, false};
const URLCommon URLCommon::URL_GET_ONBOARDING_LANGUAGES{"/authentication/onboarding-languages", RequestType::GET,
                                                        true};
const URLCommon URLCommon::URL_GET_ONBOARDING_VOICE_PROMPTS{"/auth/voice-sample-prompts", RequestType::GET, true};
const URLCommon URLCommon::URL_ACCESS_SHARED_MEETING{"/meetings/shared-meeting", RequestType::POST, true};
const URLCommon URLCommon::URL_ACTIVATE_NOTIFICATIONS{"/notifications/activate", RequestType::POST, true};
const URLCommon URLCommon::URL_DEACTIVATE_NOTIFICATIONS{"/notifications/deactivate", RequestType::POST, true};

std::string toString(RequestType type) {
  switch (type) {
    case RequestType::GET: return "RequestType.GET";
    case RequestType::POST: return "RequestType.POST";
    case RequestType::PUT: return "RequestType.PUT";
  }
  return "RequestType.GET";
}

namespace {

struct Config {
  std::optional<std::string> host;
  std::shared_ptr<HttpTransport> transport;
  std::function<void()> sessionExpired;
  // Completions of calls waiting for the refresh in flight, and the
  // account that refresh is for.
  bool refreshing = false;
  std::string refreshingFor;
  std::vector<std::function<void(bool)>> refreshWaiters;
  // The refresh token the service last refused (its session expired).
  std::optional<std::string> refusedRefreshToken;
};
Config& config() {
  static Config c;
  return c;
}

QByteArray methodName(RequestType type) {
  switch (type) {
    case RequestType::GET: return "GET";
    case RequestType::POST: return "POST";
    case RequestType::PUT: return "PUT";
  }
  return "GET";
}

bool isOk(int status) { return status >= 200 && status <= 299; }

std::optional<AppToken> storedToken() {
  try {
    return AppModel::getAppToken();
  } catch (const std::exception& e) {
    logLine(std::string("[RestCommon] token unavailable: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace

void RestCommon::setApiHost(std::optional<std::string> host) { config().host = std::move(host); }
std::string RestCommon::apiHost() { return config().host.value_or(NORVO_API_HOST); }
void RestCommon::setTransport(std::shared_ptr<HttpTransport> transport) { config().transport = std::move(transport); }
void RestCommon::setSessionExpiredHandler(std::function<void()> handler) {
  config().sessionExpired = std::move(handler);
}

std::shared_ptr<HttpTransport> RestCommon::client() {
  auto inner = config().transport ? config().transport : QtHttpTransport::shared();
  return std::make_shared<HttpTrafficRecorder>(std::move(inner));
}

bool RestCommon::isLocalBackend() {
  const std::string host = apiHost();
  return host.rfind("localhost", 0) == 0 || host.rfind("127.", 0) == 0;
}

QUrl RestCommon::apiUri(const std::string& path, const std::optional<QueryItems>& query) {
  QUrl url(QString::fromStdString((isLocalBackend() ? "http://" : "https://") + apiHost() + path));
  if (query) {
    QUrlQuery q;
    for (const auto& [k, v] : *query) q.addQueryItem(QString::fromStdString(k), QString::fromStdString(v));
    url.setQuery(q);
  }
  return url;
}

HttpHeaders RestCommon::getHeaders(const URLCommon& endpoint) {
  HttpHeaders headers{{"accept", "application/json"}, {"Content-Type", "application/json"}};
  if (endpoint.needsToken) {
    auto token = storedToken();
    if (token && token->accessToken)
      headers.emplace_back("Authorization", "Bearer " + QByteArray::fromStdString(*token->accessToken));
  }
  return headers;
}

bool RestCommon::isTokenExpired() {
  auto token = storedToken();
  if (!token || !token->accessTokenExpiresAt) return true;
  // A text that names no zone is UTC; one with "Z" or an offset is read as
  // written.
  const QDateTime expiry = parseIso(*token->accessTokenExpiresAt, /*assumeUtc=*/true);
  if (!expiry.isValid()) return true;
  return appClock().nowUtc() > expiry;
}

QString RestCommon::decodeText(const QByteArray& body, const QByteArray& contentType) {
  static const QRegularExpression charsetRe(QStringLiteral("charset\\s*=\\s*\"?([^\";\\s]+)"),
                                            QRegularExpression::CaseInsensitiveOption);
  const QString type = QString::fromLatin1(contentType).toLower();
  const auto m = charsetRe.match(type);
  const QString charset = m.hasMatch() ? m.captured(1) : QString();
  const QString mediaType = type.section(';', 0, 0).trimmed();
  const bool json = mediaType == QLatin1String("application/json") || mediaType.endsWith(QLatin1String("+json"));
  QString text;
  if (charset == QLatin1String("utf-8") || charset == QLatin1String("utf8") || (charset.isEmpty() && json))
    text = QString::fromUtf8(body);
  else
    text = QString::fromLatin1(body);  // Latin-1, ASCII and anything unnamed
  return text;
}

Json RestCommon::decodeBody(const QByteArray& body, const QByteArray& contentType) {
  const std::string s = decodeText(body, contentType).toStdString();
  if (auto parsed = parseJson(s)) return *parsed;
  return Json(s);
}

QCoro::Task<bool> RestCommon::isInternetAvailable() {
  try {
    auto state = ConnectivityMonitor::sharedNetworkState();
    auto task = state->currentKinds();
    const auto kinds = co_await std::move(task);
    co_return kinds.empty() || kinds.front() != ConnectionKind::none;
  } catch (const std::exception& e) {
    logLine(std::string("[RestCommon] network state unavailable: ") + e.what());
    co_return true;
  }
}

QCoro::Task<bool> RestCommon::isInternetAvailableAlsoCheckResponse() {
  auto task = ConnectivityMonitor::checkOnline();
  co_return co_await std::move(task);
}

QCoro::Task<HttpResponse> RestCommon::_makeRequest(QByteArray body, HttpTransport& client, HttpHeaders headers,
                                                   RequestType method, QUrl uri) {
  HttpRequest req;
  req.method = methodName(method);
  req.url = std::move(uri);
  req.headers = std::move(headers);
  if (method != RequestType::GET) req.body = std::move(body);
  req.timeoutMs = kRequestTimeoutMs;
  // Only the API answers for the API: a redirect to another origin ends the
  // request before the body (a refresh token) or the token goes there.
  req.sameOriginRedirectsOnly = true;
  req.maxBodyBytes = input_limits::kServiceAnswerBytes;
  auto task = client.send(std::move(req));
  co_return co_await std::move(task);
}

QCoro::Task<RestCallback> RestCommon::request(URLCommon endpoint, std::optional<Json> requestDo) {
  // Nothing may escape: callers rely on always getting a RestCallback.
  try {
    auto task = _request(endpoint, std::move(requestDo));
    co_return co_await std::move(task);
  } catch (const std::exception& e) {
    logLine(std::string("[RestCommon] request failed: ") + e.what());
  } catch (...) {
    logLine("[RestCommon] request failed");
  }
  co_return RestCallback{false, Json(ApiCacheService::kNoCache), -1};
}

QCoro::Task<RestCallback> RestCommon::_request(URLCommon endpoint, std::optional<Json> requestDo) {
  // Whose answer this is: a logout or sign-in while it is on its way makes it
  // nobody's to use or to cache.
  const AccountScope askedFor = AccountScope::current();
  if (endpoint.needsToken && isTokenExpired()) {
    auto refresh = callRefreshAuthToken();
    co_await std::move(refresh);
  }
  const QUrl uri = apiUri(endpoint.path);
  const std::string key = uri.toString().toStdString();

  auto onlineCheck = isInternetAvailable();
  const bool online = co_await std::move(onlineCheck);
  if (!online) {
    if (endpoint.method == RequestType::GET) co_return ApiCacheService::readFromCache(key);
    co_return RestCallback{false, Json(ApiCacheService::kNoCache), -1};
  }

  if (!askedFor.sameAccount()) {
    // Signed out (or another account signed in) while the refresh or the
    // reachability check waited: the headers would carry the next account's
    // token, so the call does not go out at all.
    logLine(">>API " + toString(endpoint.method) + " " + key + " not sent: its account was signed out meanwhile");
    co_return RestCallback{false, Json(kFormerAccount), -1};
  }
  auto client = RestCommon::client();
  const HttpHeaders headers = getHeaders(endpoint);
  const QByteArray body =
      requestDo && endpoint.method != RequestType::GET ? QByteArray::fromStdString(requestDo->dump()) : QByteArray();

  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto send = _makeRequest(body, *client, headers, endpoint.method, uri);
    HttpResponse response = co_await std::move(send);
    if (response.error == HttpErrorKind::redirect) {
      // Trying again would be sent the same way; an answer from the cache
      // would hide that the API is not where it should be.
      logLine(">>API " + toString(endpoint.method) + " " + key + " refused :: " + response.errorText);
      co_return RestCallback{false, Json(kRedirectRefused), -1};
    }
    if (response.error == HttpErrorKind::tooLarge) {
      // The same answer would come again: no second attempt, and no older
      // answer from the cache in its place.
      logLine(">>API " + toString(endpoint.method) + " " + key + " refused :: " + response.errorText);
      co_return RestCallback{false, Json(response.errorText), -1};
    }
    if (!response.completed()) {
      logLine(">>API attempt " + std::to_string(attempt) + " failed :: " + key + " :: " + toString(response.error));
      // A refresh whose answer was lost may still have rotated the refresh
      // token on the server; sending the old one again would end the session.
      if (std::string_view(endpoint.path) == URLCommon::URL_AUTH_REFRESH.path) break;
      continue;
    }
    const int status = *response.status;
    if (!askedFor.sameAccount()) {
      logLine(">>API " + toString(endpoint.method) + " " + key + " :: " + std::to_string(status) +
              " dropped: its account was signed out meanwhile");
      co_return RestCallback{false, Json(kFormerAccount), -1};
    }
    Json data = decodeBody(response.body, response.header("Content-Type"));
    if (isOk(status) && endpoint.method == RequestType::GET) {
      logLine(">>>>>>>>>> ApiCacheService saveTocCache " + key);
      try {
        ApiCacheService::saveDataWithCache(key, response.body, askedFor);
      } catch (const std::exception& e) {
        logLine(">>>>>>>>>> ApiCacheService save failed " + key + ": " + e.what());
      }
    }
    logLine(">>API " + toString(endpoint.method) + " " + key + " :: " + std::to_string(status));
    co_return RestCallback{isOk(status), std::move(data), status};
  }
  if (endpoint.method == RequestType::GET) co_return ApiCacheService::readFromCache(key);
  co_return RestCallback{false, Json(ApiCacheService::kNoCache), -1};
}

QCoro::Task<> RestCommon::callRefreshAuthToken() {
  // A refresh in flight is shared only by calls of the account it is for. One
  // of an account signed out meanwhile stores nothing when it is answered,
  // so a call of the next account waits for it to end and then refreshes its
  // own token instead of going on with the one that needed refreshing.
  const std::string account = AccountScope::currentAccount();
  while (config().refreshing) {
    const bool shared = config().refreshingFor == account;
    CallbackAwaitable<bool>::Start start = [](std::function<void(bool)> done) {
      config().refreshWaiters.push_back(std::move(done));
    };
    CallbackAwaitable<bool> waiter(std::move(start));
    co_await waiter;
    if (shared) co_return;
  }
  auto& c = config();
  c.refreshing = true;
  c.refreshingFor = account;
  try {
    auto task = _refresh();
    co_await std::move(task);
  } catch (const std::exception& e) {
    logLine(std::string("[RestCommon] token refresh failed: ") + e.what());
  }
  auto waiters = std::move(config().refreshWaiters);
  config().refreshWaiters.clear();
  config().refreshing = false;
  for (auto& w : waiters) w(true);
}

QCoro::Task<> RestCommon::_refresh() {
  auto token = storedToken();
  if (!token || !token->refreshToken) co_return;
  const AccountScope askedFor = AccountScope::current();
  Json body = Json::object();
  body["refresh_token"] = *token->refreshToken;
  auto task = request(URLCommon::URL_AUTH_REFRESH, body);
  RestCallback answer = co_await std::move(task);
  if (!askedFor.sameAccount()) {
    // The account that asked was signed out meanwhile: its new token is
    // not stored over the next account's, nor does its refusal end the
    // next account's session.
    logLine("[RestCommon] refresh of a signed-out account dropped");
    co_return;
  }
  if (answer.isSuccess) {
    auto save = saveTokenData(answer);
    co_await std::move(save);
  } else if (answer.statusCode == 401) {
    // Something else may have refreshed (and rotated the token) while this
    // one was on its way: only a refusal of the newest stored token ends the
    // session.
    auto current = storedToken();
    if (current && current->refreshToken && *current->refreshToken != *token->refreshToken) {
      logLine("[RestCommon] refresh refused for an older token; a newer one is stored");
      co_return;
    }
    config().refusedRefreshToken = *token->refreshToken;
    if (config().sessionExpired)
      config().sessionExpired();
    else
      logLine("[RestCommon] session expired; no dialog installed");
  }
}

QCoro::Task<TokenRenewal> RestCommon::renewRefusedAccessToken(std::string refusedToken) {
  auto stored = storedToken();
  if (!stored || !stored->accessToken) co_return TokenRenewal::failed;
  // Refreshed since that token went out: the new one is the answer, and
  // nothing was renewed for this refusal.
  if (*stored->accessToken != refusedToken) co_return TokenRenewal::alreadyStored;
  const AccountScope askedFor = AccountScope::current();
  auto refresh = callRefreshAuthToken();
  co_await std::move(refresh);
  if (!askedFor.sameAccount()) co_return TokenRenewal::failed;
  stored = storedToken();
  if (stored && stored->accessToken && *stored->accessToken != refusedToken) co_return TokenRenewal::renewed;
  if (stored && stored->refreshToken && config().refusedRefreshToken == *stored->refreshToken)
    co_return TokenRenewal::refused;
  co_return TokenRenewal::failed;
}

QCoro::Task<RestCallback> RestCommon::uploadAudioPrompt(QString filePath, std::string expectedText) {
  logLine(">>API uploadAudioPrompt");
  const AccountScope askedFor = AccountScope::current();
  try {
    if (isTokenExpired()) {
      logLine(">>API Token expired");
      auto refresh = callRefreshAuthToken();
      co_await std::move(refresh);
    }
    // A sample recorded by an account signed out while its refresh waited
    // does not go out with the next account's token.
    if (!askedFor.sameAccount()) throw std::runtime_error("its account was signed out meanwhile");
    const QUrl uri = apiUri("/auth/verify-voice");
    logLine(">>API URL :: " + toString(RequestType::POST) + ":: " + uri.toString().toStdString());
    auto token = storedToken();
    if (!token || !token->accessToken) throw std::runtime_error("no access token");

    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + filePath.toStdString());
    const QByteArray audio = file.readAll();
    const int slash = filePath.lastIndexOf('/');
    const QString fileName = slash < 0 ? filePath : filePath.mid(slash + 1);

    const QByteArray boundary =
        "norvo-" + QByteArray::number(QRandomGenerator::system()->generate64(), 16) +
        QByteArray::number(QRandomGenerator::system()->generate64(), 16);
    QByteArray fileNameField = fileName.toUtf8();
    fileNameField.replace('"', "%22").replace('\r', "").replace('\n', "");
    QByteArray body;
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"expected_text\"\r\n\r\n";
    body += QByteArray::fromStdString(expectedText) + "\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"audio_file\"; filename=\"" + fileNameField + "\"\r\n";
    body += "Content-Type: audio/m4a\r\n";
    body += "Content-Length: " + QByteArray::number(audio.size()) + "\r\n\r\n";
    body += audio + "\r\n";
    body += "--" + boundary + "--\r\n";

    HttpRequest req;
    req.method = "POST";
    req.url = uri;
    req.headers = {{"Authorization", "Bearer " + QByteArray::fromStdString(*token->accessToken)},
                   {"Content-Type", "multipart/form-data; boundary=" + boundary}};
    req.body = std::move(body);
    req.timeoutMs = kUploadTimeoutMs;
    req.sameOriginRedirectsOnly = true;
    req.maxBodyBytes = input_limits::kServiceAnswerBytes;
    auto client = RestCommon::client();
    auto send = client->send(std::move(req));
    HttpResponse response = co_await std::move(send);
    if (!askedFor.sameAccount()) throw std::runtime_error("its account was signed out meanwhile");
    if (response.error == HttpErrorKind::redirect) throw std::runtime_error(response.errorText);
    if (!response.completed()) throw std::runtime_error(toString(response.error));
    auto parsed = parseJson(decodeText(response.body, response.header("Content-Type")).toStdString());
    if (!parsed) throw std::runtime_error("answer is not JSON");
    Json data = std::move(*parsed);
    logLine(">>API Code :: " + std::to_string(*response.status));
    co_return RestCallback{isOk(*response.status), std::move(data), *response.status};
  } catch (const std::exception& e) {
    logLine(std::string(">>API upload Exception :: ") + e.what());
  }
  co_return RestCallback{false, Json("Error uploading voice"), -1};
}

}  // namespace norvo
