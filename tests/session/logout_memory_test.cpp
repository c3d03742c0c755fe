// A logout leaves nothing of the signed-out user in the process's memory:
// every holder the module wires (and the pending-upload cards) is filled as a
// session of that user fills it, the real wipe runs over real stores, and
// each holder is empty afterwards. A web app page that says hello after the
// logout is sent nothing of that user, and late transcript lines of the
// user's sessions do not start the next user's transcript.

#include <algorithm>
#include <gtest/gtest.h>

#include "common/scripted_http_server.h"
#include "core/pending_web_path.h"
#include "core/recording/recording_session_service.h"
#include "core/web_shell/shell_web_controller.h"
#include "core/web_shell/web_bridge_services.h"
#include "core/web_shell/web_shell_bridge.h"
#include "data/datasource/remote/app_cache_manager.h"
#include "data/datasource/remote/http_traffic_recorder.h"
#include "data/datasource/remote/meetings_manager.h"
#include "data/datasource/remote/rest_common.h"
#include "data/services/local_data_cleaner.h"
#include "module/composition_root.h"
#include "network_core/api_client.h"
#include "network_core/interceptors.h"
#include "network_core/meetings_repository.h"
#include "presentation/auth/login_cubit.h"
#include "presentation/auth/sign_in_session.h"
#include "presentation/onboarding/onboarding_option_data.h"
#include "session_test_support.h"
#include "support/signed_in_user_memory.h"

namespace norvo {
namespace {

using namespace session_test;
using testing::drainEvents;

constexpr const char* kTitle = "Alpha board review";
constexpr const char* kSpoken = "Alpha said the budget doubles";
constexpr const char* kCardTitle = "Alpha standup";
constexpr const char* kWebPath = "/meetings/alpha-share";

// A browser that records the scripts the bridge runs in the page.
class ScriptLog final : public ShellWebController {
 public:
  void configure(NavigationPolicy, PageFinished, MainFrameError, Progress) override {}
  QCoro::Task<> setUserAgent(QString) override { co_return; }
  QWidget* buildWidget() override { return nullptr; }
  QCoro::Task<> loadUrl(QUrl url) override {
    loads.push_back(url.toString());
    co_return;
  }
  QCoro::Task<> runJavaScript(QString script) override {
    scripts.push_back(script);
    co_return;
  }
  QCoro::Task<> runJavaScriptInOrigin(QString script, QUrl) override {
    scripts.push_back(script);
    co_return;
  }
  void setJsMessageHandler(QString, JsHandler, QUrl) override {}
  void removeJsMessageHandler(QString) override {}
  QCoro::Task<> clearAllCookies() override { co_return; }
  QCoro::Task<> clearOriginStorage(QUrl) override { co_return; }
  void dispose() override {}

  QString all() const { return scripts.join('\n') + '\n' + loads.join('\n'); }
  QStringList scripts, loads;
};

// Answers every request with the user's data.
struct AnsweringTransport final : HttpTransport {
  QCoro::Task<HttpResponse> send(HttpRequest) override {
    HttpResponse r;
    r.status = 200;
    r.body = QByteArray(R"({"title":")") + kTitle + R"("})";
    co_return r;
  }
};

Json transcriptLine(const std::string& text) {
  return Json{{"utterance_id", "u1"}, {"speaker", "Speaker 1"}, {"is_final", true}, {"text", text}};
}

enum class Logout { chosen, sessionExpired };

class LogoutMemoryTest : public ::testing::TestWithParam<Logout> {
 protected:
  void SetUp() override {
    AppCacheManager::resetInstance(env.tmp.filePath("cache"));
    runTask(VoiceNoteDataStorage::initialize());
    runTask(SessionDurationStorage::initialize());
    HttpTrafficRecorder::setInspectorAvailableForTesting(true);
    installSignedInUserMemory();
  }
  void TearDown() override {
    RestCommon::setApiHost(std::nullopt);
    signedInUserMemory().clear();
    HttpTrafficRecorder::setInspectorAvailableForTesting(std::nullopt);
    HttpTrafficRecorder::clear();
    PendingWebPath::set(std::nullopt);
    PendingWebPath::setShareId(std::nullopt);
    OnboardingOptionData::instance().resetForTesting();
    MeetingsManager::instance().clearAll();
    RecordingSessionService::endInstance();
    PendingUploadSessionManager::endInstance();
    drainEvents();
  }

  // The typed client with the app's interceptors, against a loopback server
  // that the older client (sign-in, refresh) calls too, until TearDown.
  static std::shared_ptr<ApiClientImpl> typedApiAt(quint16 port) {
    RestCommon::setApiHost("127.0.0.1:" + std::to_string(port));
    auto http = std::make_shared<HttpClient>(QtHttpTransport::shared());
    return std::make_shared<ApiClientImpl>(
        "http://127.0.0.1:" + std::to_string(port) + "/", http,
        std::vector<std::shared_ptr<Interceptor>>{std::make_shared<AuthInterceptor>(http),
                                                  std::make_shared<LoggingInterceptor>(),
                                                  std::make_shared<CacheInterceptor>(),
                                                  std::make_shared<AnalyticsInterceptor>()});
  }
  // Through the app's sign-in steps, as `uid` with `token` (its refresh
  // token "refresh-<uid>").
  static void signIn(const char* uid, const char* token) {
    LoginResponse response;
    response.accessToken = token;
    response.refreshToken = std::string("refresh-") + uid;
    response.accessTokenExpiresAt = "2999-01-01T00:00:00Z";
    response.uid = uid;
    response.email = std::string(uid) + "@example.com";
    response.onboardingCompleted = true;
    runTask(persistLoginResponse(response));
    runTask(onLoginSuccess());
  }

  // The first upcoming meeting's title as "shown: <title>", or the
  // failure's message, once the typed client answers.
  static QCoro::Task<> firstMeetingTitle(MeetingsRepositoryImpl& repo, std::shared_ptr<std::optional<std::string>> out) {
    try {
      auto page = co_await repo.fetchUpcomingMeetings(25, 1);
      *out = "shown: " + page.meetings.at(0).title.value_or("");
    } catch (const ApiException& e) {
      *out = e.message;
    }
  }

  // The signed-in account's own upcoming meetings come first, offline (from
  // the cache) and online.
  void expectOwnMeetings(MeetingsRepositoryImpl& meetings, const std::string& title) {
    for (const bool online : {false, true}) {
      env.setOnline(online);
      std::optional<Meetings> own;
      runTask([](MeetingsRepositoryImpl& repo, std::optional<Meetings>& out) -> QCoro::Task<> {
        out = co_await repo.fetchUpcomingMeetings(25, 1);
      }(meetings, own));
      ASSERT_TRUE(own) << (online ? "online" : "offline");
      EXPECT_EQ(own->meetings.at(0).title, title) << (online ? "online" : "offline");
    }
  }

  void logout() {
    if (GetParam() == Logout::chosen)
      runTask(LocalDataCleaner::clearAllLocalData());
    else
      runTask(LocalDataCleaner::clearAllLocalData(LocalDataCleaner::Keep{"user-alpha"}));
    drainEvents();
  }

  SessionEnvironment env;
};

TEST_P(LogoutMemoryTest, EveryHolderIsEmptyAfterTheLogoutAndTheNextPageHearsNothingOfTheUser) {
  auto& service = RecordingSessionService::instance();
  auto& pending = PendingUploadSessionManager::instance();
  // A recording of the user: its transcript, speaker events while it ran,
  // then its stop (uploading, with its title), then its upload.
  service.state.setValue(RecordingState(DisclosureState::idle(), RecordingPhase::recording, 1'000, 0, kTitle, sid(1), 0, 1));
  service.onLiveTranscript(transcriptLine(kSpoken), sid(1));
  service._onSpeakerActivity(1'000, 0.5, 0.1);
  service.inputLevel.setValue(0.7);
  service.lastUploadedSessionId.setValue(sid(3));
  service.state.setValue(RecordingState(DisclosureState::idle(), RecordingPhase::uploading, std::nullopt, 42, kTitle,
                                        sid(1), 3, 4));
  // One of the user's recordings waits as a pending-upload card.
  env.addSession(sid(2), QDateTime::currentDateTime(), true, 2, kCardTitle);
  runTask(pending.initialize());
  // What waits for the web app's next page, the onboarding answers, the
  // network inspector's traffic and the meeting lists.
  PendingWebPath::set(std::string(kWebPath));
  PendingWebPath::setShareId(std::string("alpha-share"));
  OnboardingOptionData::instance().addPreferenceSelection(Profile{"Role", {"Alpha's role"}});
  OnboardingOptionData::instance().onboardingVoicePrompts = {"Alpha reads this"};
  {
    HttpTrafficRecorder inspector(std::make_shared<AnsweringTransport>());
    HttpRequest request;
    request.url = QUrl("http://127.0.0.1:1/meetings");
    runTask(inspector.send(request));
  }
  CalendarMeetingDo meeting;
  meeting.title = kTitle;
  MeetingsManager::instance().meetings.push_back(meeting);

  struct Holder {
    const char* name;
    std::function<bool()> holdsUserData;
  };
  const std::vector<Holder> holders = {
      {"transcript lines", [&] { return !service.bufferedTranscript().empty(); }},
      {"transcript session", [&] { return service.transcriptSessionId().has_value(); }},
      {"speaker events", [&] { return service.pendingSpeakerEvents() > 0; }},
      {"input level", [&] { return service.inputLevel.value() > 0; }},
      {"last uploaded session", [&] { return service.lastUploadedSessionId.value().has_value(); }},
      {"published recording state",
       [&] {
         const auto& s = service.state.value();
         return s.phase() != RecordingPhase::idle || s.title() || s.sessionId() || s.totalChunks() > 0;
       }},
      {"pending-upload cards", [&] { return !pending.pendingSessions().empty(); }},
      {"published pending-upload cards", [&] { return !pending.sessionsNotifier.value().sessions.empty(); }},
      {"pending web path", [] { return PendingWebPath::value().has_value(); }},
      {"pending share id", [] { return PendingWebPath::shareId().has_value(); }},
      {"onboarding answers", [] { return !OnboardingOptionData::instance().selectedOptions.profile.empty(); }},
      {"voice prompts", [] { return !OnboardingOptionData::instance().onboardingVoicePrompts.empty(); }},
      {"network inspector", [] { return !HttpTrafficRecorder::records().empty(); }},
      {"meeting lists", [] { return !MeetingsManager::instance().meetings.empty(); }},
  };
  for (const auto& h : holders) ASSERT_TRUE(h.holdsUserData()) << h.name << " was not filled";

  logout();

  for (const auto& h : holders) EXPECT_FALSE(h.holdsUserData()) << h.name << " still holds the former user's data";
  // The module wires the tray and its panels too (their own test shows what
  // they drop).
  const auto wired = signedInUserMemory().holders();
  EXPECT_NE(std::find(wired.begin(), wired.end(), "tray and panels"), wired.end());

  // A late line of the former user's session (its socket still closing)
  // starts nothing; the next user's first line is taken.
  service.onLiveTranscript(transcriptLine(kSpoken), sid(1));
  EXPECT_TRUE(service.bufferedTranscript().empty());
  service.onLiveTranscript(transcriptLine("Beta's first words"), std::nullopt);
  EXPECT_EQ(service.bufferedTranscript().size(), 1u);

  // The next user's page says hello: nothing of the former user comes.
  ScriptLog browser;
  WebShellBridge bridge(browser, WebBridgeServices::app());
  bridge.attach();
  bridge._onMessage(QStringLiteral(R"({"v":1,"kind":"request","id":"hello","method":"app.hello"})"));
  ASSERT_TRUE(waitUntil([&] { return browser.all().contains("\\\"response\\\""); }));
  drainEvents();
  bridge.detach();
  const QString sent = browser.all();
  EXPECT_TRUE(sent.contains("recording.state")) << sent.toStdString();
  for (const std::string& former : {sid(1), sid(2), sid(3), std::string(kTitle), std::string(kSpoken),
                                    std::string(kCardTitle), std::string(kWebPath), std::string("alpha-share")})
    EXPECT_FALSE(sent.contains(QString::fromStdString(former))) << former << " reached the next page:\n"
                                                               << sent.toStdString();
}

// The user's meetings request is still on the wire (a small answer, and one
// large enough to be decoded on the worker thread) when the real wipe runs,
// and the next account signs in through the real sign-in steps before the
// answer arrives or after: the answer reaches neither its caller nor the
// response cache, and the next account gets its own meetings, offline and
// online.
TEST_P(LogoutMemoryTest, AnAnswerOnTheWireDuringTheLogoutReachesNeitherTheCacheNorTheNextAccount) {
  constexpr const char* kBetaTitle = "Beta planning";
  size_t padding = 0;
  bool holdDetails = false;
  testing::ScriptedHttpServer server([&](const testing::ScriptedHttpServer::Request& r) {
    testing::ScriptedHttpServer::Answer a;
    const bool alpha = r.header("Authorization") == "Bearer alpha-token";
    if (r.path() != "/meetings/upcoming") {
      // The user's details: the signed-out user's are held too.
      a.body = alpha ? QByteArray(R"({"name":")") + kTitle + R"("})" : QByteArray(R"({"name":"Beta"})");
      a.hold = alpha && holdDetails;
      return a;
    }
    const std::string title = alpha ? std::string(kTitle) + std::string(padding, ' ') : std::string(kBetaTitle);
    a.body = QByteArray::fromStdString(Json{{"meetings", Json::array({Json{{"id", "m1"}, {"summary", title}}})}}.dump());
    a.hold = alpha;
    return a;
  });
  const quint16 port = server.listen();
  ASSERT_NE(port, 0);
  MeetingsRepositoryImpl meetings(typedApiAt(port));
  auto cacheHolds = [](const std::string& text) {
    const QDir dir(AppCacheManager::instance().folder());
    for (const QString& name : dir.entryList(QDir::Files)) {
      QFile f(dir.filePath(name));
      if (f.open(QIODevice::ReadOnly) && f.readAll().contains(QByteArray::fromStdString(text))) return true;
    }
    return false;
  };

  for (const size_t bytes : {size_t{0}, size_t{300 * 1024}})
    for (const bool nextSignsInFirst : {false, true}) {
      SCOPED_TRACE(::testing::Message() << bytes << " bytes of padding"
                                        << (nextSignsInFirst ? ", the next account signs in before the answer" : ""));
      padding = bytes;
      env.setOnline(true);
      const size_t seenBefore = server.requests().size();
      signIn("user-alpha", "alpha-token");
      // The sign-in asks for the user's details itself: that request must
      // have been answered before the details are held, or it is held too.
      ASSERT_TRUE(waitUntil([&] {
        const auto& seen = server.requests();
        return std::any_of(seen.begin() + static_cast<std::ptrdiff_t>(seenBefore), seen.end(),
                           [](const auto& r) { return r.path() == "/authentication/me"; });
      }));
      drainEvents();
      holdDetails = true;
      // The older client's request of the user's details is on the wire too.
      auto details = std::make_shared<std::optional<RestCallback>>();
      auto askDetails = [](std::shared_ptr<std::optional<RestCallback>> out) -> QCoro::Task<> {
        *out = co_await RestCommon::request(URLCommon::URL_GET_USER);
      }(details);
      auto former = std::make_shared<std::optional<std::string>>();
      auto ask = firstMeetingTitle(meetings, former);
      ASSERT_TRUE(waitUntil([&] { return server.held() == 2; }));
      holdDetails = false;

      logout();
      if (nextSignsInFirst) signIn("user-beta", "beta-token");
      server.release();
      ASSERT_TRUE(waitUntil([&] { return former->has_value(); }));
      EXPECT_EQ(**former, "Request cancelled") << "the signed-out user's answer was shown";
      ASSERT_TRUE(waitUntil([&] { return details->has_value(); }));
      EXPECT_FALSE((*details)->isSuccess);
      EXPECT_EQ((*details)->data.dump().find(kTitle), std::string::npos);
      drainEvents();
      EXPECT_FALSE(cacheHolds(kTitle)) << "the signed-out user's answer was kept";
      // The network inspector, emptied by the logout, does not take up the
      // signed-out user's late call (the next account's own calls it does).
      if (!nextSignsInFirst)
        for (const auto& record : HttpTrafficRecorder::records())
          ADD_FAILURE() << "the network inspector took up " << record.url;

      if (!nextSignsInFirst) signIn("user-beta", "beta-token");
      expectOwnMeetings(meetings, kBetaTitle);
      logout();
    }
}

// A call of the signed-out user that the service refused with 401 waits for
// its token refresh while the logout runs and the next account signs in: it
// is not repeated with the next account's token, in either client.
TEST_P(LogoutMemoryTest, ACallWaitingForItsRefreshIsNotRepeatedWithTheNextAccountsToken) {
  testing::ScriptedHttpServer server([&](const testing::ScriptedHttpServer::Request& r) {
    testing::ScriptedHttpServer::Answer a;
    if (r.path() == "/authentication/refresh") {
      a.body = R"({"accessToken":"alpha-token-2","refreshToken":"refresh-2"})";
      a.hold = true;
      return a;
    }
    a.status = r.header("Authorization") == "Bearer alpha-token" ? 401 : 200;
    a.body = R"({"meetings":[]})";
    return a;
  });
  const quint16 port = server.listen();
  ASSERT_NE(port, 0);
  MeetingsRepositoryImpl meetings(typedApiAt(port));

  env.setOnline(true);
  signIn("user-alpha", "alpha-token");
  drainEvents();
  auto done = std::make_shared<bool>(false);
  auto ask = [](MeetingsRepositoryImpl& repo, std::shared_ptr<bool> out) -> QCoro::Task<> {
    try {
      co_await repo.fetchUpcomingMeetings(25, 1);
    } catch (const ApiException&) {
    }
    *out = true;
  }(meetings, done);
  ASSERT_TRUE(waitUntil([&] { return server.held() == 1; })) << "the refresh never went out";

  logout();
  signIn("user-beta", "beta-token");
  server.release();
  ASSERT_TRUE(waitUntil([&] { return *done; }));
  drainEvents();
  int asked = 0;
  for (const auto& r : server.requests()) {
    if (r.path() != "/meetings/upcoming") continue;  // the sign-ins' own calls
    ++asked;
    EXPECT_NE(r.header("Authorization"), "Bearer beta-token")
        << "the signed-out user's call was repeated with the next account's token";
  }
  EXPECT_EQ(asked, 1);
  logout();
}

// The signed-out account's refresh is still on the wire when the next
// account's call needs a refresh of its own: that call does not take the
// former account's refresh as its own (which stores nothing, leaving it with
// the refused token), but refreshes its own token once the other is done.
TEST_P(LogoutMemoryTest, TheNextAccountsCallRefreshesItsOwnTokenNotTheSignedOutAccounts) {
  testing::ScriptedHttpServer server([&](const testing::ScriptedHttpServer::Request& r) {
    testing::ScriptedHttpServer::Answer a;
    if (r.path() == "/authentication/refresh") {
      const bool alpha = r.body.contains("refresh-user-alpha");
      a.body = alpha ? R"({"access_token":"alpha-token-2","refresh_token":"refresh-alpha-2",)"
                       R"("access_token_expires_at":"2999-01-01T00:00:00Z"})"
                     : R"({"access_token":"beta-token-2","refresh_token":"refresh-beta-2",)"
                       R"("access_token_expires_at":"2999-01-01T00:00:00Z"})";
      a.hold = alpha;
      return a;
    }
    if (r.path() != "/meetings/upcoming") {  // the sign-ins' own calls
      a.body = R"({"name":"someone"})";
      return a;
    }
    const QByteArray auth = r.header("Authorization");
    a.status = auth == "Bearer alpha-token" || auth == "Bearer beta-token" ? 401 : 200;
    a.body = R"({"meetings":[]})";
    return a;
  });
  const quint16 port = server.listen();
  ASSERT_NE(port, 0);
  MeetingsRepositoryImpl meetings(typedApiAt(port));
  auto ask = [](MeetingsRepositoryImpl& repo, std::shared_ptr<std::optional<bool>> out) -> QCoro::Task<> {
    try {
      co_await repo.fetchUpcomingMeetings(25, 1);
      *out = true;
    } catch (const ApiException&) {
      *out = false;
    }
  };

  env.setOnline(true);
  signIn("user-alpha", "alpha-token");
  drainEvents();
  auto former = std::make_shared<std::optional<bool>>();
  auto formerCall = ask(meetings, former);
  ASSERT_TRUE(waitUntil([&] { return server.held() == 1; })) << "the first account's refresh never went out";

  logout();
  signIn("user-beta", "beta-token");
  auto next = std::make_shared<std::optional<bool>>();
  auto nextCall = ask(meetings, next);
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& r : server.requests())
      if (r.header("Authorization") == "Bearer beta-token") return true;
    return false;
  })) << "the next account's call never went out";
  drainEvents();
  server.release();
  ASSERT_TRUE(waitUntil([&] { return former->has_value() && next->has_value(); }));
  EXPECT_TRUE(**next) << "the next account's call failed: it waited on the signed-out account's refresh";
  EXPECT_EQ(AppModel::getAppToken()->accessToken, "beta-token-2");
  int ownRefreshes = 0;
  for (const auto& r : server.requests())
    if (r.path() == "/authentication/refresh" && r.body.contains("refresh-user-beta")) ++ownRefreshes;
  EXPECT_EQ(ownRefreshes, 1);
  logout();
}

// An account whose sign-in named no uid and no e-mail (a social sign-in
// redirect may carry neither) is an account of its own like any other. Its
// call is on the wire, or waits for its token refresh, when it logs out and
// the next account (named, or also signed in without any id) signs in: the
// late refresh is not stored over the next account's token, the call is not
// repeated after its 401 as the next account, its late answer is neither
// shown nor kept, and the next account's calls go out as itself.
TEST_P(LogoutMemoryTest, AnAccountSignedInWithoutAnyIdStaysItsOwnAfterItsLogout) {
  using Server = testing::ScriptedHttpServer;
  constexpr const char* kNextTitle = "Next planning";
  enum class Held { refresh, answer };
  Held held = Held::refresh;
  auto meetingsOf = [](const std::string& title) {
    return QByteArray::fromStdString(
        Json{{"meetings", Json::array({Json{{"id", "m1"}, {"summary", title}}})}}.dump());
  };
  Server server([&](const Server::Request& r) {
    Server::Answer a;
    const QByteArray auth = r.header("Authorization");
    if (r.path() == "/authentication/refresh") {
      // The service also fills in the user id the sign-in did not name.
      a.body = R"({"access_token":"first-token-2","refresh_token":"first-refresh-2",)"
               R"("access_token_expires_at":"2999-01-01T00:00:00Z","user_id":"filled-in"})";
      a.hold = true;
      return a;
    }
    if (r.path() != "/meetings/upcoming") {
      a.body = R"({"name":"someone"})";
      return a;
    }
    const bool first = auth.startsWith("Bearer first");
    if (auth == "Bearer first-token" && held == Held::refresh) {
      a.status = 401;
      a.body = R"({"detail":"token expired"})";
      return a;
    }
    a.body = meetingsOf(first ? kTitle : kNextTitle);
    a.hold = first && held == Held::answer;
    return a;
  });
  const quint16 port = server.listen();
  ASSERT_NE(port, 0);
  MeetingsRepositoryImpl meetings(typedApiAt(port));
  // Through the real sign-in steps: a redirect with a token and nothing
  // else, or a reply that names the account.
  auto signInWithoutId = [](const char* token, const char* refresh) {
    LoginCubit cubit;
    EXPECT_TRUE(runTask(cubit.persistLoginFromOAuthRedirect(
        {{"access_token", token}, {"refresh_token", refresh}, {"access_token_expires_at", "2999-01-01T00:00:00Z"}})));
  };
  auto signInNamed = [] {
    LoginResponse response;
    response.accessToken = "next-token";
    response.refreshToken = "next-refresh";
    response.accessTokenExpiresAt = "2999-01-01T00:00:00Z";
    response.uid = "user-next";
    response.email = "next@example.com";
    runTask(persistLoginResponse(response));
    runTask(onLoginSuccess());
  };
  auto cacheHolds = [](const std::string& text) {
    const QDir dir(AppCacheManager::instance().folder());
    for (const QString& name : dir.entryList(QDir::Files)) {
      QFile f(dir.filePath(name));
      if (f.open(QIODevice::ReadOnly) && f.readAll().contains(QByteArray::fromStdString(text))) return true;
    }
    return false;
  };

  for (const Held h : {Held::refresh, Held::answer})
    for (const bool nextNamed : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (h == Held::refresh ? "refresh held" : "answer held")
                                        << (nextNamed ? ", next account named" : ", next account without id"));
      held = h;
      env.setOnline(true);
      signInWithoutId("first-token", "first-refresh");
      drainEvents();
      const std::string first = AccountScope::currentAccount();
      ASSERT_FALSE(first.empty()) << "an account signed in without an id has no identity";
      EXPECT_EQ(first.find("first"), std::string::npos) << "the identity is made of its token";
      // The identity is kept with the session: the app started again while
      // signed in is the same account.
      runTask(AppModel::init(std::make_shared<PreferenceStore>(env.tmp.filePath("app_prefs.json")),
                             std::make_shared<DataProtector>(env.tmp.filePath("key"))));
      EXPECT_EQ(AccountScope::currentAccount(), first);

      const size_t seenBefore = server.requests().size();
      auto former = std::make_shared<std::optional<std::string>>();
      auto ask = firstMeetingTitle(meetings, former);
      ASSERT_TRUE(waitUntil([&] { return server.held() == 1; }));

      logout();
      EXPECT_TRUE(AccountScope::currentAccount().empty());
      if (nextNamed)
        signInNamed();
      else
        signInWithoutId("next-token", "next-refresh");
      const std::string next = AccountScope::currentAccount();
      EXPECT_FALSE(next.empty());
      EXPECT_NE(next, first);
      server.release();
      ASSERT_TRUE(waitUntil([&] { return former->has_value(); }));
      EXPECT_EQ((*former)->find("shown: "), std::string::npos) << "the signed-out account's answer was shown";
      drainEvents();
      EXPECT_EQ(AppModel::getAppToken()->accessToken, "next-token")
          << "the signed-out account's refreshed token was stored over the next account's";
      EXPECT_EQ(AccountScope::currentAccount(), next);
      EXPECT_FALSE(cacheHolds(kTitle)) << "the signed-out account's answer was kept";
      for (size_t i = seenBefore; i < server.requests().size(); ++i) {
        const auto& r = server.requests()[i];
        if (r.path() != "/meetings/upcoming") continue;  // the sign-ins' own calls
        EXPECT_EQ(r.header("Authorization"), "Bearer first-token") << "the signed-out account's call was repeated";
      }

      // The next account's own calls go out as itself, offline and online.
      expectOwnMeetings(meetings, kNextTitle);
      logout();
    }
}

INSTANTIATE_TEST_SUITE_P(ChosenAndForced, LogoutMemoryTest, ::testing::Values(Logout::chosen, Logout::sessionExpired),
                         [](const auto& info) { return info.param == Logout::chosen ? "Chosen" : "SessionExpired"; });

TEST(SignedInUserMemoryTest, AFailingHolderDoesNotKeepTheOthersFromForgetting) {
  SignedInUserMemory memory;
  std::vector<std::string> ran;
  memory.add("first", [&] { ran.push_back("first"); });
  const int gone = memory.add("removed", [&] { ran.push_back("removed"); });
  memory.add("broken", [&] {
    ran.push_back("broken");
    throw std::runtime_error("stuck");
  });
  memory.add("last", [&] { ran.push_back("last"); });
  memory.remove(gone);
  EXPECT_EQ(memory.holders(), (std::vector<std::string>{"first", "broken", "last"}));
  try {
    memory.forgetAll();
    ADD_FAILURE() << "the failure was not reported";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "broken: stuck");
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "broken", "last"}));
}

}  // namespace
}  // namespace norvo
