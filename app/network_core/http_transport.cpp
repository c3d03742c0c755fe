#include "network_core/http_transport.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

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
  }
  return "network";
}

QtHttpTransport::QtHttpTransport(Clock* clock)
    : clock_(clock), nam_(std::make_unique<QNetworkAccessManager>()), alive_(std::make_shared<bool>(true)) {
  nam_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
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

std::shared_ptr<HttpTransport> QtHttpTransport::shared() {
  static std::shared_ptr<HttpTransport> transport = std::make_shared<QtHttpTransport>();
  return transport;
}

QCoro::Task<HttpResponse> QtHttpTransport::send(HttpRequest request) {
  HttpResponse response;
  const std::shared_ptr<bool> alive = alive_;  // `this` may be gone after the await
  if (request.cancellation && request.cancellation->isCancelled()) {
    response.error = HttpErrorKind::cancelled;
    response.errorText = "cancelled";
    co_return response;
  }
  QNetworkRequest req(request.url);
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  for (const auto& [k, v] : request.headers) req.setRawHeader(k, v);

  QNetworkReply* raw = request.body.isEmpty() && request.method == "GET"
                           ? nam_->get(req)
                           : nam_->sendCustomRequest(req, request.method, request.body);
  QPointer<QNetworkReply> reply(raw);
  bool timedOut = false;
  bool cancelled = false;

  Clock& clock = clock_ ? *clock_ : appClock();
  std::unique_ptr<ClockTimer> timer = clock.createTimer();
  timer->start(request.timeoutMs, false, [reply, &timedOut] {
    if (reply && reply->isRunning()) {
      timedOut = true;
      reply->abort();
    }
  });
  if (request.cancellation) {
    request.cancellation->listeners_.push_back([reply, &cancelled] {
      if (reply && reply->isRunning()) {
        cancelled = true;
        reply->abort();
      }
    });
  }

  if (reply->isRunning()) co_await reply.data();
  timer->stop();
  if (request.cancellation) request.cancellation->listeners_.clear();
  if (!reply) {
    response.error = HttpErrorKind::cancelled;
    response.errorText = "transport destroyed";
    co_return response;
  }
  reply->deleteLater();

  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const auto err = reply->error();
  if (status.isValid() && err != QNetworkReply::OperationCanceledError &&
      err != QNetworkReply::InsecureRedirectError) {
    response.status = status.toInt();
    for (const auto& [k, v] : reply->rawHeaderPairs()) response.headers.emplace_back(k, v);
    response.body = reply->readAll();
    co_return response;
  }
  response.errorText = reply->errorString().toStdString();
  if (timedOut) {
    response.error = HttpErrorKind::timeout;
  } else if (cancelled || reply->property("norvoCancelled").toBool() || !*alive) {
    response.error = HttpErrorKind::cancelled;
  } else if (err == QNetworkReply::InsecureRedirectError) {
    response.error = HttpErrorKind::redirect;
  } else {
    response.error = HttpErrorKind::network;
  }
  co_return response;
}

}  // namespace norvo
