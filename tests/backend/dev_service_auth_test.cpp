// The dev service's tokens over loopback: every authorised route (REST, the
// signed log URL, the live socket) checks them, they expire, a refresh ends
// the access token issued with it; and the typed client gets through an
// expiry by refreshing, end to end.

#include <QWebSocket>

#include "audio_stream_ws.h"
#include "audio_upload_routes.h"
#include "backend_test_util.h"
#include "network_core/api_client.h"
#include "network_core/interceptors.h"
#include "rest_routes.h"

namespace norvo::test {
namespace {

// Wires the dev service's REST, audio-upload and live-socket routes onto the base fixture's
// loopback server. All three share one DevTokens registry whose clock is the test's `now_`, so
// expiry is driven by moving `now_` instead of waiting.
class DevServiceAuthTest : public BackendTest {
 protected:
  void SetUp() override {
    // Must run first: it starts the server and sets `port_`, which the upload routes below
    // receive.
    BackendTest::SetUp();
    // Access tokens live 60 seconds on the test clock; the first test depends on this for its
    // +59/+60 second boundary.
    tokens_->accessSeconds = 60;
    // The lambda reads `now_` at every check, so later assignments to `now_` take effect without
    // registering anything again.
    tokens_->now = [this] { return now_; };
    registerRestRoutes(server_, tokens_);
    registerAudioUploadRoutes(server_, dir_.filePath("service"), port_, tokens_);
    // The stream service uses the same "service" folder as the upload routes. It is a member
    // because the routes are registered with a reference to it and must not outlive it.
    audio_ = std::make_unique<dev::AudioStreamService>(dir_.filePath("service"));
    audio_->setTokens(tokens_);
    dev::registerAudioStreamRoutes(server_, *audio_);
  }

  // Sends one request through the shared transport to this fixture's server. An empty token sends
  // no Authorization header. A time-out yields a default-constructed HttpResponse, so the status
  // checks fail instead of hanging.
  HttpResponse call(const QByteArray& method, const std::string& path, const std::string& token,
                    const QByteArray& body = {}) {
    HttpRequest req;
    req.method = method;
    req.url = QUrl(QString::fromStdString(baseUrl() + path));
    req.headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + QByteArray::fromStdString(token));
    req.body = body;
    return awaitTask(QtHttpTransport::shared()->send(req)).value_or(HttpResponse{});
  }
  Json tokensFrom(const HttpResponse& r) { return Json::parse(r.body.toStdString()); }

  // The first message the live socket sends for `token` ("session_created"
  // or "error").
  std::string socketAnswer(const std::string& token) {
    QWebSocket ws;
    std::string type;
    QObject::connect(&ws, &QWebSocket::textMessageReceived, [&](const QString& text) {
      // Only the first message counts; later ones are ignored. A message without "type" gives "?",
      // which still ends the wait below.
      if (type.empty()) type = Json::parse(text.toStdString()).value("type", "?");
    });
    ws.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/audio/stream/ws?token=%2")
                     .arg(port_)
                     .arg(QString::fromStdString(token))));
    // If nothing arrives before the bounded wait gives up, `type` stays empty and the caller's
    // comparison fails.
    waitUntil([&] { return !type.empty(); });
    // Drops the connection at once, without a close handshake, before the socket leaves scope.
    ws.abort();
    return type;
  }

  // What each authorised route answers to `token`.
  void expectAccess(const std::string& token, bool allowed) {
    // Labels failures with the token and the expectation, since one test calls this several times.
    SCOPED_TRACE(token + (allowed ? " allowed" : " refused"));
    const int want = allowed ? 200 : 401;
    EXPECT_EQ(call("GET", "authentication/me", token).status, want);
    EXPECT_EQ(call("GET", "meetings/ongoing", token).status, want);
    // The signed log URL is checked like the REST routes, with the same 200/401 split.
    EXPECT_EQ(call("GET", "audio/signed-url?id=log1", token).status, want);
    EXPECT_EQ(socketAnswer(token), allowed ? "session_created" : "error");
  }

  // Fixed start time; every expiry in these tests is measured from it.
  QDateTime now_ = QDateTime::fromString("2030-01-01T00:00:00Z", Qt::ISODate);
  std::shared_ptr<DevTokens> tokens_ = std::make_shared<DevTokens>();
  std::unique_ptr<dev::AudioStreamService> audio_;
};

TEST_F(DevServiceAuthTest, TokensAreCheckedExpireAndEndWithTheirRefresh) {
  const auto login = call("POST", "authentication/login", "",
                          R"({"method":"simple_auth","data":{"email":"dev@norvo.local","password":"password"}})");
  ASSERT_EQ(login.status, 200);
  const Json first = tokensFrom(login);
  const std::string a1 = first["access_token"], r1 = first["refresh_token"];
  expectAccess(a1, true);
  expectAccess("made-up", false);

  // Refreshing with r1 issues a new pair. The checks below show that a1 is then refused although
  // its 60 seconds have not passed.
  const auto refreshed = call("POST", "authentication/refresh", "", QByteArray::fromStdString(Json{{"refresh_token", r1}}.dump()));
  ASSERT_EQ(refreshed.status, 200);
  const Json second = tokensFrom(refreshed);
  const std::string a2 = second["access_token"];
  expectAccess(a1, false);  // still within its lifetime, but refreshed away
  expectAccess(a2, true);
  // Reusing r1 is refused, so each refresh token works once.
  EXPECT_EQ(call("POST", "authentication/refresh", "", QByteArray::fromStdString(Json{{"refresh_token", r1}}.dump())).status,
            401);

  // a2 was issued at the start time, since the clock has not moved. At +59 s it is within its 60 s
  // and still allowed. At +60 s it is refused, so a token is dead from exactly accessSeconds on.
  now_ = now_.addSecs(59);
  expectAccess(a2, true);
  now_ = now_.addSecs(1);
  expectAccess(a2, false);
}

TEST_F(DevServiceAuthTest, TheTypedClientRefreshesAnExpiredTokenAndRepeats) {
  const Json signedIn = tokensFrom(call("POST", "authentication/login", "",
                                        R"({"method":"simple_auth","data":{"email":"dev@norvo.local","password":"password"}})"));
  // The client's copy still looks valid; the service has let it expire.
  storeToken(signedIn["access_token"], signedIn["refresh_token"]);
  // The stored copy keeps the far-future expiry from storeToken, so the client sends it as is. The
  // service clock is now an hour on, so the first call gets 401 and the interceptor must refresh
  // and repeat.
  now_ = now_.addSecs(3600);

  auto http = std::make_shared<HttpClient>(QtHttpTransport::shared());
  // The interceptor shares the client's HttpClient, so its refresh goes through the same transport
  // as the request it repeats.
  ApiClientImpl api(baseUrl(), http, {std::make_shared<AuthInterceptor>(http)});
  Decoder<std::string> email = [](const Json& j) { return j.at("email").get<std::string>(); };
  auto result = awaitTask(api.get<std::string>("authentication/me", email));
  ASSERT_TRUE(result && result->isSuccess()) << (result ? result->exception().message : "no answer");
  EXPECT_EQ(result->data(), "dev@norvo.local");
  // After the repeat, the saved token holds the new access token, which the registry maps back to
  // the account.
  const auto stored = AppModel::getAppToken();
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->accessToken, signedIn["access_token"].get<std::string>());
  EXPECT_EQ(tokens_->userOf(*stored->accessToken), "dev@norvo.local");
}

// A second service in the same test: its own server and token registry over
// the same data folder, as a restarted process would have.
struct ServiceRun {
  // Each run gets a fresh registry and server over the same file, so only what the file kept
  // carries over. `forget` is passed through to the store.
  ServiceRun(const QString& file, bool forget, std::function<QDateTime()> now) {
    tokens->now = std::move(now);
    tokens->accessSeconds = 60;
    registerRestRoutes(server, tokens, RestRoutesStore{file, forget});
    // Routes are registered before listening, so the first request already finds them.
    port = server.listen(QHostAddress::LocalHost, 0);
  }
  HttpResponse call(const QByteArray& method, const std::string& path, const std::string& token,
                    const QByteArray& body = {}) {
    HttpRequest req;
    req.method = method;
    req.url = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port) + QString::fromStdString(path));
    req.headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + QByteArray::fromStdString(token));
    req.body = body;
    return awaitTask(QtHttpTransport::shared()->send(req)).value_or(HttpResponse{});
  }
  std::shared_ptr<DevTokens> tokens = std::make_shared<DevTokens>();
  QHttpServer server;
  quint16 port = 0;
};

TEST_F(DevServiceAuthTest, AccountsAndTokensOutliveTheServiceInItsDataFolder) {
  const QString file = dir_.filePath("accounts.json");
  // All runs share one clock, so moving `now_` affects every run that exists at that moment.
  auto clock = [this] { return now_; };
  Json issued, registered;
  {
    // The end of this scope destroys the server and registry, as a process exit would.
    ServiceRun first(file, false, clock);
    ASSERT_EQ(first.call("POST", "authentication/register", "",
                         R"({"email":"new@norvo.local","password":"secret1","name":"New"})").status, 200);
    const auto verified = first.call("POST", "authentication/verify-otp", "", R"({"email":"new@norvo.local","otp":"123456"})");
    ASSERT_EQ(verified.status, 200);
    registered = Json::parse(verified.body.toStdString());
    issued = Json::parse(first.call("POST", "authentication/login", "",
                                    R"({"method":"simple_auth","data":{"email":"dev@norvo.local","password":"password"}})")
                             .body.toStdString());
    ASSERT_TRUE(issued.contains("access_token"));
  }
  // The data file must be readable by neither group nor others.
  EXPECT_EQ(QFile(file).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);

  {
    // Started again: the same users with the same ids, their tokens still good.
    ServiceRun second(file, false, clock);
    const auto me = second.call("GET", "authentication/me", issued["access_token"]);
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(Json::parse(me.body.toStdString())["uid"], issued["uid"]);
    EXPECT_EQ(second.call("GET", "authentication/me", registered["access_token"]).status, 200);
    EXPECT_EQ(second.call("POST", "authentication/login", "",
                          R"({"method":"simple_auth","data":{"email":"new@norvo.local","password":"secret1"}})").status,
              200);
    // The rotation is kept too: the refresh works once, across runs.
    const QByteArray refresh = QByteArray::fromStdString(Json{{"refresh_token", issued["refresh_token"]}}.dump());
    // This refresh is done by the second run while a third is then started from the file. The
    // third refuses the same refresh token and the access token issued with it, so the rotation
    // was written out.
    ASSERT_EQ(second.call("POST", "authentication/refresh", "", refresh).status, 200);
    ServiceRun third(file, false, clock);
    EXPECT_EQ(third.call("POST", "authentication/refresh", "", refresh).status, 401);
    EXPECT_EQ(third.call("GET", "authentication/me", issued["access_token"]).status, 401);
  }

  // The temporary run ends with this statement; `fresh` was issued at the current `now_`.
  const auto fresh = Json::parse(ServiceRun(file, false, clock)
                                     .call("POST", "authentication/login", "",
                                           R"({"method":"simple_auth","data":{"email":"dev@norvo.local","password":"password"}})")
                                     .body.toStdString());
  {
    // Expiry still holds across a restart.
    now_ = now_.addSecs(60);
    // 60 s after `fresh` was issued, its lifetime is over, and a restarted run refuses it. The
    // clock is moved back afterwards so the runs below use the original time.
    ServiceRun later(file, false, clock);
    EXPECT_EQ(later.call("GET", "authentication/me", fresh["access_token"]).status, 401);
    now_ = now_.addSecs(-60);
  }
  {
    // Forgetful: earlier tokens are refused, the account (and its id) is there.
    ServiceRun forgetful(file, true, clock);
    EXPECT_EQ(forgetful.call("GET", "authentication/me", fresh["access_token"]).status, 401);
    const auto again = forgetful.call("POST", "authentication/login", "",
                                      R"({"method":"simple_auth","data":{"email":"dev@norvo.local","password":"password"}})");
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(Json::parse(again.body.toStdString())["uid"], issued["uid"]);
  }
  // Overwrites the file with text that does not parse. The run after it must still start, and the
  // dev account's login must still succeed.
  QFile broken(file);
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  broken.write("{not json");
  broken.close();
  ServiceRun afterDamage(file, false, clock);
  EXPECT_EQ(afterDamage.call("POST", "authentication/login", "",
                             R"({"method":"simple_auth","data":{"email":"dev@norvo.local","password":"password"}})").status,
            200);
}

}  // namespace
}  // namespace norvo::test
