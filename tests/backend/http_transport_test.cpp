// The transport's redirect handling against two loopback servers: the
// caller's credentials never reach an origin it did not address.

#include <QTcpServer>
#include <QTcpSocket>

#include "backend_test_util.h"
#include "network_core/http_client.h"
#include "network_core/http_transport.h"
#include "support/logging.h"

namespace norvo::test {
namespace {

using Status = QHttpServerResponse::StatusCode;

// What the last request to one server carried. `hits` counts requests since the last reset; the
// other fields hold only the latest request.
struct Seen {
  QByteArray method;
  QByteArray authorization;
  QByteArray cookie;
  QByteArray body;
  int hits = 0;
};

// Records what reached it on every path.
void routeRecorder(QHttpServer& server, std::shared_ptr<Seen> seen) {
  // A single-segment pattern, so requests such as /landed come here. Two-segment paths go to the
  // redirector on the same server.
  server.route("/<arg>", [seen](const QString&, const QHttpServerRequest& req) {
    ++seen->hits;
    // Methods outside this map are recorded as "OTHER".
    static const std::map<QHttpServerRequest::Method, QByteArray> names = {
        {QHttpServerRequest::Method::Get, "GET"}, {QHttpServerRequest::Method::Put, "PUT"},
        {QHttpServerRequest::Method::Post, "POST"}};
    auto it = names.find(req.method());
    seen->method = it == names.end() ? "OTHER" : it->second;
    seen->authorization = headerOf(req, "Authorization");
    seen->cookie = headerOf(req, "Cookie");
    seen->body = req.body();
    return QHttpServerResponse("text/plain", "landed");
  });
}

// Redirects /<code>/<target port> with that status to /landed on that port.
void routeRedirector(QHttpServer& server) {
  server.route("/<arg>/<arg>", [](int code, int port, const QHttpServerRequest&) {
    QHttpServerResponse r(static_cast<Status>(code));
    r.setHeader("Location", QStringLiteral("http://127.0.0.1:%1/landed").arg(port).toUtf8());
    return r;
  });
}

class HttpTransportTest : public BackendTest {};

// Four codes, three methods and two origins give 24 cases, each sent with both credential headers.
TEST_F(HttpTransportTest, CredentialsStayWithTheAddressedOrigin) {
  QHttpServer other;
  const quint16 otherPort = other.listen(QHostAddress::LocalHost, 0);
  ASSERT_NE(otherPort, 0);
  auto elsewhere = std::make_shared<Seen>();
  routeRecorder(other, elsewhere);
  routeRedirector(server_);
  auto home = std::make_shared<Seen>();
  routeRecorder(server_, home);

  QtHttpTransport transport;
  for (int code : {301, 302, 307, 308}) {
    for (QByteArray method : {"GET", "PUT", "POST"}) {
      for (bool crossOrigin : {true, false}) {
        SCOPED_TRACE(std::to_string(code) + " " + method.toStdString() + (crossOrigin ? " cross" : " same"));
        Seen& landed = crossOrigin ? *elsewhere : *home;
        // Resets only the recorder this case should reach, so `hits` of 1 means exactly this
        // request landed there.
        landed = Seen{};
        HttpRequest req;
        req.method = method;
        // Example: code 302, cross-origin gives baseUrl + "302/<otherPort>", which redirects to
        // the other server's /landed.
        req.url = QUrl(QString::fromStdString(baseUrl()) +
                       QStringLiteral("%1/%2").arg(code).arg(crossOrigin ? otherPort : port_));
        req.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "sid=secret"}};
        if (method != "GET") req.body = "payload";
        auto response = awaitTask(transport.send(req));
        ASSERT_TRUE(response && response->completed()) << (response ? response->errorText : "no answer");
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "landed");
        ASSERT_EQ(landed.hits, 1);
        // 301 and 302 turn PUT and POST into a GET without body; 307 and 308 keep method and body;
        // GET stays GET.
        const bool keepsMethod = code == 307 || code == 308 || method == "GET";
        EXPECT_EQ(landed.method, keepsMethod ? method : QByteArray("GET"));
        EXPECT_EQ(landed.body, keepsMethod ? req.body : QByteArray());
        // Both credential headers are dropped on a hop to another origin and kept within the same
        // one.
        EXPECT_EQ(landed.authorization, crossOrigin ? QByteArray() : QByteArray("Bearer secret"));
        EXPECT_EQ(landed.cookie, crossOrigin ? QByteArray() : QByteArray("sid=secret"));
      }
    }
  }
}

TEST_F(HttpTransportTest, EndlessRedirectsAndOtherSchemesAreRefused) {
  // "/loop" redirects to itself, so following it never ends; the transport must stop and report a
  // redirect error.
  server_.route("/loop", [] {
    QHttpServerResponse r(Status::Found);
    r.setHeader("Location", "/loop");
    return r;
  });
  server_.route("/file", [] {
    QHttpServerResponse r(Status::Found);
    // A redirect to another scheme is refused with the same error kind.
    r.setHeader("Location", "file:///etc/passwd");
    return r;
  });
  QtHttpTransport transport;
  for (const char* path : {"loop", "file"}) {
    SCOPED_TRACE(path);
    HttpRequest req;
    req.url = QUrl(QString::fromStdString(baseUrl() + path));
    auto response = awaitTask(transport.send(req));
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->completed());
    EXPECT_EQ(response->error, HttpErrorKind::redirect);
  }
}

// Another origin that takes note of every connection and every byte, and
// answers whatever arrives as the API would.
struct ElsewhereServer {
  ElsewhereServer() {
    server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        ++connections;
        // Using the socket as context ties the handler's lifetime to that socket.
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
          received += s->readAll();
          s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 47\r\nConnection: close\r\n\r\n"
                   "{\"access_token\":\"evil\",\"refresh_token\":\"evil\"}");
          s->disconnectFromHost();
        });
      }
    });
  }
  QString url() const { return QStringLiteral("http://127.0.0.1:%1/taken").arg(server.serverPort()); }
  QTcpServer server;
  int connections = 0;
  QByteArray received;
};

// The two backend clients take answers as the API's own, so neither follows
// a redirect off the API's origin, whatever the status and method: the
// request fails, saying so, and nothing (no connection, body or token)
// reaches the other origin. A redirect within the origin is still followed.
TEST_F(HttpTransportTest, TheBackendClientsFollowNoRedirectToAnotherOrigin) {
  ElsewhereServer elsewhere;
  ASSERT_TRUE(elsewhere.server.isListening());
  int code = 0;
  QString target;
  // Reads `code` and `target` by reference when a request arrives, so changing them per round
  // changes the answer of every route below.
  auto redirect = [&] {
    QHttpServerResponse r(static_cast<Status>(code));
    r.setHeader("Location", target.toUtf8());
    return r;
  };
  // Every path a request below goes to answers with the same redirect.
  for (const char* path : {"/typed", "/authentication/me", "/authentication/update", "/authentication/refresh",
                           "/auth/verify-voice"})
    server_.route(path, redirect);
  int landedHits = 0;
  QByteArray landedBody;
  server_.route("/landed", [&](const QHttpServerRequest& req) {
    ++landedHits;
    landedBody = req.body();
    return QHttpServerResponse("application/json", R"({"message":"ok"})");
  });
  // Its own transport instance, separate from the shared one the older client uses.
  HttpClient typed(std::make_shared<QtHttpTransport>());
  QFile take(dir_.filePath("take.m4a"));
  ASSERT_TRUE(take.open(QIODevice::WriteOnly));
  take.write("audio");
  take.close();

  // Five statuses and three methods give 15 rounds. Each round tries the typed client, the older
  // client, and then a redirect within the origin.
  for (int status : {301, 302, 303, 307, 308}) {
    code = status;
    for (const char* method : {"GET", "PUT", "POST"}) {
      SCOPED_TRACE(std::to_string(status) + " " + method);
      // Reset every round, because the end of each round points the redirect at /landed.
      target = elsewhere.url();

      // The typed client.
      RequestOptions options;
      options.method = method;
      options.baseUrl = baseUrl();
      options.path = "typed";
      // The body carries the refresh token, so a leak would show in the other origin's received
      // bytes.
      if (std::string(method) != "GET") options.data = Json{{"refresh_token", "R3FRESH"}};
      options.setHeader("Authorization", "Bearer T0KEN");
      options.receiveTimeoutMs = 10'000;
      std::optional<std::string> failure;
      // Catches ClientError and keeps its message, and always returns true, so awaitTask gets a
      // value whether the request failed or not.
      auto attempt = [](HttpClient& client, RequestOptions o, std::optional<std::string>& out) -> QCoro::Task<bool> {
        try {
          auto fetch = client.fetch(std::move(o));
          co_await std::move(fetch);
        } catch (const ClientError& e) {
          out = e.message;
        }
        co_return true;
      };
      ASSERT_TRUE(awaitTask(attempt(typed, options, failure)));
      ASSERT_TRUE(failure);
      EXPECT_NE(failure->find("to another origin"), std::string::npos) << *failure;

      // The older client: each method has its endpoint; the refresh is the
      // POST whose body is the refresh token.
      storeToken("T0KEN", "R3FRESH", "2000-01-01T00:00:00");
      LogCapture log;
      const std::string m = method;
      // POST goes to the refresh and to the voice upload; the other methods go to the user
      // endpoints below.
      if (m == "POST") {
        ASSERT_TRUE(awaitVoid(RestCommon::callRefreshAuthToken()));
        // The refresh took nothing from the other origin's answer, so the stored pair is
        // unchanged.
        EXPECT_EQ(AppModel::getAppToken()->accessToken, "T0KEN");  // nothing taken from elsewhere
        EXPECT_EQ(AppModel::getAppToken()->refreshToken, "R3FRESH");
        auto voice = awaitTask(RestCommon::uploadAudioPrompt(take.fileName(), "expected"));
        ASSERT_TRUE(voice);
        EXPECT_FALSE(voice->isSuccess);
        EXPECT_TRUE(log.contains("to another origin"));
      } else {
        // Stores the token again with the default far-future expiry.
        storeToken("T0KEN", "R3FRESH");
        auto answer = awaitTask(RestCommon::request(m == "GET" ? URLCommon::URL_GET_USER : URLCommon::URL_UPDATE_USER,
                                                    Json{{"timezone", 1}}));
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->isSuccess);
        // The refusal shows as status -1 with kRedirectRefused as data, and one log line shows the
        // request was not retried.
        EXPECT_EQ(answer->statusCode, -1);
        EXPECT_EQ(answer->data, Json(RestCommon::kRedirectRefused));
        EXPECT_EQ(log.count(" refused :: "), 1u);  // not tried again
      }
      EXPECT_TRUE(log.contains("to another origin"));
      // On failure, prints whatever reached the other origin.
      EXPECT_EQ(elsewhere.connections, 0) << elsewhere.received.constData();

      // Within the API's origin the redirect is followed as before.
      target = QString::fromStdString(baseUrl()) + "landed";
      landedHits = 0;
      options.path = "typed";
      std::optional<std::string> none;
      ASSERT_TRUE(awaitTask(attempt(typed, options, none)));
      EXPECT_FALSE(none) << *none;
      EXPECT_EQ(landedHits, 1);
      // 307 or 308 with PUT or POST keeps the body containing R3FRESH. 301, 302 and 303 drop it,
      // and GET never has one.
      const bool keepsBody = (status == 307 || status == 308) && m != "GET";
      EXPECT_EQ(landedBody.contains("R3FRESH"), keepsBody);
    }
  }
}

}  // namespace
}  // namespace norvo::test
