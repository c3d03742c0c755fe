/*
 * Runs a browser-based OAuth sign-in against a one-shot HTTP server on the loopback address.
 * `_run` binds the port, builds the `state` address from the port and a random path, opens the
 * provider page through the launcher, then suspends until the shared `Pending` is finished. A
 * `Pending` is finished by exactly one of: a matching callback request, `cancel`, an accept error,
 * a launch failure or the time-out. Every Qt callback holds the `Pending` only weakly, so a
 * sign-in whose `_run` has ended ignores late connections and timers. `globals().slot` is what
 * `isPending` and `cancel` see, and it always points at the newest sign-in.
 */
#include "data/datasource/remote/desktop_oauth_service.h"

#include <QHostAddress>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <vector>

#include "support/clock.h"
#include "support/logging.h"
#include "toolkit/callback_awaitable.h"

#ifndef NORVO_API_HOST
#error "NORVO_API_HOST is a build setting (see CMakeLists.txt)"
#endif
#ifndef NORVO_GOOGLE_CLIENT_ID
#define NORVO_GOOGLE_CLIENT_ID ""
#endif
#ifndef NORVO_MICROSOFT_CLIENT_ID
#define NORVO_MICROSOFT_CLIENT_ID ""
#endif
#ifndef NORVO_GOOGLE_AUTH_URL
#define NORVO_GOOGLE_AUTH_URL "https://accounts.google.com/o/oauth2/v2/auth"
#endif
#ifndef NORVO_MICROSOFT_AUTH_URL
#define NORVO_MICROSOFT_AUTH_URL "https://login.microsoftonline.com/common/oauth2/v2.0/authorize"
#endif

namespace norvo {

namespace {

constexpr const char* kCalendarScope = "https://www.googleapis.com/auth/calendar";
// Bytes a request head may reach without its blank line before the connection is answered with
// 431.
constexpr int kMaxRequestHeadBytes = 16 * 1024;

// The state of one sign-in, shared by `_run`, its servers' connection handlers and the timer.
struct Pending {
  // The same port on every loopback address "localhost" may resolve to, so
  // no other program can take the one the browser picks.
  std::vector<std::unique_ptr<QTcpServer>> servers;
  QString state;
  QString path;  // "/" + this sign-in's nonce: the callback must come back to it
  bool finished = false;
  std::optional<DesktopOAuthService::Params> result;
  std::function<void(bool)> wake;

  // Only the first call counts; later ones, such as a time-out after a callback, change nothing.
  // `wake` is moved out before it is called, so a call made while resuming finds it empty.
  void finish(std::optional<DesktopOAuthService::Params> value) {
    if (finished) return;
    finished = true;
    result = std::move(value);
    if (wake) {
      auto w = std::move(wake);
      w(true);
    }
  }
};

struct Globals {
  // The newest sign-in. `_run` replaces it at every start, and `closeDown` clears it only while it
  // still holds that sign-in.
  std::shared_ptr<Pending> slot;
  std::shared_ptr<UrlLauncherPlugin> launcher;
  std::optional<std::string> apiHost;
};
Globals& globals() {
  static Globals g;
  return g;
}

// The host set through `setApiHost`, otherwise the build's `NORVO_API_HOST`.
std::string apiHost() { return globals().apiHost.value_or(NORVO_API_HOST); }

// 16 bytes from the system generator, as 32 lowercase hex characters.
QString randomNonce() {
  QByteArray bytes(16, '\0');
  for (char& c : bytes) c = static_cast<char>(QRandomGenerator::system()->bounded(256));
  return QString::fromLatin1(bytes.toHex());
}

// Compares the lengths first, then ORs the XOR of every character pair, so the loop never stops at
// the first difference.
bool sameText(const QString& a, const QString& b) {
  // Length-independent comparison time is not needed for a one-shot nonce on
  // loopback, but compare every character anyway.
  if (a.size() != b.size()) return false;
  int diff = 0;
  for (int i = 0; i < a.size(); ++i) diff |= a[i].unicode() ^ b[i].unicode();
  return diff == 0;
}

// An answer with no body that asks the peer to close; the socket is then closed from this side
// too.
void writeStatus(QTcpSocket& socket, const QByteArray& statusLine, const QByteArray& extraHeaders = {}) {
  socket.write("HTTP/1.1 " + statusLine + "\r\n" + extraHeaders + "Content-Length: 0\r\nConnection: close\r\n\r\n");
  socket.disconnectFromHost();
}

// One request on one connection; the connection closes after the answer.
void handleRequest(const std::shared_ptr<Pending>& pending, QTcpSocket& socket, const QByteArray& head) {
  // Only the request line is read. Three space-separated parts with an `HTTP/1.x` version are
  // required, so "GET /x HTTP/1.1" passes and a target that contains a space does not.
  const QByteArray requestLine = head.left(head.indexOf("\r\n"));
  const QList<QByteArray> parts = requestLine.split(' ');
  if (parts.size() != 3 || !parts[2].startsWith("HTTP/1.")) {
    writeStatus(socket, "400 Bad Request");
    return;
  }
  if (parts[0] != "GET") {
    writeStatus(socket, "405 Method Not Allowed", "Allow: GET\r\n");
    return;
  }
  // The request target is resolved against a fixed localhost base, so only its path and query are
  // used. A repeated query key keeps its last value.
  const QUrl url(QStringLiteral("http://localhost") + QString::fromLatin1(parts[1]));
  DesktopOAuthService::Params params;
  for (const auto& [k, v] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) params[k.toStdString()] = v.toStdString();

  // Requests with neither result key, such as a browser's favicon fetch, get an empty 204 and do
  // not end the sign-in.
  if (!params.count("access_token") && !params.count("error")) {
    writeStatus(socket, "204 No Content");
    return;
  }
  // The service sends the browser back to the state address exactly, so its
  // path (this sign-in's nonce) is what proves the callback is ours.
  if (!sameText(url.path(QUrl::FullyEncoded), pending->path)) {
    logLine("Desktop OAuth: callback refused: address missing or wrong");
    writeStatus(socket, "403 Forbidden");
    return;
  }
  // The close page reports a failure whenever an "error" key is present, even when `access_token`
  // is present too. The page is written before `finish` resumes `_run`.
  DesktopOAuthService::_writeClosePage(socket, params.count("error") != 0);
  pending->finish(std::move(params));
}

// A port held on 127.0.0.1 and, where the system has it, on ::1 as well.
// When ::1 exists but its side of the port is taken, another port is tried:
// the sign-in never names an address someone else holds.
std::vector<std::unique_ptr<QTcpServer>> bindLoopback(std::string& error) {
  // Each attempt lets the system pick a fresh IPv4 port (port 0) and then tries the same port on
  // ::1.
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::vector<std::unique_ptr<QTcpServer>> servers;
    auto v4 = std::make_unique<QTcpServer>();
    if (!v4->listen(QHostAddress::LocalHost, 0)) {
      error = v4->errorString().toStdString();
      return {};
    }
    auto v6 = std::make_unique<QTcpServer>();
    servers.push_back(std::move(v4));
    if (v6->listen(QHostAddress::LocalHostIPv6, servers.front()->serverPort())) {
      servers.push_back(std::move(v6));
      return servers;
    }
    // Any other IPv6 error is taken to mean the system has no ::1, and the sign-in goes on with
    // IPv4 alone.
    if (v6->serverError() != QAbstractSocket::AddressInUseError) return servers;  // no IPv6 loopback here
    // Leaving the loop body destroys this attempt's IPv4 server, which frees its port before the
    // next try; after eight taken ports the result is empty.
    error = "port taken on ::1";
  }
  return {};
}

void serve(const std::shared_ptr<Pending>& pending, QTcpSocket* socket) {
  std::weak_ptr<Pending> weak = pending;
  auto buffer = std::make_shared<QByteArray>();
  // A socket is deleted once its connection ends, whichever side closed it.
  QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [weak, socket, buffer] {
    *buffer += socket->readAll();
    const int end = buffer->indexOf("\r\n\r\n");
    if (end < 0) {
      // No blank line yet: keep buffering until the head passes 16 KiB, then refuse the request.
      if (buffer->size() > kMaxRequestHeadBytes) writeStatus(*socket, "431 Request Header Fields Too Large");
      return;
    }
    // Only the first complete head is handled; later bytes on the same connection are ignored.
    QObject::disconnect(socket, &QTcpSocket::readyRead, socket, nullptr);
    auto pending = weak.lock();
    if (!pending) {
      // The sign-in this connection was accepted for has already ended.
      socket->abort();
      return;
    }
    handleRequest(pending, *socket, buffer->left(end + 4));
  });
}

}  // namespace

void DesktopOAuthService::setUrlLauncher(std::shared_ptr<UrlLauncherPlugin> launcher) {
  globals().launcher = std::move(launcher);
}
void DesktopOAuthService::setApiHost(std::optional<std::string> host) { globals().apiHost = std::move(host); }

bool DesktopOAuthService::isPending() { return globals().slot && !globals().slot->finished; }

void DesktopOAuthService::cancel() {
  if (auto pending = globals().slot) pending->finish(std::nullopt);
}

// Asks for an offline authorization code with a consent prompt, with calendar access added to the
// identity scopes. The provider's redirect goes to the backend's callback, and `state` carries the
// loopback address.
QUrl DesktopOAuthService::googleAuthorizationUri(const QString& state) {
  QUrl url(QStringLiteral(NORVO_GOOGLE_AUTH_URL));
  QUrlQuery q;
  q.addQueryItem("client_id", QStringLiteral(NORVO_GOOGLE_CLIENT_ID));
  q.addQueryItem("redirect_uri",
                 QString::fromStdString("https://" + apiHost() + "/authentication/google/oauth-callback"));
  q.addQueryItem("response_type", "code");
  q.addQueryItem("scope", QStringLiteral("email profile openid ") + kCalendarScope);
  q.addQueryItem("access_type", "offline");
  q.addQueryItem("prompt", "consent");
  q.addQueryItem("include_granted_scopes", "true");
  q.addQueryItem("state", state);
  url.setQuery(q.query(QUrl::FullyEncoded), QUrl::StrictMode);
  return url;
}

QUrl DesktopOAuthService::microsoftAuthorizationUri(const QString& state) {
  QUrl url(QStringLiteral(NORVO_MICROSOFT_AUTH_URL));
  QUrlQuery q;
  q.addQueryItem("client_id", QStringLiteral(NORVO_MICROSOFT_CLIENT_ID));
  q.addQueryItem("redirect_uri",
                 QString::fromStdString("https://" + apiHost() + "/authentication/microsoft/oauth-callback"));
  q.addQueryItem("response_type", "code");
  q.addQueryItem("scope", "openid profile email offline_access User.Read Calendars.ReadWrite");
  q.addQueryItem("prompt", "select_account");
  q.addQueryItem("state", state);
  url.setQuery(q.query(QUrl::FullyEncoded), QUrl::StrictMode);
  return url;
}

// `_run` builds the state address and passes it in; both providers share the rest of the flow.
QCoro::Task<std::optional<DesktopOAuthService::Params>> DesktopOAuthService::signInWithGoogle() {
  auto task = _run([](const QString& state) { return googleAuthorizationUri(state); });
  co_return co_await std::move(task);
}

QCoro::Task<std::optional<DesktopOAuthService::Params>> DesktopOAuthService::signInWithMicrosoft() {
  auto task = _run([](const QString& state) { return microsoftAuthorizationUri(state); });
  co_return co_await std::move(task);
}

void DesktopOAuthService::_writeClosePage(QTcpSocket& socket, bool failed) {
  // The page only tells the person to go back to the app; it carries none of the received
  // parameters.
  const QByteArray heading = failed ? "Sign-in failed" : "You are signed in";
  const QByteArray page =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Norvo</title></head>"
      "<body style=\"font-family: sans-serif; text-align: center; margin-top: 80px;\">"
      "<h2>" + heading + "</h2><p>You can close this window and return to Norvo.</p></body></html>\n";
  socket.write("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
               QByteArray::number(page.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + page);
  socket.disconnectFromHost();
}

QCoro::Task<std::optional<DesktopOAuthService::Params>> DesktopOAuthService::_run(
    std::function<QUrl(const QString&)> authorizationUri) {
  auto pending = std::make_shared<Pending>();
  std::string bindError;
  // With no loopback port there is no address to return to, so the sign-in ends with no result
  // before any browser opens.
  pending->servers = bindLoopback(bindError);
  if (pending->servers.empty()) {
    logLine("Desktop OAuth: failed to bind loopback server: " + bindError);
    co_return std::nullopt;
  }
  // The port comes from the IPv4 server; any IPv6 server listens on the same number.
  const quint16 port = pending->servers.front()->serverPort();
  pending->path = QLatin1Char('/') + randomNonce();
  pending->state = QStringLiteral("http://localhost:%1%2").arg(port).arg(pending->path);
  // A sign-in still in progress is not finished here; it only stops being the one `cancel` and
  // `isPending` see.
  globals().slot = pending;
  std::weak_ptr<Pending> weak = pending;
  for (const auto& server : pending->servers) {
    QTcpServer* raw = server.get();
    // Every waiting connection is drained on each signal, since one signal may stand for several
    // connections.
    QObject::connect(raw, &QTcpServer::newConnection, raw, [weak, raw] {
      auto p = weak.lock();
      if (!p) return;
      while (QTcpSocket* socket = raw->nextPendingConnection()) serve(p, socket);
    });
    // A failure to accept ends the sign-in with no result, which reads like a cancel.
    QObject::connect(raw, &QTcpServer::acceptError, raw, [weak](QAbstractSocket::SocketError) {
      if (auto p = weak.lock()) p->finish(std::nullopt);
    });
  }

  // Captures `pending` by reference, so it must only run while `_run`'s frame is alive, before
  // each `co_return`.
  auto closeDown = [&pending] {
    if (globals().slot == pending) globals().slot.reset();
    // Idle connections are dropped; one still sending the close page is let
    // finish, so the browser shows it.
    for (const auto& server : pending->servers) {
      server->close();
      for (QTcpSocket* s : server->findChildren<QTcpSocket*>()) {
        // Sockets accepted by a server are its children and would die with it; one still flushing
        // its answer is detached and deleted only after it disconnects.
        if (s->bytesToWrite() > 0 && s->state() == QAbstractSocket::ClosingState) {
          s->setParent(nullptr);
          QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        } else {
          s->abort();
        }
      }
    }
  };

  // The browser not opening is said out loud: the log says why, and the
  // result carries an error the sign-in screen shows.
  const std::optional<DesktopOAuthService::Params> unavailable =
      DesktopOAuthService::Params{{"error", kBrowserUnavailable}};
  // The state address is built from this sign-in's port and nonce, so each launch carries an
  // address only this run accepts.
  const std::string uri = authorizationUri(pending->state).toString(QUrl::FullyEncoded).toStdString();
  auto launcher = globals().launcher;
  if (!launcher) {
    logLine("Desktop OAuth: failed to launch browser: no URL launcher is available");
    closeDown();
    co_return unavailable;
  }
  // An opener that fails after it started (xdg-open finding no browser)
  // ends the wait at once, the same way.
  auto onLaunchFailed = [weak, unavailable](const std::string& reason) {
    auto p = weak.lock();
    if (!p || p->finished) return;
    logLine("Desktop OAuth: failed to launch browser: " + reason);
    p->finish(unavailable);
  };
  bool opened = false;
  try {
    opened = launcher->launchUrlWatched(uri, onLaunchFailed);
  } catch (const std::exception& e) {
    logLine(std::string("Desktop OAuth: failed to launch browser: ") + e.what());
    closeDown();
    co_return unavailable;
  }
  if (!opened) {
    logLine("Desktop OAuth: failed to launch browser: the URL launcher did not open the page");
    closeDown();
    co_return unavailable;
  }

  // Five minutes without an answer is said as a failure, not left to look
  // like a cancel: the dialog the person waited on goes, and a message says
  // why.
  std::unique_ptr<ClockTimer> timer = appClock().createTimer();
  timer->start(kTimeoutMs, false, [weak] {
    auto p = weak.lock();
    if (!p || p->finished) return;
    logLine("Desktop OAuth: no answer from the browser sign-in within 300 s");
    p->finish(DesktopOAuthService::Params{{"error", kTimedOut}});
  });
  // A launch failure reported synchronously may already have finished the sign-in, so the wait is
  // skipped.
  if (!pending->finished) {
    // Checked again when the wait starts, so a `finish` that happens in between resumes at once
    // instead of hanging.
    CallbackAwaitable<bool>::Start start = [pending](std::function<void(bool)> done) {
      if (pending->finished)
        done(true);
      else
        pending->wake = std::move(done);
    };
    CallbackAwaitable<bool> wait(std::move(start));
    co_await wait;
  }
  // Reached after any of the ways a sign-in ends. The result is empty for a cancel or an accept
  // error; otherwise it holds the callback's parameters or an "error" set here.
  timer->stop();
  closeDown();
  co_return pending->result;
}

// Never throws and never waits, so the logout path can always continue.
QCoro::Task<> GoogleAuthService::signOut() {
  logLine("Google signOut skipped/failed: no Google sign-in service on this platform");
  co_return;
}

}  // namespace norvo
