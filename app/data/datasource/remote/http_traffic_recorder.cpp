#include "data/datasource/remote/http_traffic_recorder.h"

#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>

#include "core/account_scope.h"
#include "support/clock.h"
#include "support/json.h"

#ifndef NORVO_DEVELOPER_BUILD
#define NORVO_DEVELOPER_BUILD 0
#endif

namespace norvo {

namespace {

std::deque<HttpTrafficRecord>& store() {
  static std::deque<HttpTrafficRecord> records;
  return records;
}
std::optional<bool>& forcedAvailable() {
  static std::optional<bool> forced;
  return forced;
}

// Fields of the backend's requests and answers that never carry a secret.
// Anything not listed here (ids, codes, keys, signatures, tokens, passwords,
// whatever a new endpoint adds) is masked.
const QSet<QString>& shownFields() {
  static const QSet<QString> names = {
      "method", "success", "message", "detail", "status", "status_code", "error", "type", "kind",
      "email", "name", "first_name", "last_name", "timezone", "version", "platform", "language", "languages",
      "onboardingcompleted", "onboarding_completed", "token_type", "access_token_expires_at",
      "refresh_token_expires_at", "created_at", "updated_at", "page", "limit", "total", "count", "has_more",
      "meetings", "summary", "title", "start_time", "end_time", "meeting_type", "duration", "risks_count",
      "attendees", "prompts", "match_success"};
  return names;
}

const QSet<QByteArray>& shownHeaders() {
  static const QSet<QByteArray> names = {
      "accept", "accept-encoding", "accept-language", "accept-ranges", "age", "cache-control", "connection",
      "content-encoding", "content-language", "content-length", "content-type", "date", "etag", "expires",
      "keep-alive", "last-modified", "pragma", "retry-after", "server", "transfer-encoding", "user-agent", "vary"};
  return names;
}

const QSet<QString>& shownQueryNames() {
  static const QSet<QString> names = {"page", "limit", "offset", "per_page", "sort", "order", "type",
                                      "version", "platform", "locale", "lang", "format", "purpose", "step"};
  return names;
}

QString redacted() { return QString::fromLatin1(HttpTrafficRecorder::kRedacted); }

// Objects and lists are opened whatever their name; a plain value keeps its
// text only under a shown name, and even then without the credentials a
// message may quote. Flags and nulls cannot carry a secret.
void redactJson(Json& j, bool shown) {
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) redactJson(value, HttpTrafficRecorder::isShownField(key));
  } else if (j.is_array()) {
    for (auto& e : j) redactJson(e, shown);
  } else if (!shown && !j.is_boolean() && !j.is_null()) {
    j = HttpTrafficRecorder::kRedacted;
  } else if (j.is_string()) {
    j = HttpTrafficRecorder::redactText(j.get<std::string>());
  }
}

// The words of the API's own paths: any other segment longer than a short
// id may be a token, a signature or a secret link's key.
const QSet<QString>& apiPathWords() {
  static const QSet<QString> words = {
      "api", "audio", "auth", "authentication", "signed-url", "verify-voice", "voice-sample-prompts", "google",
      "microsoft", "oauth-callback", "onboarding-languages", "refresh", "update", "meetings", "ongoing",
      "shared-meeting", "upcoming", "notifications", "activate", "deactivate", "forgot-password", "login",
      "register", "resend-otp", "reset-password", "verify-forgot-password-otp", "verify-otp", "generate_204"};
  return words;
}

QByteArray headerValue(const HttpHeaders& headers, const QByteArray& name) {
  for (const auto& [k, v] : headers)
    if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
  return {};
}
}  // namespace

HttpTrafficRecorder::HttpTrafficRecorder(std::shared_ptr<HttpTransport> inner) : inner_(std::move(inner)) {}

bool HttpTrafficRecorder::developerBuild() { return NORVO_DEVELOPER_BUILD != 0; }

bool HttpTrafficRecorder::inspectorAvailableIn(bool developerBuild, AppEnvKind) {
  // Not the environment: a customer's or a staging build is still a build
  // that users get.
  return developerBuild;
}

bool HttpTrafficRecorder::inspectorAvailable() {
  if (forcedAvailable()) return *forcedAvailable();
  return inspectorAvailableIn(developerBuild(), resolveAppEnv());
}

void HttpTrafficRecorder::setInspectorAvailableForTesting(std::optional<bool> available) {
  forcedAvailable() = available;
}

std::vector<HttpTrafficRecord> HttpTrafficRecorder::records() { return {store().begin(), store().end()}; }
void HttpTrafficRecorder::clear() { store().clear(); }

bool HttpTrafficRecorder::isShownField(const std::string& name) {
  return shownFields().contains(QString::fromStdString(name).toLower());
}

bool HttpTrafficRecorder::isShownHeader(const QByteArray& name) { return shownHeaders().contains(name.toLower()); }

bool HttpTrafficRecorder::isShownQueryName(const QString& name) { return shownQueryNames().contains(name.toLower()); }

bool HttpTrafficRecorder::looksLikeToken(const QString& segment) {
  if (segment.size() >= 32) return true;
  if (segment.size() < 16) return false;
  bool digit = false, letter = false;
  for (QChar c : segment) {
    digit = digit || c.isDigit();
    letter = letter || c.isLetter();
  }
  return digit && letter;
}

bool HttpTrafficRecorder::isOpaquePathSegment(const QString& segment) {
  if (segment.size() <= kMaxShownPathSegment) return false;
  return !apiPathWords().contains(segment.toLower());
}

std::string HttpTrafficRecorder::redactText(const std::string& text) {
  // The value after an authorisation scheme, a JSON web token, and any long
  // run of token characters.
  static const QRegularExpression scheme(QStringLiteral("(?i)\\b(bearer|basic)(\\s+)[^\\s\"',;]+"));
  static const QRegularExpression jwt(QStringLiteral("eyJ[A-Za-z0-9_\\-]*(\\.[A-Za-z0-9_\\-]*)*"));
  static const QRegularExpression opaque(QStringLiteral("[A-Za-z0-9_\\-+/=.~]{32,}"));
  QString out = QString::fromStdString(text);
  out.replace(scheme, QStringLiteral("\\1\\2") + redacted());
  out.replace(jwt, redacted());
  out.replace(opaque, redacted());
  return out.toStdString();
}

HttpHeaders HttpTrafficRecorder::redactHeaders(const HttpHeaders& headers) {
  HttpHeaders out;
  for (const auto& [k, v] : headers) out.emplace_back(k, isShownHeader(k) ? v : QByteArray(kRedacted));
  return out;
}

std::string HttpTrafficRecorder::redactUrl(const QUrl& url) {
  QUrl copy(url);
  copy.setUserInfo({});
  if (copy.hasFragment()) copy.setFragment(redacted());
  QStringList segments = copy.path(QUrl::FullyDecoded).split(QLatin1Char('/'));
  for (QString& segment : segments)
    if (isOpaquePathSegment(segment)) segment = redacted();
  copy.setPath(segments.join(QLatin1Char('/')), QUrl::DecodedMode);
  const QUrlQuery query(copy);
  if (!query.isEmpty()) {
    QUrlQuery cleaned;
    for (const auto& [k, v] : query.queryItems(QUrl::FullyDecoded)) {
      const bool nameShown = !looksLikeToken(k);
      cleaned.addQueryItem(nameShown ? k : redacted(), nameShown && isShownQueryName(k) ? v : redacted());
    }
    copy.setQuery(cleaned);
  }
  return copy.toString().toStdString();
}

std::string HttpTrafficRecorder::redactBody(const QByteArray& body, const QByteArray& contentType) {
  if (body.isEmpty()) return {};
  if (contentType.toLower().startsWith("multipart/"))
    return "[multipart body, " + std::to_string(body.size()) + " bytes]";
  if (auto json = parseJson(body.toStdString())) {
    redactJson(*json, false);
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

  // A call answered after a logout or sign-in belongs to the account that
  // made it: the inspector, emptied by that logout, does not take it up.
  const AccountScope askedFor = AccountScope::current();
  auto task = inner_->send(std::move(request));
  HttpResponse response = co_await std::move(task);
  if (!askedFor.isCurrent()) co_return response;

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
