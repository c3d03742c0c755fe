#include "network_core/http_client.h"

#include <QUrlQuery>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <memory>
#include <qcoro/qcorofuture.h>

#include "support/input_limits.h"

namespace norvo {

QUrl RequestOptions::uri() const {
  std::string p = path;
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  QUrl url(QString::fromStdString(baseUrl + p));
  if (!queryParameters.empty()) {
    QUrlQuery q;
    for (const auto& [k, v] : queryParameters) q.addQueryItem(QString::fromStdString(k), QString::fromStdString(v));
    url.setQuery(q);
  }
  return url;
}

void RequestOptions::setHeader(const QByteArray& name, const QByteArray& value) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; }),
                headers.end());
  headers.emplace_back(name, value);
}

QByteArray RequestOptions::header(const QByteArray& name) const {
  for (const auto& [k, v] : headers)
    if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
  return {};
}

std::string toString(ClientErrorKind kind) {
  switch (kind) {
    case ClientErrorKind::connectionTimeout: return "connectionTimeout";
    case ClientErrorKind::sendTimeout: return "sendTimeout";
    case ClientErrorKind::receiveTimeout: return "receiveTimeout";
    case ClientErrorKind::badCertificate: return "badCertificate";
    case ClientErrorKind::badResponse: return "badResponse";
    case ClientErrorKind::cancel: return "cancel";
    case ClientErrorKind::connectionError: return "connectionError";
    case ClientErrorKind::unknown: return "unknown";
  }
  return "unknown";
}

QCoro::Task<StageOutcome> Interceptor::onRequest(RequestOptions&) { co_return StageOutcome::next(); }
QCoro::Task<StageOutcome> Interceptor::onResponse(ApiResponse&) { co_return StageOutcome::next(); }
QCoro::Task<StageOutcome> Interceptor::onError(ClientError&) { co_return StageOutcome::next(); }

HttpClient::HttpClient(std::shared_ptr<HttpTransport> transport) : transport_(std::move(transport)) {}

RequestOptions HttpClient::compose(std::string method, std::string path) const {
  RequestOptions o;
  o.method = std::move(method);
  o.path = std::move(path);
  o.baseUrl = options.baseUrl;
  o.connectTimeoutMs = options.connectTimeoutMs;
  o.receiveTimeoutMs = options.receiveTimeoutMs;
  o.setHeader("Content-Type", QByteArray::fromStdString(options.contentType));
  return o;
}

namespace {
Json decodeAnswer(const QByteArray& body) {
  if (body.isEmpty()) return Json(nullptr);
  if (auto json = parseJson(std::string_view(body.constData(), size_t(body.size())))) return std::move(*json);
  return Json(QString::fromUtf8(body).toStdString());
}

// An answer at least this large is decoded on a worker thread. Decoding is
// linear in the answer's size, and on the event loop a few megabytes (a
// meetings list whose titles are megabytes long) would hold up every window
// and the web app's page for as long.
constexpr qsizetype kDecodeAsideBytes = 256 * 1024;

QCoro::Task<Json> decodeAnswerAside(QByteArray body) {
  if (body.size() < kDecodeAsideBytes) co_return decodeAnswer(body);
  auto decoded = QtConcurrent::run([body = std::move(body)] { return std::make_shared<Json>(decodeAnswer(body)); });
  std::shared_ptr<Json> json = co_await std::move(decoded);
  co_return std::move(*json);
}

// An answer of an account that has been signed out since it was asked for is
// nobody's to see now.
void throwIfNoLongerSignedIn(const RequestOptions& options) {
  if (!options.askedFor || options.askedFor->sameAccount()) return;
  throw ClientError(ClientErrorKind::cancel, options, std::nullopt,
                    "the answer belongs to an account that is no longer signed in");
}
}  // namespace

QCoro::Task<ApiResponse> HttpClient::send(RequestOptions& options) {
  HttpRequest req;
  req.method = QByteArray::fromStdString(options.method);
  req.url = options.uri();
  req.headers = options.headers;
  if (options.data) req.body = QByteArray::fromStdString(options.data->dump());
  // One deadline for the whole exchange: the longer of the two time-outs.
  req.timeoutMs = std::max(options.connectTimeoutMs, options.receiveTimeoutMs);
  if (req.timeoutMs <= 0) req.timeoutMs = 30'000;
  req.cancellation = options.cancellation;
  // Whatever answers a redirect elsewhere is not the API: neither the body
  // nor the token goes there, and its answer is not taken.
  req.sameOriginRedirectsOnly = true;
  req.maxBodyBytes = input_limits::kServiceAnswerBytes;
  auto task = transport_->send(std::move(req));
  HttpResponse answer = co_await std::move(task);
  switch (answer.error) {
    case HttpErrorKind::none: break;
    case HttpErrorKind::timeout:
      throw ClientError(ClientErrorKind::receiveTimeout, options, std::nullopt, answer.errorText);
    case HttpErrorKind::cancelled: throw ClientError(ClientErrorKind::cancel, options, std::nullopt, answer.errorText);
    case HttpErrorKind::network:
      throw ClientError(ClientErrorKind::connectionError, options, std::nullopt, answer.errorText);
    case HttpErrorKind::redirect:
    case HttpErrorKind::tooLarge: throw ClientError(ClientErrorKind::unknown, options, std::nullopt, answer.errorText);
  }
  throwIfNoLongerSignedIn(options);
  ApiResponse response;
  response.statusCode = answer.status.value_or(0);
  response.headers = std::move(answer.headers);
  auto decoding = decodeAnswerAside(std::move(answer.body));
  response.data = co_await std::move(decoding);
  // A logout or account switch may have come while the answer was decoded.
  throwIfNoLongerSignedIn(options);
  response.requestOptions = options;
  if (response.statusCode < 200 || response.statusCode > 299) {
    const std::string message = "status " + std::to_string(response.statusCode);
    throw ClientError(ClientErrorKind::badResponse, options, std::move(response), message);
  }
  co_return response;
}

QCoro::Task<ApiResponse> HttpClient::fetch(RequestOptions options) {
  // A copy: a stage added meanwhile does not join a passage under way.
  const auto stages = interceptors;
  if (!options.askedFor) options.askedFor = AccountScope::current();
  std::optional<ApiResponse> early;
  std::optional<ClientError> error;

  for (const auto& stage : stages) {
    auto task = stage->onRequest(options);
    StageOutcome out = co_await std::move(task);
    if (out.resolve) {
      early = std::move(out.resolve);
      break;
    }
    if (out.reject) {
      error = std::move(out.reject);
      break;
    }
  }
  if (early) co_return std::move(*early);

  std::optional<ApiResponse> response;
  if (!error) {
    try {
      auto task = send(options);
      response = co_await std::move(task);
    } catch (const ClientError& e) {
      error = e;
    }
  }

  if (response) {
    for (const auto& stage : stages) {
      auto task = stage->onResponse(*response);
      StageOutcome out = co_await std::move(task);
      if (out.resolve) co_return std::move(*out.resolve);
      if (out.reject) {
        error = std::move(out.reject);
        response.reset();
        break;
      }
    }
    if (response) co_return std::move(*response);
  }

  for (const auto& stage : stages) {
    auto task = stage->onError(*error);
    StageOutcome out = co_await std::move(task);
    if (out.resolve) co_return std::move(*out.resolve);
    if (out.reject) error = std::move(out.reject);
  }
  throw *error;
}

}  // namespace norvo
