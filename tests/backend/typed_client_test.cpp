// The typed client against a loopback server: error mapping, the 401 refresh
// and repeat, offline answers from the cache, time-outs and cancellation.

#include <QLoggingCategory>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTimer>

#include "backend_test_util.h"
#include "common/scripted_http_server.h"
#include "network_core/api_client.h"
#include "network_core/interceptors.h"
#include "network_core/meetings_repository.h"
#include "data/datasource/remote/rest_common.h"
#include "data/datasource/remote/api_cache_service.h"
#include "support/clock.h"
#include "support/input_limits.h"
#include "support/logging.h"

namespace norvo::test {
namespace {

using Status = QHttpServerResponse::StatusCode;

class TypedClientTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    http_ = std::make_shared<HttpClient>(QtHttpTransport::shared());
    auto auth = std::make_shared<AuthInterceptor>(http_);
    api_ = std::make_shared<ApiClientImpl>(
        baseUrl(), http_,
        std::vector<std::shared_ptr<Interceptor>>{auth, std::make_shared<LoggingInterceptor>(),
                                                  std::make_shared<CacheInterceptor>(),
                                                  std::make_shared<AnalyticsInterceptor>()});
  }
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<ApiClientImpl> api_;
};

QHttpServerResponse answer(int status, const QByteArray& type, const QByteArray& body) {
  if (type.isEmpty()) return QHttpServerResponse(static_cast<Status>(status));
  return QHttpServerResponse(type, body, static_cast<Status>(status));
}

TEST_F(TypedClientTest, MapsErrorAnswersToExceptions) {
  struct Case {
    const char* name;
    int status;
    QByteArray type;
    QByteArray body;
    ApiExceptionKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"validation", 422, "application/json", R"({"detail":[{"msg":"email is invalid","loc":["body"]}]})",
       ApiExceptionKind::badRequest, "email is invalid"},
      {"bare500", 500, "application/json", R"({"other":1})", ApiExceptionKind::server, "Server error occurred"},
      {"blank", 500, "application/json", R"({"message":"  ","detail":"hidden"})", ApiExceptionKind::server, "  "},
      {"numeric", 500, "application/json", R"({"message":5})", ApiExceptionKind::server, "5"},
      {"text401", 401, "text/plain", "session gone", ApiExceptionKind::unauthorised, "session gone"},
      {"empty403", 403, "", "", ApiExceptionKind::unauthorised, "Unauthorized access"},
      {"error404", 404, "application/json", R"({"error":"no such meeting"})", ApiExceptionKind::badRequest,
       "no such meeting"},
  };
  for (const auto& c : cases) {
    server_.route(QStringLiteral("/err/%1").arg(c.name), [c] { return answer(c.status, c.type, c.body); });
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = awaitTask(api_->_safeRequest("GET", std::string("err/") + c.name, std::nullopt, {}));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->isSuccess());
    EXPECT_EQ(result->exception().kind(), c.kind);
    EXPECT_EQ(result->exception().message, c.message);
    EXPECT_EQ(result->exception().statusCode, c.status);
  }
}

TEST_F(TypedClientTest, DecoderFailureIsUnknownWithItsText) {
  server_.route("/list", [] { return QHttpServerResponse("application/json", "[1,2]"); });
  Decoder<int> decoder = [](const Json& j) -> int {
    if (!j.is_object()) throw std::runtime_error("expected an object");
    return 1;
  };
  auto result = awaitTask(api_->get<int>("list", decoder));
  ASSERT_TRUE(result && !result->isSuccess());
  EXPECT_EQ(result->exception().kind(), ApiExceptionKind::unknown);
  EXPECT_EQ(result->exception().message, "expected an object");
}

TEST_F(TypedClientTest, TimeoutIsNetworkAndCancelIsRequestCancelled) {
  QTcpServer silent;  // accepts and never answers
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  std::vector<QTcpSocket*> held;
  QObject::connect(&silent, &QTcpServer::newConnection, [&] { held.push_back(silent.nextPendingConnection()); });
  http_->options.baseUrl = "http://127.0.0.1:" + std::to_string(silent.serverPort()) + "/";

  FakeClock clock;
  setAppClock(&clock);
  // Uninstalled on every way out: a failed assertion below must not leave
  // the app reading a clock that is gone.
  const auto uninstall = qScopeGuard([] { setAppClock(nullptr); });
  auto pending = std::make_shared<std::optional<ApiResult<Json>>>();
  auto run = [](std::shared_ptr<ApiClientImpl> api, std::shared_ptr<std::optional<ApiResult<Json>>> out)
      -> QCoro::Task<> {
    auto t = api->_safeRequest("GET", "slow", std::nullopt, {});
    *out = co_await std::move(t);
  };
  auto task = run(api_, pending);
  ASSERT_TRUE(waitUntil([&] { return !held.empty(); }));
  clock.advance(29'999);
  QCoreApplication::processEvents();
  EXPECT_FALSE(pending->has_value());
  clock.advance(1);
  ASSERT_TRUE(waitUntil([&] { return pending->has_value(); }));
  setAppClock(nullptr);
  ASSERT_FALSE((*pending)->isSuccess());
  EXPECT_EQ((*pending)->exception().kind(), ApiExceptionKind::network);
  EXPECT_EQ((*pending)->exception().message, "No internet connection");

  RequestOptions options = http_->compose("GET", "slow");
  options.cancellation = std::make_shared<HttpCancellation>();
  auto cancellation = options.cancellation;
  auto outcome = std::make_shared<std::optional<ApiException>>();
  auto fetch = [](std::shared_ptr<HttpClient> http, RequestOptions o,
                  std::shared_ptr<std::optional<ApiException>> out) -> QCoro::Task<> {
    try {
      auto t = http->fetch(std::move(o));
      co_await std::move(t);
    } catch (const ClientError& e) {
      *out = mapClientException(e);
    }
  };
  auto task2 = fetch(http_, options, outcome);
  // Let the request get under way; the pool may reuse a connection it has
  // already opened, so there is no new connection to wait for.
  testing::drainEvents();
  EXPECT_FALSE(outcome->has_value());
  cancellation->cancel();
  ASSERT_TRUE(waitUntil([&] { return outcome->has_value(); }));
  EXPECT_EQ((*outcome)->kind(), ApiExceptionKind::unknown);
  EXPECT_EQ((*outcome)->message, "Request cancelled");
}

// The refresh endpoint rotates its token: a second refresh with the old one
// is refused, as a real service would.
struct RefreshServer {
  int refreshes = 0;
  int protectedCalls = 0;
  std::string validToken = "fresh";
  bool repeatFails = false;
};

void routeRefresh(QHttpServer& server, std::shared_ptr<RefreshServer> s) {
  server.route("/authentication/refresh", QHttpServerRequest::Method::Post, [s](const QHttpServerRequest& req) {
    ++s->refreshes;
    auto body = parseJson(req.body().toStdString());
    if (!body || (*body)["refresh_token"] != "r1") return QHttpServerResponse(Status::Unauthorized);
    return QHttpServerResponse("application/json",
                               R"({"access_token":"fresh","refresh_token":"r2","access_token_expires_at":"2999-01-01T00:00:00"})");
  });
  server.route("/private", [s](const QHttpServerRequest& req) {
    ++s->protectedCalls;
    if (s->repeatFails || headerOf(req, "Authorization") != "Bearer " + QByteArray::fromStdString(s->validToken))
      return QHttpServerResponse("application/json", R"({"detail":"token expired"})", Status::Unauthorized);
    return QHttpServerResponse("application/json", R"({"ok":true})");
  });
}

TEST_F(TypedClientTest, A401RefreshesOnceAndRepeatsOnce) {
  auto s = std::make_shared<RefreshServer>();
  routeRefresh(server_, s);

  storeToken("stale", "r1");
  auto ok = awaitTask(api_->_safeRequest("GET", "private", std::nullopt, {}));
  ASSERT_TRUE(ok && ok->isSuccess());
  EXPECT_EQ(ok->data(), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(s->refreshes, 1);
  EXPECT_EQ(s->protectedCalls, 2);
  EXPECT_EQ(AppModel::getAppToken()->refreshToken, "r2");

  // A repeat answered 401 again ends the call; no second refresh.
  storeToken("stale", "r1");
  *s = RefreshServer{};
  s->repeatFails = true;
  auto failed = awaitTask(api_->_safeRequest("GET", "private", std::nullopt, {}));
  ASSERT_TRUE(failed && !failed->isSuccess());
  EXPECT_EQ(failed->exception().kind(), ApiExceptionKind::unauthorised);
  EXPECT_EQ(failed->exception().message, "token expired");
  EXPECT_EQ(s->refreshes, 1);
  EXPECT_EQ(s->protectedCalls, 2);
}

TEST_F(TypedClientTest, TwoConcurrent401sShareOneRefresh) {
  auto s = std::make_shared<RefreshServer>();
  routeRefresh(server_, s);
  storeToken("stale", "r1");
  auto a = std::make_shared<std::optional<ApiResult<Json>>>();
  auto b = std::make_shared<std::optional<ApiResult<Json>>>();
  auto run = [](std::shared_ptr<ApiClientImpl> api, std::shared_ptr<std::optional<ApiResult<Json>>> out)
      -> QCoro::Task<> {
    auto t = api->_safeRequest("GET", "private", std::nullopt, {});
    *out = co_await std::move(t);
  };
  auto ta = run(api_, a);
  auto tb = run(api_, b);
  ASSERT_TRUE(waitUntil([&] { return a->has_value() && b->has_value(); }));
  EXPECT_TRUE((*a)->isSuccess());
  EXPECT_TRUE((*b)->isSuccess());
  EXPECT_EQ(s->refreshes, 1);
  EXPECT_EQ(s->protectedCalls, 4);
}

TEST_F(TypedClientTest, NoTokenPassesTheFirst401StraightThrough) {
  auto s = std::make_shared<RefreshServer>();
  routeRefresh(server_, s);
  auto result = awaitTask(api_->_safeRequest("GET", "private", std::nullopt, {}));
  ASSERT_TRUE(result && !result->isSuccess());
  EXPECT_EQ(result->exception().kind(), ApiExceptionKind::unauthorised);
  EXPECT_EQ(s->refreshes, 0);
  EXPECT_EQ(s->protectedCalls, 1);
}

TEST_F(TypedClientTest, OfflineGetIsServedFromCacheAndPostNever) {
  int gets = 0, posts = 0;
  QByteArray seenAuth = "unset";
  server_.route("/meetings/upcoming", [&](const QHttpServerRequest& req) {
    ++gets;
    seenAuth = headerOf(req, "Authorization");
    EXPECT_EQ(req.query().toString(), "page=1&limit=25");
    return QHttpServerResponse("application/json",
                               R"({"meetings":[{"id":"m1","summary":"Sync","meeting_link":"https://zoom.us/j/1"}]})");
  });
  server_.route("/echo", QHttpServerRequest::Method::Post, [&] {
    ++posts;
    return QHttpServerResponse("application/json", R"({"posted":true})");
  });
  storeToken("", "r1");  // an empty access token sends no header
  MeetingsRepositoryImpl repo(api_);
  auto online = awaitTask(repo.fetchUpcomingMeetings(25, 1));
  ASSERT_TRUE(online);
  ASSERT_EQ(online->meetings.size(), 1u);
  EXPECT_TRUE(seenAuth.isEmpty());

  setOffline(true);
  auto offline = awaitTask(repo.fetchUpcomingMeetings(25, 1));
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->meetings.at(0).title, "Sync");
  EXPECT_EQ(gets, 1);

  auto post = awaitTask(api_->post("echo", Json::object()));
  ASSERT_TRUE(post && post->isSuccess());
  EXPECT_EQ(posts, 1);  // went to the network

  // A damaged cache entry is a miss: the request goes to the network.
  for (const auto& f : QDir(AppCacheManager::instance().folder()).entryList({"*.json"}, QDir::Files)) {
    if (f == "index.json") continue;
    QFile file(AppCacheManager::instance().folder() + "/" + f);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{not json");
  }
  auto again = awaitTask(repo.fetchUpcomingMeetings(25, 1));
  ASSERT_TRUE(again);
  EXPECT_EQ(gets, 2);
}

// An answer over the cache's limit is still the answer (decoded whole, off
// the event loop), but it is not kept, and the key's earlier entry goes with
// it: offline, the request misses instead of showing what the service no
// longer says. One just under the limit is kept as before.
TEST_F(TypedClientTest, AnAnswerTooLargeToKeepIsUsedButNotKeptAndDropsTheEarlierEntry) {
  std::string summary;
  int gets = 0;
  server_.route("/meetings/upcoming", [&] {
    ++gets;
    const Json meeting{{"id", "m1"}, {"summary", summary}};
    return QHttpServerResponse("application/json",
                               QByteArray::fromStdString(Json{{"meetings", Json::array({meeting})}}.dump()));
  });
  storeToken("t1", "r1");
  MeetingsRepositoryImpl repo(api_);
  const QueryParameters query{{"page", "1"}, {"limit", "25"}};
  RequestOptions options = http_->compose("GET", "/meetings/upcoming");
  options.queryParameters = query;
  const std::string key = CacheInterceptor::_getCacheKey(options);
  const std::string refused = "[CacheInterceptor] Error saving to cache for " + key + ": answer not kept: more than " +
                              std::to_string(AppCacheManager::kMaxEntryBytes) + " bytes";
  struct Case {
    const char* name;
    size_t titleBytes;
    bool kept;
  };
  constexpr size_t kLimit = AppCacheManager::kMaxEntryBytes;
  for (const Case& c : {Case{"small", 4, true}, Case{"just under the limit", kLimit - 1024, true},
                        Case{"over the limit", kLimit + 1, false}, Case{"megabytes", 6 * kLimit, false}}) {
    SCOPED_TRACE(c.name);
    // A small answer kept first, so that a refused one has an entry to drop.
    summary = "Sync";
    setOffline(false);
    ASSERT_TRUE(awaitTask(repo.fetchUpcomingMeetings(25, 1)));
    ASSERT_TRUE(AppCacheManager::instance().getFileFromCache(key));

    summary = std::string(c.titleBytes, 'x');
    LogCapture capture;
    auto online = awaitTask(api_->_safeRequest("GET", "/meetings/upcoming", std::nullopt, query));
    ASSERT_TRUE(online && online->isSuccess());
    EXPECT_EQ(online->data().at("meetings").at(0).at("summary").get_ref<const std::string&>().size(), c.titleBytes);
    EXPECT_EQ(capture.contains(refused), !c.kept);
    EXPECT_EQ(AppCacheManager::instance().getFileFromCache(key).has_value(), c.kept);

    setOffline(true);
    const int before = gets;
    ASSERT_TRUE(awaitTask(repo.fetchUpcomingMeetings(25, 1)));
    EXPECT_EQ(gets, before + (c.kept ? 0 : 1)) << "a kept answer is served offline, a dropped one is not";
  }
}

// An answer past the API's size limit ends its request as an error in both
// backend clients, once (the older client does not try again or answer from
// its cache instead); one at the limit is taken.
TEST_F(TypedClientTest, AnAnswerPastTheSizeLimitIsAnErrorInBothClients) {
  QByteArray body;
  int calls = 0;
  server_.route("/authentication/me", [&] {
    ++calls;
    return QHttpServerResponse("application/json", body);
  });
  storeToken("t1", "r1");
  ApiCacheService::saveDataWithCache(RestCommon::apiUri("/authentication/me").toString().toStdString(),
                                     R"({"name":"Ada"})");
  const std::string limit = std::to_string(input_limits::kServiceAnswerBytes);
  for (const int64_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    // A JSON text whose string fills the answer to the limit, and one byte more.
    body = "\"" + QByteArray(input_limits::kServiceAnswerBytes - 2 + extra, 'x') + "\"";
    // Tens of megabytes through the loopback and the decoder: on a machine
    // busy with other tests that takes more than the usual bound, so the
    // wait is generous (it bounds a hang, it measures nothing).
    constexpr int kLargeAnswerWaitMs = 60'000;
    auto typed = awaitTask(api_->_safeRequest("GET", "/authentication/me", std::nullopt, {}), kLargeAnswerWaitMs);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->isSuccess(), extra == 0);
    if (extra > 0) {
      EXPECT_NE(typed->exception().message.find("larger than " + limit), std::string::npos);
    }

    calls = 0;
    auto older = awaitTask(RestCommon::request(URLCommon::URL_GET_USER), kLargeAnswerWaitMs);
    ASSERT_TRUE(older);
    EXPECT_EQ(older->isSuccess, extra == 0);
    EXPECT_EQ(calls, 1);
    if (extra > 0) {
      EXPECT_EQ(older->data, "the answer is larger than " + limit + " bytes");
    }
  }
}

// A meetings refresh prints nothing per meeting or per cached answer on the
// console by default; those are debug lines of their categories, shown when
// a rule asks for them (and LogCapture sees them either way).
TEST_F(TypedClientTest, AMeetingsRefreshKeepsItsPerMeetingLinesOffTheConsoleByDefault) {
  server_.route("/meetings/upcoming", [] {
    return QHttpServerResponse("application/json", R"({"meetings":[
        {"id":"m1","summary":"Sync","meeting_link":"https://zoom.us/j/1"},
        {"id":"m2","summary":"Plan","meeting_link":"https://zoom.us/j/2"},
        {"id":"m3","summary":"Notes","meeting_type":"audio_stream"}]})");
  });
  server_.route("/meetings/ongoing", [] { return QHttpServerResponse("application/json", R"({"meetings":[]})"); });
  storeToken("t1", "r1");
  MeetingsRepositoryImpl repo(api_);
  const char* perMeeting[] = {"[METRICS_DEBUG] Meeting m", "[INSIGHT_DEBUG] Meeting m", "📝 Meeting m3",
                              "[CacheInterceptor] Saving to cache: "};
  auto printed = [](const LogCapture& capture, const char* fragment) {
    size_t n = 0;
    for (const auto& line : capture.printedLines()) n += line.find(fragment) != std::string::npos;
    return n;
  };
  struct Case {
    const char* rules;
    bool shown;
  };
  for (const Case& c : {Case{"", false}, Case{"norvo.meetings.debug=true\nnorvo.cache.debug=true", true}}) {
    SCOPED_TRACE(c.rules);
    QLoggingCategory::setFilterRules(QString::fromLatin1(c.rules));
    const auto restore = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    LogCapture capture;
    ASSERT_TRUE(awaitTask(repo.fetchUpcomingMeetings(25, 1)));
    ASSERT_TRUE(awaitTask(repo.fetchOngoingMeetings()));
    for (const char* fragment : perMeeting) {
      EXPECT_GT(capture.count(fragment), 0u) << fragment;  // still written, for whoever captures them
      EXPECT_EQ(printed(capture, fragment), c.shown ? capture.count(fragment) : 0u) << fragment;
    }
    EXPECT_EQ(capture.count("[METRICS_DEBUG]"), 3u);
  }
}

TEST_F(TypedClientTest, MeetingsRepositoryThrowsOnWrongShapes) {
  server_.route("/meetings/ongoing", [] { return QHttpServerResponse("application/json", R"({"meetings":"x"})"); });
  server_.route("/meetings/upcoming", [] { return QHttpServerResponse("application/json", R"({})"); });
  MeetingsRepositoryImpl repo(api_);
  auto expectUnknown = [](QCoro::Task<> task) {
    auto caught = std::make_shared<std::optional<ApiExceptionKind>>();
    auto run = [](QCoro::Task<> t, std::shared_ptr<std::optional<ApiExceptionKind>> out) -> QCoro::Task<> {
      try {
        co_await std::move(t);
      } catch (const UnknownException& e) {
        *out = e.kind();
      }
    };
    auto w = run(std::move(task), caught);
    EXPECT_TRUE(waitUntil([&] { return caught->has_value(); }));
  };
  expectUnknown([](MeetingsRepositoryImpl& r) -> QCoro::Task<> {
    auto t = r.fetchOngoingMeetings();
    co_await std::move(t);
  }(repo));
  expectUnknown([](MeetingsRepositoryImpl& r) -> QCoro::Task<> {
    auto t = r.fetchUpcomingMeetings(25, 1);
    co_await std::move(t);
  }(repo));
}


// ---- answers cut short, and answers that outlive their account ------------

using testing::ScriptedHttpServer;
using Ending = ScriptedHttpServer::Ending;

// Runs `then` on the event loop's next turn once the wrapped transport has
// an answer: while a large answer is decoded on the worker thread.
struct ThenAfterAnswer final : HttpTransport {
  std::shared_ptr<HttpTransport> inner = QtHttpTransport::shared();
  std::function<void()> then;
  QCoro::Task<HttpResponse> send(HttpRequest request) override {
    auto task = inner->send(std::move(request));
    HttpResponse answer = co_await std::move(task);
    if (then) QTimer::singleShot(0, QCoreApplication::instance(), std::exchange(then, nullptr));
    co_return answer;
  }
};

std::shared_ptr<ApiClientImpl> typedClientOf(quint16 port, std::shared_ptr<HttpTransport> transport) {
  auto http = std::make_shared<HttpClient>(std::move(transport));
  return std::make_shared<ApiClientImpl>(
      "http://127.0.0.1:" + std::to_string(port) + "/", http,
      std::vector<std::shared_ptr<Interceptor>>{std::make_shared<AuthInterceptor>(http),
                                                std::make_shared<LoggingInterceptor>(),
                                                std::make_shared<CacheInterceptor>(),
                                                std::make_shared<AnalyticsInterceptor>()});
}

// Every cache file that holds `text`.
QStringList cacheFilesHolding(const QByteArray& text) {
  QStringList found;
  const QDir dir(AppCacheManager::instance().folder());
  for (const QString& name : dir.entryList(QDir::Files)) {
    QFile f(dir.filePath(name));
    if (f.open(QIODevice::ReadOnly) && f.readAll().contains(text)) found << name;
  }
  return found;
}

// Entries written before entries named their account, and entries of
// another account, are never served to whoever is signed in: offline the
// request misses. The account's own entries survive a restart.
TEST_F(TypedClientTest, OnlyTheSignedInAccountsOwnEntriesAreServed) {
  const QString folder = dir_.filePath("owned-cache");
  auto writeIndex = [&](const Json& index) {
    QDir().mkpath(folder + "/" + AppCacheManager::kStoreKey);
    QFile f(folder + "/" + AppCacheManager::kStoreKey + "/index.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromStdString(index.dump()));
  };
  auto writeBody = [&](const QString& name, const QByteArray& body) {
    QDir().mkpath(folder + "/" + AppCacheManager::kStoreKey);
    QFile f(folder + "/" + AppCacheManager::kStoreKey + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(body);
  };
  const QString older = "00000000-0000-4000-8000-000000000001.json";
  const QString others = "00000000-0000-4000-8000-000000000002.json";
  const QString own = "00000000-0000-4000-8000-000000000003.json";
  const int64_t now = appClock().nowMs();
  AppToken token;
  token.accessToken = "t1";
  token.userId = "beta";
  ASSERT_TRUE(awaitVoid(AppModel::saveAppToken(token)));
  const std::string me = AccountScope::currentAccount();
  ASSERT_FALSE(me.empty());
  writeBody(older, R"({"title":"from an earlier version"})");
  writeBody(others, R"({"title":"alpha's"})");
  writeBody(own, R"({"title":"beta's"})");
  writeIndex(Json{{"http://h/older", {{"file", older.toStdString()}, {"validTill", now + 1000}, {"touched", now}}},
                  {"http://h/others",
                   {{"file", others.toStdString()}, {"validTill", now + 1000}, {"touched", now}, {"account", "uid:alpha"},
                    {"generation", 1}}},
                  {"http://h/own",
                   {{"file", own.toStdString()}, {"validTill", now + 1000}, {"touched", now}, {"account", me},
                    {"generation", 1}}}});
  AppCacheManager::resetInstance(folder);
  auto& cache = AppCacheManager::instance();
  EXPECT_FALSE(cache.getFileFromCache("http://h/older"));
  EXPECT_FALSE(QFile::exists(cache.folder() + "/" + older)) << "an entry that names no account was left on disk";
  EXPECT_FALSE(cache.getFileFromCache("http://h/others"));
  EXPECT_FALSE(QFile::exists(cache.folder() + "/" + others));
  EXPECT_EQ(ApiCacheService::readFromCache("http://h/others").statusCode, -1);
  auto kept = ApiCacheService::readFromCache("http://h/own");
  EXPECT_TRUE(kept.isSuccess);
  EXPECT_EQ(kept.data.value("title", ""), "beta's");
}

// An answer cut after its headers (fewer bytes than its Content-Length, a
// reset, a body that does not decompress, a gzip or deflate stream that stops
// before its end inside whole framing) is an error of the request in both
// clients and nothing of it is kept. The older client, after its three
// attempts, answers a GET from the cache as it does for every failed
// request: with what was kept before, never with the cut body. Whole
// answers, compressed or not, in either framing, are taken and kept.
TEST_F(TypedClientTest, AnAnswerCutAfterItsHeadersIsAnErrorInBothClientsAndNothingOfItIsKept) {
  using Compression = ScriptedHttpServer::Compression;
  ScriptedHttpServer::Answer shape;
  // Text that does not repeat, so that half of its compressed stream is
  // well inside the deflate data.
  QByteArray note;
  for (int i = 0; i < 300; ++i) note += QByteArray::number(i * 7919 % 1009) + "-";
  const QByteArray cutBody = R"({"name":"Eve","note":")" + note + R"("})";
  ScriptedHttpServer server([&](const ScriptedHttpServer::Request&) {
    ScriptedHttpServer::Answer a = shape;
    a.body = cutBody;
    return a;
  });
  const quint16 port = server.listen();
  ASSERT_NE(port, 0);
  RestCommon::setApiHost("127.0.0.1:" + std::to_string(port));
  auto api = typedClientOf(port, QtHttpTransport::shared());
  storeToken("t1", "r1");
  const std::string key = RestCommon::apiUri("/authentication/me").toString().toStdString();
  auto& cache = AppCacheManager::instance();

  struct Case {
    const char* name;
    Ending ending;
    Compression compression = Compression::none;
    bool chunked = false;
    qsizetype cutStreamAt = -1;
  };
  const std::vector<Case> cut = {
      {"plain, half its Content-Length", Ending::cutShort},
      {"plain, reset", Ending::resetAfterHeaders},
      {"not gzip", Ending::badCompression},
      {"gzip cut, Content-Length of the cut", Ending::streamCut, Compression::gzip},
      {"gzip cut, chunked", Ending::streamCut, Compression::gzip, true},
      {"gzip without its trailer", Ending::streamCut, Compression::gzip, false, -9},
      {"gzip whose trailer lacks its length, chunked", Ending::streamCut, Compression::gzip, true, -5},
      {"deflate cut, Content-Length of the cut", Ending::streamCut, Compression::deflate},
      {"deflate cut, chunked", Ending::streamCut, Compression::deflate, true},
      {"bare deflate cut, chunked", Ending::streamCut, Compression::bareDeflate, true},
  };
  for (const Case& c : cut) {
    SCOPED_TRACE(c.name);
    shape = ScriptedHttpServer::Answer{};
    shape.ending = c.ending;
    shape.compression = c.compression;
    shape.chunked = c.chunked;
    shape.cutStreamAt = c.cutStreamAt;
    cache.emptyCache();
    HttpRequest plain;
    plain.url = QUrl(QString::fromStdString(key));
    auto raw = awaitTask(QtHttpTransport::shared()->send(plain));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->error, HttpErrorKind::network) << raw->errorText;
    EXPECT_FALSE(raw->completed());

    auto typed = awaitTask(api->_safeRequest("GET", "/authentication/me", std::nullopt, {}));
    ASSERT_TRUE(typed);
    ASSERT_FALSE(typed->isSuccess());
    EXPECT_EQ(typed->exception().kind(), ApiExceptionKind::network);
    LogCapture log;
    auto older = awaitTask(RestCommon::request(URLCommon::URL_GET_USER));
    ASSERT_TRUE(older);
    EXPECT_FALSE(older->isSuccess);
    EXPECT_EQ(older->statusCode, -1);
    EXPECT_EQ(older->data, ApiCacheService::kNoCache);
    EXPECT_EQ(log.count(">>API attempt"), 3u);
    EXPECT_FALSE(cache.getFileFromCache(key)) << "a cut answer was kept";

    // An answer kept earlier: the typed client (online) does not fall back
    // to it; the older one does, and the cut body replaces nothing.
    ASSERT_TRUE(ApiCacheService::saveDataWithCache(key, R"({"name":"Ada"})"));
    auto typedAgain = awaitTask(api->_safeRequest("GET", "/authentication/me", std::nullopt, {}));
    ASSERT_TRUE(typedAgain);
    EXPECT_FALSE(typedAgain->isSuccess());
    auto olderAgain = awaitTask(RestCommon::request(URLCommon::URL_GET_USER));
    ASSERT_TRUE(olderAgain);
    EXPECT_TRUE(olderAgain->isSuccess);
    EXPECT_EQ(olderAgain->data.value("name", ""), "Ada");
    EXPECT_TRUE(cacheFilesHolding("Eve").isEmpty());
  }

  // The same server's whole answers are taken and kept by both.
  const std::vector<Case> whole = {
      {"plain", Ending::whole},
      {"gzip", Ending::whole, Compression::gzip},
      {"gzip, chunked", Ending::whole, Compression::gzip, true},
      {"deflate, chunked", Ending::whole, Compression::deflate, true},
      {"bare deflate", Ending::whole, Compression::bareDeflate},
  };
  for (const Case& c : whole) {
    SCOPED_TRACE(c.name);
    shape = ScriptedHttpServer::Answer{};
    shape.compression = c.compression;
    shape.chunked = c.chunked;
    cache.emptyCache();
    auto typed = awaitTask(api->_safeRequest("GET", "/authentication/me", std::nullopt, {}));
    ASSERT_TRUE(typed && typed->isSuccess());
    EXPECT_EQ(typed->data().at("note"), note.toStdString());
    cache.emptyCache();
    auto older = awaitTask(RestCommon::request(URLCommon::URL_GET_USER));
    ASSERT_TRUE(older && older->isSuccess);
    EXPECT_EQ(older->data.at("note"), note.toStdString());
    EXPECT_FALSE(cacheFilesHolding("Eve").isEmpty());
  }
}

// An answer to account A that is still on the wire, or still being decoded
// on the worker thread, when A logs out (or B signs in) is not shown to
// anyone and not kept: B, online and offline, gets B's own answer.
TEST_F(TypedClientTest, AnAnswerOfASignedOutAccountIsNeitherShownNorKept) {
  constexpr const char* kAlphaTitle = "Alpha board review";
  constexpr const char* kBetaTitle = "Beta standup";
  size_t alphaBytes = 0;
  bool holdAlpha = false;
  ScriptedHttpServer server([&](const ScriptedHttpServer::Request& r) {
    ScriptedHttpServer::Answer a;
    const bool alpha = r.header("Authorization") == "Bearer a1";
    std::string title = alpha ? kAlphaTitle : kBetaTitle;
    if (alpha) title += std::string(alphaBytes, ' ');
    a.body = QByteArray::fromStdString(Json{{"meetings", Json::array({Json{{"id", "m1"}, {"summary", title}}})}}.dump());
    a.hold = alpha && holdAlpha;
    return a;
  });
  const quint16 port = server.listen();
  ASSERT_NE(port, 0);
  RestCommon::setApiHost("127.0.0.1:" + std::to_string(port));
  auto transport = std::make_shared<ThenAfterAnswer>();
  RestCommon::setTransport(transport);
  auto restoreTransport = qScopeGuard([] { RestCommon::setTransport(nullptr); });
  auto api = typedClientOf(port, transport);
  MeetingsRepositoryImpl repo(api);

  std::vector<QCoro::Task<>> running;  // the account changes' tasks, kept alive
  auto signIn = [&](const char* uid, const char* access) {
    AppToken token;
    token.accessToken = access;
    token.refreshToken = std::string("r-") + uid;
    token.accessTokenExpiresAt = "2999-01-01T00:00:00";
    token.userId = uid;
    UserDo user;
    user.uid = uid;
    running.push_back(AppModel::saveAppToken(token));
    running.push_back(AppModel::saveUser(user));
  };
  enum class Change { logout, signInOfAnother };
  // What the wipe and the sign-in do to what an answer could write into.
  auto change = [&](Change c) {
    if (c == Change::logout) {
      AppCacheManager::instance().emptyCache();
      running.push_back(AppModel::clearAllData());
    } else {
      signIn("beta", "b1");
      AppCacheManager::instance().emptyCache();
    }
  };
  const QueryParameters query{{"page", "1"}, {"limit", "25"}};
  enum class Client { typed, older };
  enum class Moment { onTheWire, decoding };
  for (const Client client : {Client::typed, Client::older})
    for (const size_t bytes : {size_t{0}, size_t{300 * 1024}})
      for (const Change c : {Change::logout, Change::signInOfAnother})
        for (const Moment moment : {Moment::onTheWire, Moment::decoding}) {
          // Only a large answer of the typed client is decoded off the
          // event loop; the others have no moment between wire and use.
          if (moment == Moment::decoding && (client == Client::older || bytes == 0)) continue;
          SCOPED_TRACE(::testing::Message() << (client == Client::typed ? "typed" : "older") << " client, "
                                            << bytes << " bytes, "
                                            << (c == Change::logout ? "logout" : "sign-in of another")
                                            << (moment == Moment::onTheWire ? ", on the wire" : ", decoding"));
          setOffline(false);
          AppCacheManager::instance().emptyCache();
          signIn("alpha", "a1");
          alphaBytes = bytes;
          holdAlpha = moment == Moment::onTheWire;
          if (moment == Moment::decoding) transport->then = [&, c] { change(c); };

          std::optional<ApiResult<Json>> typedAnswer;
          std::optional<RestCallback> olderAnswer;
          if (client == Client::typed) {
            auto result = std::make_shared<std::optional<ApiResult<Json>>>();
            running.push_back([](std::shared_ptr<ApiClientImpl> a, QueryParameters q,
                                 std::shared_ptr<std::optional<ApiResult<Json>>> out) -> QCoro::Task<> {
              *out = co_await a->_safeRequest("GET", "/meetings/upcoming", std::nullopt, q);
            }(api, query, result));
            if (moment == Moment::onTheWire) {
              ASSERT_TRUE(waitUntil([&] { return server.held() == 1; }));
              change(c);
              server.release();
            }
            ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
            typedAnswer = std::move(*result);
            ASSERT_FALSE(typedAnswer->isSuccess()) << "the former account's answer was shown";
            EXPECT_EQ(typedAnswer->exception().message, "Request cancelled");
          } else {
            // The older client's path has no query: the user's details.
            auto result = std::make_shared<std::optional<RestCallback>>();
            running.push_back([](std::shared_ptr<std::optional<RestCallback>> out) -> QCoro::Task<> {
              *out = co_await RestCommon::request(URLCommon::URL_GET_USER);
            }(result));
            ASSERT_TRUE(waitUntil([&] { return server.held() == 1; }));
            change(c);
            server.release();
            ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
            olderAnswer = std::move(*result);
            EXPECT_FALSE(olderAnswer->isSuccess) << "the former account's answer was shown";
            EXPECT_EQ(olderAnswer->data, RestCommon::kFormerAccount);
          }
          testing::drainEvents();
          EXPECT_TRUE(cacheFilesHolding(kAlphaTitle).isEmpty()) << "the former account's answer was kept";

          // The next account, offline (nothing of its own kept yet) and
          // then online. Offline the typed client misses and asks the
          // network; the older one fails without a kept answer.
          if (c == Change::logout) {
            signIn("beta", "b1");
            AppCacheManager::instance().emptyCache();
          }
          for (const bool offline : {true, false}) {
            setOffline(offline);
            if (client == Client::typed) {
              auto next = awaitTask(repo.fetchUpcomingMeetings(25, 1));
              ASSERT_TRUE(next);
              EXPECT_EQ(next->meetings.at(0).title, kBetaTitle) << (offline ? "offline" : "online");
            } else {
              auto next = awaitTask(RestCommon::request(URLCommon::URL_GET_USER));
              ASSERT_TRUE(next);
              EXPECT_EQ(next->isSuccess, !offline);
              EXPECT_EQ(next->data.dump().find(kAlphaTitle), std::string::npos) << (offline ? "offline" : "online");
            }
          }
          testing::drainEvents();
        }
}

}  // namespace
}  // namespace norvo::test
