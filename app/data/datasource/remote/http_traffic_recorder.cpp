#include "data/datasource/remote/http_traffic_recorder.h"

#include <QUrlQuery>

#include "core/app_env.h"
#include "support/clock.h"
#include "support/json.h"

namespace norvo {

namespace {
constexpr const char* kRedacted = "[redacted]";

std::deque<HttpTrafficRecord>& store() {
  static std::deque<HttpTrafficRecord> records;
  return records;
}
std::optional<bool>& forcedAvailable() {
  static std::optional<bool> forced;
  return forced;
}

void redactJson(Json& j) {
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) {
      if (HttpTrafficRecorder::isSensitiveName(key))
        value = kRedacted;
      else
        redactJson(value);
    }
  } else if (j.is_array()) {
    for (auto& e : j) redactJson(e);
  }
}

QByteArray headerValue(const HttpHeaders& headers, const QByteArray& name) {
  for (const auto& [k, v] : headers)
    if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
  return {};
}
}  // namespace

HttpTrafficRecorder::HttpTrafficRecorder(std::shared_ptr<HttpTransport> inner) : inner_(std::move(inner)) {}

bool HttpTrafficRecorder::inspectorAvailable() {
  if (forcedAvailable()) return *forcedAvailable();
  return resolveAppEnv() != AppEnvKind::prod;
}

void HttpTrafficRecorder::setInspectorAvailableForTesting(std::optional<bool> available) {
  forcedAvailable() = available;
}

std::vector<HttpTrafficRecord> HttpTrafficRecorder::records() { return {store().begin(), store().end()}; }
void HttpTrafficRecorder::clear() { store().clear(); }

bool HttpTrafficRecorder::isSensitiveName(const std::string& name) {
  const QString n = QString::fromStdString(name).toLower();
  for (const char* fragment : {"token", "password", "secret", "authorization", "cookie"})
    if (n.contains(QLatin1String(fragment))) return true;
  return n == QLatin1String("otp") || n == QLatin1String("code");
}

HttpHeaders HttpTrafficRecorder::redactHeaders(const HttpHeaders& headers) {
  HttpHeaders out;
  for (const auto& [k, v] : headers)
    out.emplace_back(k, isSensitiveName(k.toStdString()) ? QByteArray(kRedacted) : v);
  return out;
}

std::string HttpTrafficRecorder::redactUrl(const QUrl& url) {
  QUrl copy(url);
  copy.setUserInfo({});
  QUrlQuery query(copy);
  QUrlQuery cleaned;
  for (const auto& [k, v] : query.queryItems(QUrl::FullyEncoded))
    cleaned.addQueryItem(k, isSensitiveName(k.toStdString()) ? QString::fromLatin1(kRedacted) : v);
  if (!query.isEmpty()) copy.setQuery(cleaned);
  return copy.toString().toStdString();
}

std::string HttpTrafficRecorder::redactBody(const QByteArray& body, const QByteArray& contentType) {
  if (body.isEmpty()) return {};
  if (contentType.toLower().startsWith("multipart/"))
    return "[multipart body, " + std::to_string(body.size()) + " bytes]";
  if (auto json = parseJson(body.toStdString())) {
    redactJson(*json);
    std::string text = json->dump();
    if (text.size() > static_cast<size_t>(kMaxBodyChars)) text.resize(kMaxBodyChars);
    return text;
  }
  // A body we cannot inspect field by field might carry a credential: keep
  // only its size.
  return "[" + std::to_string(body.size()) + " bytes]";
}

QCoro::Task<HttpResponse> HttpTrafficRecorder::send(HttpRequest request) {
  if (!inspectorAvailable()) {
    auto task = inner_->send(std::move(request));
    co_return co_await std::move(task);
  }
  HttpTrafficRecord record;
  record.method = request.method.toStdString();
  record.url = redactUrl(request.url);
  record.requestHeaders = redactHeaders(request.headers);
  record.requestBody = redactBody(request.body, headerValue(request.headers, "Content-Type"));
  record.startedAtMs = appClock().nowMs();
  const int64_t started = appClock().monotonicMs();

  auto task = inner_->send(std::move(request));
  HttpResponse response = co_await std::move(task);

  record.durationMs = appClock().monotonicMs() - started;
  record.status = response.status;
  record.responseHeaders = redactHeaders(response.headers);
  record.responseBody = redactBody(response.body, response.header("Content-Type"));
  record.error = response.error == HttpErrorKind::none ? std::string() : toString(response.error);
  store().push_back(std::move(record));
  while (store().size() > kMaxRecords) store().pop_front();
  co_return response;
}

}  // namespace norvo
