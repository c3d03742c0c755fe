#include "network_core/http_transport.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <zlib.h>

#include "support/clock.h"

#include <QVariant>

namespace norvo {

void HttpCancellation::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  auto listeners = std::move(listeners_);
  for (auto& l : listeners) l();
}

QByteArray HttpResponse::header(const QByteArray& name) const {
  for (const auto& [k, v] : headers)
    if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
  return {};
}

std::string toString(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::none: return "none";
    case HttpErrorKind::timeout: return "timeout";
    case HttpErrorKind::cancelled: return "cancelled";
    case HttpErrorKind::network: return "network";
    case HttpErrorKind::redirect: return "redirect";
    case HttpErrorKind::tooLarge: return "tooLarge";
  }
  return "network";
}

QtHttpTransport::QtHttpTransport(Clock* clock)
    : clock_(clock), nam_(std::make_unique<QNetworkAccessManager>()), alive_(std::make_shared<bool>(true)) {
  // Redirects are followed by hand in `send`: Qt's own policy follows other
  // hosts and carries every raw header (the bearer token) along.
  nam_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

QtHttpTransport::~QtHttpTransport() {
  *alive_ = false;
  // Abort what is still in flight: each waiting request ends as cancelled.
  const auto replies = nam_->findChildren<QNetworkReply*>();
  for (QNetworkReply* r : replies) {
    r->setProperty("norvoCancelled", true);
    r->abort();
  }
}

namespace {
std::shared_ptr<HttpTransport>& sharedSlot() {
  static auto* transport = new std::shared_ptr<HttpTransport>();
  return *transport;
}
}  // namespace

std::shared_ptr<HttpTransport> QtHttpTransport::shared() {
  auto& transport = sharedSlot();
  if (!transport) transport = std::make_shared<QtHttpTransport>();
  return transport;
}

void QtHttpTransport::endShared() {
  auto gone = std::move(sharedSlot());
  gone.reset();
}

namespace {
int defaultPort(const QUrl& url) { return url.scheme().compare("https", Qt::CaseInsensitive) == 0 ? 443 : 80; }
}  // namespace

bool sameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
         a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(defaultPort(a)) == b.port(defaultPort(b));
}

std::string originOf(const QUrl& url) {
  QString text = url.scheme().toLower() + QStringLiteral("://") + url.host(QUrl::FullyEncoded).toLower();
  if (url.port() >= 0) text += QLatin1Char(':') + QString::number(url.port());
  return text.toStdString();
}

namespace {

constexpr int kMaxRedirects = 10;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that prove who the caller is: they go to the origin they were
// meant for and nowhere else.
bool isCredentialHeader(const QByteArray& name) {
  return name.compare("authorization", Qt::CaseInsensitive) == 0 ||
         name.compare("cookie", Qt::CaseInsensitive) == 0 ||
         name.compare("proxy-authorization", Qt::CaseInsensitive) == 0;
}

// Whether `err` is what the network layer reports for an answer with this
// status (401, 404, 500...): the answer itself, not a failure to receive it.
bool isStatusError(QNetworkReply::NetworkError err, int status) {
  if (status < 400) return false;
  const int code = static_cast<int>(err);
  return (code >= QNetworkReply::ContentAccessDenied && code <= QNetworkReply::UnknownContentError) ||
         err == QNetworkReply::ProtocolInvalidOperationError ||
         err == QNetworkReply::ProxyAuthenticationRequiredError ||
         (code >= QNetworkReply::InternalServerError && code <= QNetworkReply::UnknownServerError);
}

bool hasNoBody(const QByteArray& method, int status) {
  return method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200);
}

// Why an answer whose headers arrived is not whole: a connection reset or
// closed early, a body that could not be decompressed, or fewer bytes than
// its Content-Length announced. Such an answer is a failure of the request,
// never a short success.
std::optional<std::string> cutShort(const QNetworkReply& reply, QNetworkReply::NetworkError err, int status,
                                    const QByteArray& method, qsizetype received) {
  if (err != QNetworkReply::NoError && !isStatusError(err, status))
    return "the answer was cut short: " + reply.errorString().toStdString();
  if (hasNoBody(method, status)) return std::nullopt;
  // The body is still as it came over the wire (compressed or not; see
  // `decodeContent`), so it is held against its announced length either way.
  bool ok = false;
  const qint64 announced = reply.rawHeader("Content-Length").trimmed().toLongLong(&ok);
  if (ok && announced >= 0 && received < announced)
    return "the answer was cut short: " + std::to_string(received) + " of " + std::to_string(announced) +
           " announced bytes";
  return std::nullopt;
}

// Inflates one gzip or deflate body into `out`. It is whole only when its
// stream ends: zlib reports the end only after the deflate end-of-stream
// marker and, for gzip, a trailer whose CRC-32 and length match what was
// inflated (for zlib-wrapped deflate, its Adler-32). Anything else (bytes
// that stop short of the end, a damaged stream, bytes after its end) is the
// reason given back; past `limit` output bytes `tooLarge` is set instead.
std::optional<std::string> inflateWhole(const QByteArray& in, bool gzip, int64_t limit, QByteArray& out,
                                        bool& tooLarge) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(in.constData());
  // "deflate" is meant as a zlib stream, but some servers send the bare
  // deflate data: a zlib header (method 8, a check that divides by 31) tells.
  const bool zlibHeader =
      in.size() >= 2 && (bytes[0] & 0x0f) == 8 && ((unsigned(bytes[0]) << 8) | bytes[1]) % 31 == 0;
  const int windowBits = gzip ? 16 + MAX_WBITS : (zlibHeader ? MAX_WBITS : -MAX_WBITS);
  z_stream zs{};
  if (inflateInit2(&zs, windowBits) != Z_OK) return std::string("cannot start decompressing");
  zs.next_in = const_cast<Bytef*>(bytes);
  zs.avail_in = static_cast<uInt>(in.size());
  constexpr qsizetype kStep = 64 * 1024;
  std::optional<std::string> failure;
  for (;;) {
    const qsizetype before = out.size();
    out.resize(before + kStep);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    zs.avail_out = static_cast<uInt>(kStep);
    const int ret = inflate(&zs, Z_NO_FLUSH);
    out.resize(before + kStep - qsizetype(zs.avail_out));
    if (limit >= 0 && out.size() > limit) {
      tooLarge = true;
      break;
    }
    if (ret == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // gzip allows several members one after the other; after the end of
      // any other stream nothing may follow.
      if (gzip && inflateReset(&zs) == Z_OK) continue;
      failure = "bytes follow the end of its compressed stream";
      break;
    }
    if (ret == Z_OK) continue;
    if (ret == Z_BUF_ERROR && zs.avail_in == 0) {
      failure = std::string("its ") + (gzip ? "gzip" : "deflate") + " stream stops before its end";
      break;
    }
    failure = std::string("it cannot be decompressed (") + (zs.msg ? zs.msg : "damaged stream") + ")";
    break;
  }
  inflateEnd(&zs);
  return failure;
}

}  // namespace

std::optional<std::string> QtHttpTransport::decodeContent(HttpResponse& response, const QByteArray& method,
                                                          int64_t maxBodyBytes) {
  const QByteArray header = response.header("Content-Encoding");
  if (header.trimmed().isEmpty() || hasNoBody(method, response.status.value_or(0))) return std::nullopt;
  // Codings are listed in the order they were applied: undone from the last.
  QList<QByteArray> codings = header.toLower().split(',');
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    const QByteArray coding = it->trimmed();
    if (coding.isEmpty() || coding == "identity") continue;
    const bool gzip = coding == "gzip" || coding == "x-gzip";
    if (!gzip && coding != "deflate") return "the answer's Content-Encoding \"" + coding.toStdString() + "\" is not one it asked for";
    QByteArray inflated;
    bool tooLarge = false;
    if (auto failure = inflateWhole(response.body, gzip, maxBodyBytes, inflated, tooLarge))
      return "the answer was cut short: " + *failure;
    if (tooLarge) {
      response.error = HttpErrorKind::tooLarge;
      return "the answer is larger than " + std::to_string(maxBodyBytes) + " bytes";
    }
    response.body = std::move(inflated);
  }
  // The headers now describe the body as it is handed on.
  std::erase_if(response.headers, [](const auto& h) {
    return h.first.compare("content-encoding", Qt::CaseInsensitive) == 0 ||
           h.first.compare("content-length", Qt::CaseInsensitive) == 0;
  });
  return std::nullopt;
}

std::optional<std::string> QtHttpTransport::followRedirect(HttpRequest& request, int status,
                                                            const QByteArray& location) {
  const QUrl target = request.url.resolved(QUrl::fromEncoded(location));
  const QString from = request.url.scheme().toLower();
  const QString to = target.scheme().toLower();
  if (!target.isValid() || (to != "http" && to != "https")) return "redirect to an unsupported address";
  if (from == "https" && to != "https") return "redirect to a less safe scheme";
  if (request.sameOriginRedirectsOnly && !sameOrigin(request.url, target))
    return "redirect from " + originOf(request.url) + " to another origin (" + originOf(target) + ") refused";
  if (request.allowRedirectTo && !request.allowRedirectTo(target)) return "redirect to an address this request may not reach";
  if (!sameOrigin(request.url, target)) {
    std::erase_if(request.headers, [](const auto& h) { return isCredentialHeader(h.first); });
  }
  // 301/302/303 turn a request with a body into a GET, as browsers do;
  // 307/308 repeat it unchanged.
  if (status == 303 || ((status == 301 || status == 302) && request.method != "GET" && request.method != "HEAD")) {
    request.method = "GET";
    request.body.clear();
    std::erase_if(request.headers, [](const auto& h) {
      return h.first.compare("content-type", Qt::CaseInsensitive) == 0 ||
             h.first.compare("content-length", Qt::CaseInsensitive) == 0;
    });
  }
  request.url = target;
  return std::nullopt;
}

QCoro::Task<HttpResponse> QtHttpTransport::send(HttpRequest request) {
  HttpResponse response;
  const std::shared_ptr<bool> alive = alive_;  // `this` may be gone after the await
  if (request.cancellation && request.cancellation->isCancelled()) {
    response.error = HttpErrorKind::cancelled;
    response.errorText = "cancelled";
    co_return response;
  }
  // The time-out covers the whole request, redirects included.
  auto current = std::make_shared<QPointer<QNetworkReply>>();
  bool timedOut = false;
  bool cancelled = false;
  auto tooLarge = std::make_shared<bool>(false);  // outlives this frame with the reply
  Clock& clock = clock_ ? *clock_ : appClock();
  std::unique_ptr<ClockTimer> timer = clock.createTimer();
  timer->start(request.timeoutMs, false, [current, &timedOut] {
    if (*current && (*current)->isRunning()) {
      timedOut = true;
      (*current)->abort();
    }
  });
  if (request.cancellation) {
    request.cancellation->listeners_.push_back([current, &cancelled] {
      cancelled = true;
      if (*current && (*current)->isRunning()) (*current)->abort();
    });
  }

  for (int hop = 0;; ++hop) {
    QNetworkRequest req(request.url);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto& [k, v] : request.headers) req.setRawHeader(k, v);
    // Asked for here rather than left to the network layer: it would inflate
    // the body itself and hand on a stream cut short as a whole body.
    // `decodeContent` checks that the stream ends.
    if (!req.hasRawHeader("Accept-Encoding")) req.setRawHeader("Accept-Encoding", "gzip, deflate");

    QNetworkReply* raw = request.body.isEmpty() && request.method == "GET"
                             ? nam_->get(req)
                             : nam_->sendCustomRequest(req, request.method, request.body);
    QPointer<QNetworkReply> reply(raw);
    *current = reply;
    if (request.maxBodyBytes >= 0) {
      // Stopped as soon as the announced or received size goes past the
      // limit, so an oversized answer is never held whole.
      const int64_t limit = request.maxBodyBytes;
      QObject::connect(raw, &QNetworkReply::downloadProgress, raw, [raw, limit, tooLarge](qint64 received, qint64 total) {
        if (received > limit || total > limit) {
          *tooLarge = true;
          raw->abort();
        }
      });
    }
    if (timedOut || cancelled) reply->abort();

    if (reply->isRunning()) co_await reply.data();
    if (!reply) {
      timer->stop();
      if (request.cancellation) request.cancellation->listeners_.clear();
      response.error = HttpErrorKind::cancelled;
      response.errorText = "transport destroyed";
      co_return response;
    }
    reply->deleteLater();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const auto err = reply->error();
    if (status.isValid() && err != QNetworkReply::OperationCanceledError && isRedirect(status.toInt()) &&
        reply->hasRawHeader("Location") && *alive) {
      if (hop >= kMaxRedirects) {
        response.error = HttpErrorKind::redirect;
        response.errorText = "too many redirects";
        break;
      }
      if (auto refused = followRedirect(request, status.toInt(), reply->rawHeader("Location"))) {
        response.error = HttpErrorKind::redirect;
        response.errorText = *refused;
        break;
      }
      continue;
    }
    if (*tooLarge || (request.maxBodyBytes >= 0 && reply->bytesAvailable() > request.maxBodyBytes)) {
      response.error = HttpErrorKind::tooLarge;
      response.errorText = "the answer is larger than " + std::to_string(request.maxBodyBytes) + " bytes";
      break;
    }
    if (status.isValid() && err != QNetworkReply::OperationCanceledError) {
      QByteArray body = reply->readAll();
      if (auto cut = cutShort(*reply, err, status.toInt(), request.method, body.size())) {
        response.error = HttpErrorKind::network;
        response.errorText = *cut;
        break;
      }
      response.status = status.toInt();
      for (const auto& [k, v] : reply->rawHeaderPairs()) response.headers.emplace_back(k, v);
      response.body = std::move(body);
      if (auto failure = decodeContent(response, request.method, request.maxBodyBytes)) {
        // Nothing of a body that is not whole is handed on.
        const HttpErrorKind kind = response.error == HttpErrorKind::none ? HttpErrorKind::network : response.error;
        response = HttpResponse{};
        response.error = kind;
        response.errorText = *failure;
      }
      break;
    }
    response.errorText = reply->errorString().toStdString();
    if (timedOut) {
      response.error = HttpErrorKind::timeout;
    } else if (cancelled || reply->property("norvoCancelled").toBool() || !*alive) {
      response.error = HttpErrorKind::cancelled;
    } else {
      response.error = HttpErrorKind::network;
    }
    break;
  }
  timer->stop();
  if (request.cancellation) request.cancellation->listeners_.clear();
  co_return response;
}

}  // namespace norvo
