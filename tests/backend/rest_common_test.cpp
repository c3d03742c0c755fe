// The older client against a loopback server: three attempts, the offline
// and fallback answers from the cache, charsets, token expiry and the
// traffic recorder's redaction.

#include <QDirIterator>
#include <QTcpServer>
#include <QTcpSocket>

#include "backend_test_util.h"
#include "data/datasource/remote/api_cache_service.h"
#include "data/datasource/remote/api_handler.h"
#include "data/datasource/remote/http_traffic_recorder.h"
#include "support/clock.h"
#include "support/logging.h"

namespace norvo::test {
namespace {

using Status = QHttpServerResponse::StatusCode;

class RestCommonTest : public BackendTest {};

// A GET that fails on all three attempts is answered from the cache; a POST in the same state is
// not.
TEST_F(RestCommonTest, ThreeFailedAttemptsFallBackToCacheForGetOnly) {
  int userCalls = 0;
  server_.route("/authentication/me", [&] {
    ++userCalls;
    return QHttpServerResponse("application/json", R"({"name":"Ada","email":"ada@example.com"})");
  });
  storeToken("a1", "r1");
  auto first = awaitTask(RestCommon::request(URLCommon::URL_GET_USER));
  ASSERT_TRUE(first && first->isSuccess);
  EXPECT_EQ(first->data["name"], "Ada");

  // Now the host drops every connection: three attempts, then the cache.
  // (The transport may itself resend an idempotent request once on a
  // dropped connection, so attempts are counted from the client's log.)
  QTcpServer dropper;
  // Port 0 lets the system pick a free port.
  ASSERT_TRUE(dropper.listen(QHostAddress::LocalHost, 0));
  // Every accepted socket is aborted at once, so each attempt ends in a dropped connection rather
  // than a timeout.
  QObject::connect(&dropper, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* s = dropper.nextPendingConnection()) {
      s->abort();
      s->deleteLater();
    }
  });
  LogCapture log;
  RestCommon::setApiHost("127.0.0.1:" + std::to_string(dropper.serverPort()));
  // The cache entry is stored under the full address the request will use on the new host.
  ApiCacheService::saveDataWithCache(RestCommon::apiUri("/authentication/me").toString().toStdString(),
                                     R"({"name":"Ada"})");
  auto cached = awaitTask(RestCommon::request(URLCommon::URL_GET_USER));
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->isSuccess);
  EXPECT_EQ(cached->statusCode, 200);
  EXPECT_EQ(cached->data["name"], "Ada");
  // Exactly three attempts are logged before the cached answer.
  EXPECT_EQ(log.count(">>API attempt"), 3u);

  log.clear();
  // Same failures for a POST: no cache is consulted, and the result carries -1 and the
  // "No_cache_is_available" marker.
  auto post = awaitTask(RestCommon::request(URLCommon::URL_ACCESS_SHARED_MEETING, Json{{"share_id", "s1"}}));
  ASSERT_TRUE(post);
  EXPECT_FALSE(post->isSuccess);
  EXPECT_EQ(post->statusCode, -1);
  EXPECT_EQ(post->data, "No_cache_is_available");
  EXPECT_EQ(log.count(">>API attempt"), 3u);
}

// Offline, a request never reaches the server: a cache miss gives -1 at once, a hit gives the
// stored answer, and a POST gives -1.
TEST_F(RestCommonTest, OfflineAnswersFromCacheOrFailsAtOnce) {
  int calls = 0;
  server_.route("/auth/voice-sample-prompts", [&] {
    ++calls;
    return QHttpServerResponse("application/json", R"(["one","two"])");
  });
  storeToken("a1", "r1");
  setOffline(true);
  auto miss = awaitTask(RestCommon::request(URLCommon::URL_GET_ONBOARDING_VOICE_PROMPTS));
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->statusCode, -1);
  EXPECT_EQ(calls, 0);
  setOffline(false);
  // One online call fills the cache that the next offline call reads.
  ASSERT_TRUE(awaitTask(RestCommon::request(URLCommon::URL_GET_ONBOARDING_VOICE_PROMPTS)));
  setOffline(true);
  auto hit = awaitTask(RestCommon::request(URLCommon::URL_GET_ONBOARDING_VOICE_PROMPTS));
  ASSERT_TRUE(hit && hit->isSuccess);
  EXPECT_EQ(hit->data, Json::parse(R"(["one","two"])"));
  // Still 1: the offline hit did not call the server.
  EXPECT_EQ(calls, 1);
  auto post = awaitTask(RestCommon::request(URLCommon::URL_ACTIVATE_NOTIFICATIONS, Json{{"fcm_device_token", "d"}}));
  EXPECT_EQ(post->statusCode, -1);

  // A damaged entry is a miss, not an exception.
  ApiCacheService::saveDataWithCache("k", "{broken");
  // "{broken" cannot be parsed, so reading it yields a failed result with -1.
  const RestCallback damaged = ApiCacheService::readFromCache("k");
  EXPECT_FALSE(damaged.isSuccess);
  EXPECT_EQ(damaged.statusCode, -1);
}

// JSON types are parsed into objects; other types become a JSON string after conversion from the
// named charset, with none named read as plain text.
TEST_F(RestCommonTest, DecodesBodiesByCharset) {
  const QByteArray eAcute = "\xC3\xA9";  // é in UTF-8
  struct Case {
    QByteArray type;
    QByteArray body;
    Json expected;
  };
  // The Latin-1 case relies on byte E9 alone meaning é in that charset, where it would be invalid
  // UTF-8.
  const std::vector<Case> cases = {
      {"application/json", "{\"n\":\"" + eAcute + "\"}", Json{{"n", "é"}}},
      {"application/json; charset=utf-8", "{\"n\":\"" + eAcute + "\"}", Json{{"n", "é"}}},
      {"text/plain; charset=iso-8859-1", "caf\xE9", Json("café")},
      {"text/plain", "plain words", Json("plain words")},
  };
  for (const auto& c : cases) EXPECT_EQ(RestCommon::decodeBody(c.body, c.type), c.expected) << c.type.constData();
}

TEST_F(RestCommonTest, TokenExpiryReadsUtcAndOffsets) {
  // The clock stands at 10:30 UTC, the moment every expiry below is compared with.
  FakeClock clock(QDateTime::fromString("2024-01-01T10:30:00Z", Qt::ISODate).toMSecsSinceEpoch());
  setAppClock(&clock);
  struct Case {
    std::optional<std::string> expiry;
    bool expired;
  };
  // An expiry without a zone is read as UTC; 12:00+02:00 is 10:00 UTC, half an hour past; an
  // unreadable or missing expiry counts as expired.
  const std::vector<Case> cases = {
      {"2024-01-01T10:00:00", true},         // no zone: UTC
      {"2024-01-01T11:00:00", false},
      {"2024-01-01T11:00:00+00:00", false},  // an offset parses
      {"2024-01-01T12:00:00+02:00", true},   // 10:00 UTC
      {"not a time", true},
      {std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Each case overwrites the stored token with a new expiry.
    storeToken("a", "r", c.expiry);
    EXPECT_EQ(RestCommon::isTokenExpired(), c.expired) << c.expiry.value_or("(none)");
  }
  setAppClock(nullptr);
}

// Two callers at once share one refresh request. Fields the refresh answer lacks, such as
// defaultBotName, are kept. A 401 on refresh calls the session-expired handler and leaves the
// stored token as it was.
TEST_F(RestCommonTest, RefreshRunsOnceForConcurrentCallersAnd401RaisesSessionExpired) {
  int refreshes = 0;
  int status = 200;
  server_.route("/authentication/refresh", QHttpServerRequest::Method::Post, [&] {
    ++refreshes;
    if (status == 401) return QHttpServerResponse(Status::Unauthorized);
    return QHttpServerResponse("application/json", R"({"access_token":"a2","refresh_token":"r2"})");
  });
  AppToken token;
  token.accessToken = "a1";
  token.refreshToken = "r1";
  token.defaultBotName = "Scribe";
  ASSERT_TRUE(awaitVoid(AppModel::saveAppToken(token)));
  auto one = std::make_shared<bool>(false), two = std::make_shared<bool>(false);
  // The flag comes in as a parameter, not a capture, so the coroutine frame holds its own shared
  // pointer.
  auto run = [](std::shared_ptr<bool> done) -> QCoro::Task<> {
    auto t = RestCommon::callRefreshAuthToken();
    co_await std::move(t);
    *done = true;
  };
  // Both refreshes are started before either finishes, so the second finds the first in flight.
  auto t1 = run(one);
  auto t2 = run(two);
  ASSERT_TRUE(waitUntil([&] { return *one && *two; }));
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(AppModel::getAppToken()->accessToken, "a2");
  EXPECT_EQ(AppModel::getAppToken()->defaultBotName, "Scribe");

  int expired = 0;
  // Set only now, so the successful refresh above could not have counted.
  RestCommon::setSessionExpiredHandler([&] { ++expired; });
  status = 401;
  ASSERT_TRUE(awaitVoid(RestCommon::callRefreshAuthToken()));
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(AppModel::getAppToken()->accessToken, "a2");
}

// Accepts connections, reads requests and never answers.
struct StallingServer {
  QTcpServer server;
  std::vector<QTcpSocket*> held;
  int requests = 0;
  // Port 0 picks a free port. Sockets are kept open and never answered, so the client waits until
  // its own timeout.
  StallingServer() {
    server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        held.push_back(s);
        // Each request line ends in "HTTP/1.1\r\n", so counting that text in the bytes read counts
        // requests.
        QObject::connect(s, &QTcpSocket::readyRead, [this, s] { requests += s->readAll().count("HTTP/1.1\r\n"); });
      }
    });
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server.serverPort()); }
};

// On the fake clock each of kAttempts attempts ends exactly at kRequestTimeoutMs: one millisecond
// early nothing moves, and at the limit the next attempt starts. The GET then falls back to the
// cache.
TEST_F(RestCommonTest, EachAttemptTimesOutOnAStalledServerButALostRefreshIsNeverResent) {
  storeToken("a1", "r1");
  StallingServer stall;
  RestCommon::setApiHost(stall.host());
  ApiCacheService::saveDataWithCache(RestCommon::apiUri("/authentication/me").toString().toStdString(),
                                     R"({"name":"Ada"})");
  FakeClock clock;
  setAppClock(&clock);
  int expired = 0;
  RestCommon::setSessionExpiredHandler([&] { ++expired; });

  auto get = std::make_shared<std::optional<RestCallback>>();
  auto run = [](std::shared_ptr<std::optional<RestCallback>> out) -> QCoro::Task<> {
    auto t = RestCommon::request(URLCommon::URL_GET_USER);
    *out = co_await std::move(t);
  };
  auto task = run(get);
  for (int attempt = 1; attempt <= RestCommon::kAttempts; ++attempt) {
    ASSERT_TRUE(waitUntil([&] { return stall.requests == attempt; })) << attempt;
    clock.advance(RestCommon::kRequestTimeoutMs - 1);
    // Lets pending events and timers run, to show nothing fires before the timeout.
    testing::drainEvents();
    EXPECT_EQ(stall.requests, attempt);
    EXPECT_FALSE(get->has_value());
    clock.advance(1);
  }
  ASSERT_TRUE(waitUntil([&] { return get->has_value(); }));
  EXPECT_TRUE((*get)->isSuccess);  // from the cache
  EXPECT_EQ((*get)->data["name"], "Ada");

  // The refresh: one attempt, however long it stalls; the session stays.
  auto refreshed = std::make_shared<bool>(false);
  auto refresh = [](std::shared_ptr<bool> done) -> QCoro::Task<> {
    auto t = RestCommon::callRefreshAuthToken();
    co_await std::move(t);
    *done = true;
  };
  // Taken after the GET's attempts, so the refresh's single request is counted alone.
  const int before = stall.requests;
  auto task2 = refresh(refreshed);
  ASSERT_TRUE(waitUntil([&] { return stall.requests == before + 1; }));
  clock.advance(RestCommon::kRequestTimeoutMs);
  ASSERT_TRUE(waitUntil([&] { return *refreshed; }));
  // Three more timeouts' worth of time brings no resend.
  for (int i = 0; i < 3; ++i) clock.advance(RestCommon::kRequestTimeoutMs);
  testing::drainEvents();
  EXPECT_EQ(stall.requests, before + 1);
  // An unanswered refresh is not a refusal, so the session stays and the refresh token is
  // unchanged.
  EXPECT_EQ(expired, 0);
  EXPECT_EQ(AppModel::getAppToken()->refreshToken, "r1");
  setAppClock(nullptr);
}

// A 401 on refresh ends the session only when the stored token is still the one that was sent; a
// token stored meanwhile by another flow keeps the session and remains stored.
TEST_F(RestCommonTest, ARefusedRefreshEndsTheSessionOnlyWhenNoNewerTokenIsStored) {
  int expired = 0;
  RestCommon::setSessionExpiredHandler([&] { ++expired; });
  bool rotateElsewhere = true;
  server_.route("/authentication/refresh", QHttpServerRequest::Method::Post, [&] {
    // Another flow stored a newer token while this refresh was on the wire.
    if (rotateElsewhere) storeToken("a9", "r9");
    return QHttpServerResponse(Status::Unauthorized);
  });
  storeToken("a1", "r1");
  ASSERT_TRUE(awaitVoid(RestCommon::callRefreshAuthToken()));
  EXPECT_EQ(expired, 0);
  EXPECT_EQ(AppModel::getAppToken()->accessToken, "a9");

  rotateElsewhere = false;
  ASSERT_TRUE(awaitVoid(RestCommon::callRefreshAuthToken()));
  EXPECT_EQ(expired, 1);
}

// A refusal of a token replaced since it went out is answered by the stored
// token without a refresh, and says so: the live socket must not take the
// stored token for the fruit of a renewal. A refusal of the stored token
// refreshes.
TEST_F(RestCommonTest, ARefusedTokenReplacedMeanwhileIsAnsweredWithoutARefresh) {
  int refreshes = 0;
  server_.route("/authentication/refresh", QHttpServerRequest::Method::Post, [&] {
    ++refreshes;
    return QHttpServerResponse("application/json", R"({"access_token":"a3","refresh_token":"r3"})");
  });
  // Stored is a2. A refusal of the older a1 is answered with a2 without calling refresh; a refusal
  // of a2 itself refreshes and stores a3.
  storeToken("a2", "r2");
  EXPECT_EQ(awaitTask(RestCommon::renewRefusedAccessToken("a1")), TokenRenewal::alreadyStored);
  EXPECT_EQ(refreshes, 0);
  EXPECT_EQ(awaitTask(RestCommon::renewRefusedAccessToken("a2")), TokenRenewal::renewed);
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(AppModel::getAppToken()->accessToken, "a3");
}

TEST_F(RestCommonTest, TrafficRecorderKeepsNoCredentials) {
  // Forces recording on, whatever the default would be, so the redaction can be checked.
  HttpTrafficRecorder::setInspectorAvailableForTesting(true);
  HttpTrafficRecorder::clear();
  server_.route("/authentication/refresh", QHttpServerRequest::Method::Post, [] {
    return QHttpServerResponse("application/json", R"({"access_token":"SECRET-A","refresh_token":"SECRET-R","token_type":"bearer"})");
  });
  storeToken("SECRET-OLD", "SECRET-REFRESH");
  ASSERT_TRUE(awaitVoid(RestCommon::callRefreshAuthToken()));
  ASSERT_TRUE(awaitTask(RestCommon::request(URLCommon::URL_GET_USER)));
  const auto records = HttpTrafficRecorder::records();
  // At least the refresh and the GET were recorded.
  ASSERT_GE(records.size(), 2u);
  for (const auto& r : records) {
    // Address, both bodies and every request header name and value are joined and searched for any
    // credential.
    std::string all = r.url + r.requestBody + r.responseBody;
    for (const auto& [k, v] : r.requestHeaders) all += k.toStdString() + v.toStdString();
    EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
  }
  // The first record is the refresh answer: its token values are gone, but a harmless field such
  // as token_type is kept.
  EXPECT_NE(records.front().responseBody.find("\"token_type\":\"bearer\""), std::string::npos);

  HttpTrafficRecorder::setInspectorAvailableForTesting(false);
  HttpTrafficRecorder::clear();
  ASSERT_TRUE(awaitTask(RestCommon::request(URLCommon::URL_GET_USER)));
  EXPECT_TRUE(HttpTrafficRecorder::records().empty());
  // nullopt returns the recorder to its default.
  HttpTrafficRecorder::setInspectorAvailableForTesting(std::nullopt);
}

// Token fields are stripped from cached answers at any depth, in nested objects and arrays too,
// and never appear in logs, while the caller still receives the full answer.
TEST_F(RestCommonTest, CachedAnswersAndHandlerLogsKeepNoTokens) {
  const QByteArray answer =
      R"({"name":"Ada","accessToken":"SECRET-1","user":{"idToken":"SECRET-2","id":7},)"
      R"("sessions":[{"refresh_token":"SECRET-3","n":1}],"client_secret":"SECRET-4"})";
  server_.route("/authentication/me", [&] { return QHttpServerResponse("application/json", answer); });
  server_.route("/authentication/onboarding-languages", [&] { return QHttpServerResponse("application/json", answer); });
  storeToken("a1", "r1");
  LogCapture log;
  ASSERT_TRUE(awaitTask(RestCommon::request(URLCommon::URL_GET_USER)).value().isSuccess);
  std::optional<Json> handled;
  getOnboardingLanguages([&](std::variant<Json, RestCallback> r) {
    if (auto* j = std::get_if<Json>(&r)) handled = *j;
  });
  ASSERT_TRUE(waitUntil([&] { return handled.has_value(); }));
  EXPECT_EQ((*handled)["accessToken"], "SECRET-1");  // the caller still gets the whole answer

  // Walks every file under the cache folder; one entry per route should hold the answer.
  QDirIterator files(dir_.filePath("cache"), QDir::Files, QDirIterator::Subdirectories);
  int cached = 0;
  while (files.hasNext()) {
    QFile f(files.next());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    EXPECT_FALSE(bytes.contains("SECRET")) << f.fileName().toStdString() << ": " << bytes.constData();
    cached += bytes.contains("Ada");
  }
  EXPECT_EQ(cached, 2);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  // The handler's log line lists only the top-level key names, not their values.
  EXPECT_TRUE(log.contains("getOnboardingLanguages {name,accessToken,user,sessions,client_secret}"));

  setOffline(true);
  auto offline = awaitTask(RestCommon::request(URLCommon::URL_GET_USER));
  ASSERT_TRUE(offline && offline->isSuccess);
  // Offline, the cached copy comes back with every token field removed and the other fields kept.
  EXPECT_EQ(offline->data, Json::parse(R"({"name":"Ada","user":{"id":7},"sessions":[{"n":1}]})"));
}

TEST_F(RestCommonTest, HandlersReadTheirAnswers) {
  server_.route("/notifications/activate", QHttpServerRequest::Method::Post,
                [] { return QHttpServerResponse("application/json", R"({"message":"ok"})"); });
  server_.route("/notifications/deactivate", QHttpServerRequest::Method::Post,
                [] { return QHttpServerResponse("application/json", R"({"success":false})"); });
  Json sentUpdate;
  server_.route("/authentication/update", QHttpServerRequest::Method::Put, [&](const QHttpServerRequest& req) {
    sentUpdate = Json::parse(req.body().toStdString());
    return QHttpServerResponse("text/plain", "saved");
  });
  storeToken("a1", "r1");
  // An answer with a message and no success field counts as true, and success:false counts as
  // false.
  EXPECT_EQ(awaitTask(setNotificationStatus(true, "dev")), true);
  EXPECT_EQ(awaitTask(setNotificationStatus(false, "dev")), false);
  // A plain-text "saved" answer counts as success, and the body sends the timezone as a floating
  // number next to the version.
  EXPECT_EQ(awaitTask(updateTimezoneAndAppVersion("1.2.3")), true);
  EXPECT_TRUE(sentUpdate["timezone"].is_number_float());
  EXPECT_EQ(sentUpdate["version"], "1.2.3");
}

}  // namespace
}  // namespace norvo::test
