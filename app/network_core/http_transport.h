#pragma once
// The one port through which the app makes plain HTTP requests: a request in,
// a response out. Backend clients build on it; tests can put a fake behind it.

#include <QByteArray>
#include <QCoroTask>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QNetworkAccessManager;

namespace norvo {

class Clock;

using HttpHeaders = std::vector<std::pair<QByteArray, QByteArray>>;

// Lets a caller abandon a request it no longer needs.
class HttpCancellation {
 public:
  void cancel();
  bool isCancelled() const { return cancelled_; }

 private:
  friend class QtHttpTransport;
  bool cancelled_ = false;
  std::vector<std::function<void()>> listeners_;
};

struct HttpRequest {
  QByteArray method = "GET";
  QUrl url;
  HttpHeaders headers;
  QByteArray body;
  int64_t timeoutMs = 30'000;
  std::shared_ptr<HttpCancellation> cancellation;
  // A body longer than this ends the request as `tooLarge` (no limit when negative).
  int64_t maxBodyBytes = -1;
  // When set, a redirect to an address it refuses ends the request as `redirect`.
  std::function<bool(const QUrl&)> allowRedirectTo;
  // Redirects are followed only within the origin (scheme, host, port) the
  // request was sent to; one to another origin ends the request as
  // `redirect` before anything (body, headers) is sent there. The backend
  // clients set it: their answers are taken as the API's own.
  bool sameOriginRedirectsOnly = false;
};

// Same scheme, host and port (the scheme's default port when none is named).
bool sameOrigin(const QUrl& a, const QUrl& b);
// "scheme://host[:port]" of `url`, without path, query or user info.
std::string originOf(const QUrl& url);

enum class HttpErrorKind {
  none,        // the request completed; `status` holds the answer, whatever it is
  timeout,     // no complete answer within the request's time-out
  cancelled,   // the caller (or the transport's owner) abandoned it
  network,     // connection, DNS, TLS or protocol failure, also after the headers
               // (a reset, a body shorter than its Content-Length, a gzip or
               // deflate body whose stream does not end or cannot be
               // decompressed): a cut answer is never a success
  redirect,    // a redirect to a less safe scheme, another origin (when the request
               // allows none) or one too many was refused
  tooLarge,    // the body went past the request's `maxBodyBytes`
};

struct HttpResponse {
  std::optional<int> status;  // none when the request never completed
  HttpHeaders headers;
  QByteArray body;
  HttpErrorKind error = HttpErrorKind::none;
  std::string errorText;

  bool completed() const { return status.has_value(); }
  // Case-insensitive; empty when absent.
  QByteArray header(const QByteArray& name) const;
};

std::string toString(HttpErrorKind kind);

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Never throws for network outcomes: they come back in the response.
  virtual QCoro::Task<HttpResponse> send(HttpRequest request) = 0;
};

// Over QNetworkAccessManager. TLS is always verified; redirects are followed
// only to the same or a safer scheme, and credentials (Authorization,
// cookies) only ever go to the origin the caller addressed. Time-outs run on `clock` (the app
// clock when null).
class QtHttpTransport final : public HttpTransport {
 public:
  explicit QtHttpTransport(Clock* clock = nullptr);
  ~QtHttpTransport() override;
  QCoro::Task<HttpResponse> send(HttpRequest request) override;

  // The process-wide transport.
  static std::shared_ptr<HttpTransport> shared();
  // Ends it (the composition root, at shutdown): its network manager is a
  // QObject of the engine. Requests still running are cancelled.
  static void endShared();

 private:
  // Undoes the answer's Content-Encoding (gzip, deflate) in place; the reason
  // when its body is not whole or cannot be decoded (then `error` is set to
  // `tooLarge` when the decoded body goes past `maxBodyBytes`).
  static std::optional<std::string> decodeContent(HttpResponse& response, const QByteArray& method,
                                                  int64_t maxBodyBytes);
  // Points `request` at a redirect's target; the reason when it may not be followed.
  static std::optional<std::string> followRedirect(HttpRequest& request, int status, const QByteArray& location);

  Clock* clock_;
  std::unique_ptr<QNetworkAccessManager> nam_;
  std::shared_ptr<bool> alive_;
};

}  // namespace norvo
