/*
 * Supplies the stages the HTTP client runs in a chain; each stage returns StageOutcome::next() to
 * pass control on, or resolved(...) to end the chain with a response. AuthInterceptor puts the
 * stored bearer token and JSON headers on every request. On a 401 it refreshes at most once and
 * repeats the call through the client. CacheInterceptor answers GET requests from the on-disk
 * cache when the connectivity monitor reports no connection, and it stores successful GET bodies.
 * AnalyticsInterceptor reports every error except a cancel. The access token is read from AppModel
 * on each use, so a token refreshed by one call is seen by the others.
 */
#include "network_core/interceptors.h"

#include <QFile>

#include "core/analytics/app_analytics.h"
#include "core/app_model.h"
#include "data/datasource/remote/app_cache_manager.h"
#include "data/datasource/remote/rest_common.h"
#include "data/services/connectivity_monitor.h"
#include "support/logging.h"
#include "support/tasks.h"

namespace norvo {

namespace {
// Returns the token only when one is stored and non-empty. An exception from the token store is
// logged and becomes nullopt, so callers never see it thrown.
std::optional<std::string> storedAccessToken() {
  try {
    auto token = AppModel::getAppToken();
    if (token && token->accessToken && !token->accessToken->empty()) return token->accessToken;
  } catch (const std::exception& e) {
    logLine(std::string("[AuthInterceptor] token unavailable: ") + e.what());
  }
  return std::nullopt;
}
}  // namespace

AuthInterceptor::AuthInterceptor(std::weak_ptr<HttpClient> client) : client_(std::move(client)) {}

QCoro::Task<StageOutcome> AuthInterceptor::onRequest(RequestOptions& options) {
  // With no stored token the request goes out without any Authorization header, rather than with
  // an empty bearer value.
  if (auto token = storedAccessToken()) options.setHeader("Authorization", "Bearer " + QByteArray::fromStdString(*token));
  options.setHeader("accept", "application/json");
  options.setHeader("Content-Type", "application/json");
  co_return StageOutcome::next();
}

// Awaits the shared refresh call, then reads the store again, so the result is whatever token the
// refresh left there, or nullopt if there is none.
QCoro::Task<std::optional<std::string>> AuthInterceptor::_refreshToken() {
  auto refresh = RestCommon::callRefreshAuthToken();
  co_await std::move(refresh);
  co_return storedAccessToken();
}

QCoro::Task<StageOutcome> AuthInterceptor::onError(ClientError& error) {
  // Only HTTP 401 answers are handled here; transport errors and other statuses pass to the next
  // stage untouched.
  if (!error.response || error.response->statusCode != 401) co_return StageOutcome::next();
  // Works on a copy, so the header and mark set below never change the options held by the
  // original error.
  RequestOptions repeat = error.requestOptions;
  if (repeat.extra.count(kRetriedMark)) co_return StageOutcome::next();
  // Signed out (or another account signed in) while this call was on the
  // wire or its refresh waited: it is never repeated with the next
  // account's token.
  auto formerAccount = [&repeat] { return repeat.askedFor && !repeat.askedFor->sameAccount(); };
  if (formerAccount()) co_return StageOutcome::next();
  try {
    // When another call refreshed while this one was on the wire, the stored
    // token is already newer than the one sent: repeat with it instead of
    // spending the new refresh token on a second refresh.
    const QByteArray sent = repeat.header("Authorization");
    std::optional<std::string> token = storedAccessToken();
    // Example: the request was sent as "Bearer A" and the store now holds B, so alreadyNewer is
    // true and B is reused without a refresh. If the store still holds A, a refresh runs. If the
    // store holds no token, a refresh is tried.
    const bool alreadyNewer = token && sent != "Bearer " + QByteArray::fromStdString(*token);
    if (!alreadyNewer) {
      auto refresh = _refreshToken();
      token = co_await std::move(refresh);
    }
    // The account is checked again because the refresh above is awaited, and a sign-out can happen
    // meanwhile. Having no token after the refresh also ends the attempt.
    if (!token || formerAccount()) co_return StageOutcome::next();
    // Only a weak reference is held, so the client may already be gone; in that case the 401 is
    // handed on.
    auto client = client_.lock();
    if (!client) co_return StageOutcome::next();
    repeat.setHeader("Authorization", "Bearer " + QByteArray::fromStdString(*token));
    // With the mark set, a second 401 on this repeat is passed on by the check above, so each
    // request gets at most one refresh-and-repeat.
    repeat.extra[kRetriedMark] = true;
    // The repeat's answer ends this error's chain as a resolved response. An exception from the
    // fetch falls to the catch below.
    auto fetch = client->fetch(repeat);
    ApiResponse answer = co_await std::move(fetch);
    co_return StageOutcome::resolved(std::move(answer));
  } catch (...) {
    // A failed refresh or repeat hands the first error on.
  }
  co_return StageOutcome::next();
}

// The cache key is the request's URI as text. Reading in onRequest and writing in onResponse both
// use this key, so the two always agree.
std::string CacheInterceptor::_getCacheKey(const RequestOptions& options) {
  return options.uri().toString().toStdString();
}

QCoro::Task<StageOutcome> CacheInterceptor::onRequest(RequestOptions& options) {
  // Only GET requests are ever answered from the cache.
  if (options.method != "GET") co_return StageOutcome::next();
  std::vector<ConnectionKind> kinds;
  try {
    auto task = ConnectivityMonitor::sharedNetworkState()->currentKinds();
    kinds = co_await std::move(task);
  } catch (const std::exception& e) {
    logLine(lcCache(), LogLevel::info,
            std::string("[CacheInterceptor] network state unavailable: ") + e.what());
    co_return StageOutcome::next();
  }
  // The cache is used only when the reported kinds include none. An empty list of kinds also
  // counts as online and goes to the network.
  if (std::find(kinds.begin(), kinds.end(), ConnectionKind::none) == kinds.end()) co_return StageOutcome::next();

  const std::string key = _getCacheKey(options);
  auto file = AppCacheManager::instance().getFileFromCache(key);
  if (!file) {
    logDebug(lcCache(), "[CacheInterceptor] No cache found for: " + key);
    co_return StageOutcome::next();
  }
  logDebug(lcCache(), "[CacheInterceptor] Serving from cache: " + key);
  QFile f(*file);
  std::optional<Json> json;
  // A file that cannot be opened and a body that does not parse both leave json empty, and the
  // request then goes to the network.
  if (f.open(QIODevice::ReadOnly)) json = parseJson(QString::fromUtf8(f.readAll()).toStdString());
  if (!json) {
    logLine(lcCache(), LogLevel::info,
            "[CacheInterceptor] Error decoding cache for " + key + ": not valid JSON");
    co_return StageOutcome::next();
  }
  ApiResponse response;
  // The cached body is given status 200 and the options of the current request.
  response.statusCode = 200;
  response.data = std::move(*json);
  response.requestOptions = options;
  co_return StageOutcome::resolved(std::move(response));
}

QCoro::Task<StageOutcome> CacheInterceptor::onResponse(ApiResponse& response) {
  const RequestOptions& options = response.requestOptions;
  // Only 2xx GET responses are saved; for example, 204 is saved and 304 is not.
  if (options.method != "GET" || response.statusCode < 200 || response.statusCode > 299)
    co_return StageOutcome::next();
  const std::string key = _getCacheKey(options);
  logDebug(lcCache(), "[CacheInterceptor] Saving to cache: " + key);
  try {
    // askedFor is stored along with the body. A failure to save is only logged and does not fail
    // the response.
    AppCacheManager::instance().putJson(key, response.data, options.askedFor);
  } catch (const std::exception& e) {
    logLine(lcCache(), LogLevel::info,
            "[CacheInterceptor] Error saving to cache for " + key + ": " + e.what());
  }
  co_return StageOutcome::next();
}

QCoro::Task<StageOutcome> AnalyticsInterceptor::onError(ClientError& error) {
  // Cancelled requests are never reported.
  if (error.kind == ClientErrorKind::cancel) co_return StageOutcome::next();
  AnalyticsParameters params;
  std::string path = error.requestOptions.path;
  params["endpoint"] = path;
  params["http_method"] = error.requestOptions.method;
  if (error.response) params["status_code"] = static_cast<int64_t>(error.response->statusCode);
  // When the error has no message, the name of its kind is used. The cut to 100 characters counts
  // UTF-16 units, not bytes, so a multi-byte UTF-8 character is never split.
  std::string message = error.message.empty() ? toString(error.kind) : error.message;
  if (message.size() > 100) message = QString::fromStdString(message).left(100).toStdString();
  params["error_message"] = message;
  params["platform"] = std::string("unknown");
  // The report runs detached, so the error chain goes on without waiting for it.
  startDetached(AppAnalytics::logEvent(std::move(params)), "analytics");
  co_return StageOutcome::next();
}

}  // namespace norvo
