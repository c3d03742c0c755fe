// The transport's redirect handling against two loopback servers: the
// caller's credentials never reach an origin it did not address.

#include "backend_test_util.h"
#include "network_core/http_transport.h"

namespace norvo::test {
namespace {

using Status = QHttpServerResponse::StatusCode;

struct Seen {
  QByteArray method;
  QByteArray authorization;
  QByteArray cookie;
  QByteArray body;
  int hits = 0;
};

// Records what reached it on every path.
void routeRecorder(QHttpServer& server, std::shared_ptr<Seen> seen) {
  server.route("/<arg>", [seen](const QString&, const QHttpServerRequest& req) {
    ++seen->hits;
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
        landed = Seen{};
        HttpRequest req;
        req.method = method;
        req.url = QUrl(QString::fromStdString(baseUrl()) +
                       QStringLiteral("%1/%2").arg(code).arg(crossOrigin ? otherPort : port_));
        req.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "sid=secret"}};
        if (method != "GET") req.body = "payload";
        auto response = awaitTask(transport.send(req));
        ASSERT_TRUE(response && response->completed()) << (response ? response->errorText : "no answer");
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "landed");
        ASSERT_EQ(landed.hits, 1);
        const bool keepsMethod = code == 307 || code == 308 || method == "GET";
        EXPECT_EQ(landed.method, keepsMethod ? method : QByteArray("GET"));
        EXPECT_EQ(landed.body, keepsMethod ? req.body : QByteArray());
        EXPECT_EQ(landed.authorization, crossOrigin ? QByteArray() : QByteArray("Bearer secret"));
        EXPECT_EQ(landed.cookie, crossOrigin ? QByteArray() : QByteArray("sid=secret"));
      }
    }
  }
}

TEST_F(HttpTransportTest, EndlessRedirectsAndOtherSchemesAreRefused) {
  server_.route("/loop", [] {
    QHttpServerResponse r(Status::Found);
    r.setHeader("Location", "/loop");
    return r;
  });
  server_.route("/file", [] {
    QHttpServerResponse r(Status::Found);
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

}  // namespace
}  // namespace norvo::test
