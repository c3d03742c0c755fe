// The recording service with the real recorder controller, a scripted audio
// host and the dev service process: a start that ends before its recording
// began (a Stop or Discard at one of its waits, or a session record that
// cannot be stored) leaves the service idle with the pending uploads going
// on, no socket opened at the service, no capture running at the host and
// nothing stored; the next start records a session of its own. The same
// holds for the real logout at each of those waits and while the disclosure
// question is open, in both logout kinds: nothing of the start goes on for
// the signed-out account, and the next account's first Start records its own
// session with its own token.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/dev_service.h"
#include "core/alert_manager.h"
#include "core/app_model.h"
#include "core/global_members.h"
#include "core/live_activity/recording_coordinator.h"
#include "core/recording/controller_session_recorder.h"
#include "core/recording/ports.h"
#include "core/recording/recording_session_service.h"
#include "data/datasource/local/box_store.h"
#include "data/models/session_metadata.h"
#include "data/datasource/remote/app_cache_manager.h"
#include "data/datasource/remote/rest_common.h"
#include "data/services/kept_sessions.h"
#include "data/services/pending_upload_session_manager.h"
#include "disclosure/disclosure_test_support.h"
#include "module/composition_root.h"
#include "presentation/auth/sign_in_session.h"
#include "recorder_test_support.h"
#include "support/signed_in_user_memory.h"
#include "support/completer.h"
#include "support/event_bus.h"
#include "support/tasks.h"
#include "toolkit/session_paths.h"
#include "watched_recording.h"

namespace norvo {
namespace {

using namespace recorder_test;
using testing::waitUntil;

constexpr int kTimeoutMs = 20000;

// Holds the next commit of the session-record box on its writer thread
// until released: the start's wait for its record to reach the disk. The
// release comes from the GUI thread, which emptying the box (the logout's
// wipe) blocks until the held write is done: a step that ends the start must
// meet it at that wait (see `holdsTheWaitOf`), or it goes on to such a wipe
// before the test can release.
class HeldSessionCommit {
 public:
  HeldSessionCommit() {
    BoxBase::setBeforeCommitForTesting([this](const std::string& box) {
      if (box != "session_metadata" || !armed_.exchange(false)) return;
      std::unique_lock lock(mutex_);
      held_ = true;
      released_.wait(lock, [this] { return !held_; });
    });
  }
  ~HeldSessionCommit() {
    release();
    BoxBase::setBeforeCommitForTesting({});
  }
  void arm() { armed_ = true; }
  bool isHolding() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  // True once `start` waits for the held write. The host's capture runs
  // before the start has taken in its answer (`isRecording`), and the start
  // resumes on a turn after that: ended before, it drops its session at the
  // host's answer, without waiting for the disk.
  bool holdsTheWaitOf(const std::shared_ptr<VoiceNoteRecorderController>& start) {
    if (!isHolding() || !start || !start->isRecording) return false;
    drainEvents(5);
    return true;
  }
  void release() {
    armed_ = false;
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }

 private:
  std::atomic<bool> armed_{false};
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

struct NotedScreens final : RecordingScreensPort {
  bool isContextMounted() const override { return true; }
  void showToast(const std::string& text) override { toasts.push_back(text); }
  void showToastReplacing(const std::string& text) override { toasts.push_back("over the last: " + text); }
  std::vector<std::string> toasts;
};

class EndedStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev.start(env.env.tmp.filePath("dev"), kTimeoutMs));
    testing::useDevService(dev.address, []() -> QCoro::Task<bool> { co_return true; });
    env.env.setOnline(true);
    setAppClock(&clock);
    RecordingPorts::setScreens(screens);
    service = std::make_unique<RecordingSessionService>(ControllerSessionRecorder::factory(), pending, coordinator,
                                                        bus);
    service->initialize();
  }
  void TearDown() override {
    commit.release();
    service.reset();
    drainEvents(5);
    VoiceNoteRecorderController::setMicrophonePermissionCheck({});
    RecordingPorts::setScreens(nullptr);
    setAppClock(nullptr);
    RecordingLogService::setBackend({});
  }

  std::shared_ptr<VoiceNoteRecorderController> controller() const { return watch.controller(); }
  bool connecting() const { return watch.connecting(); }
  bool runUntil(const std::function<bool()>& done) { return watch.runUntil(done); }
  bool run(QCoro::Task<> task) { return watch.run(std::move(task)); }
  // What the dev service knows of a session ("unknown session" when nothing
  // ever connected for it).
  QString serviceError(const std::string& sid) {
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(dev.address + QString("/dev/audio-stream/sessions/%1").arg(QString::fromStdString(sid))));
    std::unique_ptr<QNetworkReply> reply(nam.get(req));
    EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }, kTimeoutMs));
    return QJsonDocument::fromJson(reply->readAll()).object().value("error").toString();
  }
  // A new start records: its own session, at the service, with the pending
  // uploads paused; then it is discarded.
  void expectTheNextStartRecords(const std::string& notThis) {
    ASSERT_TRUE(run(service->startRecording(std::string("Next"))));
    ASSERT_TRUE(runUntil([&] {
      auto c = controller();
      return service->state.value().phase() == RecordingPhase::recording && c && c->wssController() &&
             c->wssController()->isWebsocketConnected();
    }));
    const auto sid = service->state.value().sessionId();
    ASSERT_TRUE(sid);
    EXPECT_NE(*sid, notThis);
    EXPECT_TRUE(pending.isPaused());
    ASSERT_TRUE(run(service->discardRecording()));
    ASSERT_TRUE(runUntil([&] { return !env.host->recording && !service->recorder() && !pending.isPaused(); }));
  }

  FakeClock clock;
  RecorderEnvironment env;
  testing::DevServiceProcess dev;
  HeldSessionCommit commit;
  PendingUploadSessionManager pending;
  RecordingCoordinator coordinator;
  // The app's bus: the recorder's start, stop and cancel events reach the
  // service as in the app (the pending uploads go on with them).
  EventBus& bus = GlobalMembers::eventBus();
  std::shared_ptr<NotedScreens> screens = std::make_shared<NotedScreens>();
  std::unique_ptr<RecordingSessionService> service;
  testing::WatchedRecording watch{clock, service};
};

TEST_F(EndedStartTest, AStopOrDiscardAtEachWaitOfTheStartLeavesNothingAndTheNextStartRecords) {
  enum class Step { hostStopsAnEarlierCapture, microphoneQuestion, hostStartsTheCapture, recordCommits };
  struct Case {
    const char* name;
    Step step;
    bool discard;
  };
  const std::vector<Case> cases = {
      {"stop while the host stops an earlier capture", Step::hostStopsAnEarlierCapture, false},
      {"discard while the host stops an earlier capture", Step::hostStopsAnEarlierCapture, true},
      {"stop during the microphone question", Step::microphoneQuestion, false},
      {"discard during the microphone question", Step::microphoneQuestion, true},
      {"stop while the host starts the capture", Step::hostStartsTheCapture, false},
      {"discard while the host starts the capture", Step::hostStartsTheCapture, true},
      {"stop while the record commits", Step::recordCommits, false},
      {"discard while the record commits", Step::recordCommits, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screens->toasts.clear();
    auto micAnswer = std::make_shared<Completer<bool>>();
    auto micAsked = std::make_shared<bool>(false);
    switch (c.step) {
      case Step::hostStopsAnEarlierCapture: env.host->holdNextCall("stopRecording"); break;
      case Step::microphoneQuestion:
        VoiceNoteRecorderController::setMicrophonePermissionCheck([micAnswer, micAsked]() -> QCoro::Task<bool> {
          *micAsked = true;
          co_return co_await micAnswer->future();
        });
        break;
      case Step::hostStartsTheCapture: env.host->holdNextCall("startRecording"); break;
      case Step::recordCommits: commit.arm(); break;
    }
    ASSERT_TRUE(run(service->startRecording(std::string("Ended early"))));
    ASSERT_TRUE(runUntil([&] {
      switch (c.step) {
        case Step::hostStopsAnEarlierCapture: return env.host->isHolding("stopRecording");
        case Step::microphoneQuestion: return *micAsked;
        case Step::hostStartsTheCapture: return env.host->isHolding("startRecording");
        case Step::recordCommits: return commit.holdsTheWaitOf(controller());
      }
      return false;
    }));
    const auto ended = controller();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(pending.isPaused());
    if (c.discard)
      ASSERT_TRUE(run(service->discardRecording()));
    else
      ASSERT_TRUE(run(service->stopRecording()));
    EXPECT_EQ(service->state.value().phase(), RecordingPhase::idle) << "idle at once, never uploading";
    EXPECT_EQ(service->state.value().sessionId(), std::nullopt);
    EXPECT_FALSE(service->recorder());

    switch (c.step) {
      case Step::hostStopsAnEarlierCapture: env.host->releaseCall("stopRecording"); break;
      case Step::microphoneQuestion: micAnswer->complete(true); break;
      case Step::hostStartsTheCapture: env.host->releaseCall("startRecording"); break;
      case Step::recordCommits: commit.release(); break;
    }
    ASSERT_TRUE(runUntil([&] { return ended->isFinished(); }));
    drainEvents(10);
    const std::string sid = ended->sessionId().value_or("");
    EXPECT_EQ(service->state.value(), RecordingState::initial());
    EXPECT_FALSE(pending.isPaused()) << "the pending uploads go on";
    EXPECT_FALSE(env.host->recording) << "no capture is left running";
    EXPECT_EQ(ended->wssController(), nullptr) << "no socket was made";
    EXPECT_EQ(SessionMetadataStorage::getActiveSession(), nullptr);
    EXPECT_EQ(screens->toasts, std::vector<std::string>{RecordingSessionService::kConsentToast})
        << "no reason to show for a press";
    if (!sid.empty()) {
      EXPECT_EQ(SessionMetadataStorage::getSession(sid), nullptr);
      EXPECT_TRUE(UploadQueueStorage::getChunksForSession(sid).empty());
      EXPECT_EQ(serviceError(sid), "unknown session") << "the service never heard of the session";
    }
    VoiceNoteRecorderController::setMicrophonePermissionCheck({});
    expectTheNextStartRecords(sid);
  }
}

TEST_F(EndedStartTest, AStartWhoseRecordCannotBeSavedShowsWhyAndTheNextStartRecords) {
  BoxStore::openRecordBox<SessionMetadata, SessionMetadataAdapter>("session_metadata")->close();
  ASSERT_TRUE(run(service->startRecording(std::string("Unsaved"))));
  const auto failed = controller();
  ASSERT_TRUE(failed);
  ASSERT_TRUE(runUntil([&] { return failed->isFinished(); }));
  drainEvents(10);
  EXPECT_FALSE(service->recorder());
  EXPECT_EQ(service->state.value().phase(), RecordingPhase::idle);
  EXPECT_FALSE(pending.isPaused());
  EXPECT_EQ(env.host->count("startRecording"), 0u) << "failed before any capture";
  EXPECT_EQ(failed->wssController(), nullptr);
  ASSERT_FALSE(screens->toasts.empty());
  EXPECT_EQ(screens->toasts.back(),
            std::string("over the last: ") + VoiceNoteRecorderController::kRecordNotSavedMessage);

  // The store works again: the next start is a recording of its own.
  testing::runTask(SessionMetadataStorage::initialize());
  expectTheNextStartRecords(failed->sessionId().value_or(""));
}

// Start pressed again while the ended start still waits for the host's
// answer: the new start waits for the old one to let go of its session, so
// it neither takes that session up nor has its own capture stopped by it,
// and the pending uploads stay paused for it.
TEST_F(EndedStartTest, AStartPressedWhileAnEndedStartStillLetsGoRecordsASessionOfItsOwn) {
  env.host->holdNextCall("startRecording");
  ASSERT_TRUE(run(service->startRecording(std::string("First"))));
  ASSERT_TRUE(runUntil([&] { return env.host->isHolding("startRecording"); }));
  const auto first = controller();
  ASSERT_TRUE(first);
  const std::string firstId = first->sessionId().value_or("");
  ASSERT_FALSE(firstId.empty());
  ASSERT_TRUE(run(service->stopRecording()));
  ASSERT_EQ(service->state.value().phase(), RecordingPhase::idle);

  auto second = testing::startStep(service->startRecording(std::string("Second")));
  drainEvents(10);
  EXPECT_FALSE(*second) << "waits while the first still holds its session";
  EXPECT_FALSE(service->recorder());

  env.host->releaseCall("startRecording");  // the host starts the first capture after all
  ASSERT_TRUE(runUntil([&] {
    auto c = controller();
    return *second && service->state.value().phase() == RecordingPhase::recording && c && c != first &&
           c->wssController() && c->wssController()->isWebsocketConnected();
  }));
  drainEvents(10);
  const auto secondId = service->state.value().sessionId();
  ASSERT_TRUE(secondId);
  EXPECT_NE(*secondId, firstId);
  EXPECT_TRUE(first->isFinished());
  EXPECT_EQ(SessionMetadataStorage::getSession(firstId), nullptr);
  EXPECT_EQ(serviceError(firstId), "unknown session");
  EXPECT_TRUE(env.host->recording) << "the new capture runs";
  EXPECT_EQ(env.host->sessionId, *secondId);
  EXPECT_TRUE(pending.isPaused()) << "the first start's end does not resume them under the new recording";
  ASSERT_TRUE(run(service->discardRecording()));
}


// ---- A logout while a start waits -------------------------------------------

constexpr const char* kFirstEmail = "dev@norvo.local";
constexpr const char* kNextEmail = "oauth-dev-google@norvo.local";

enum class Logout { chosen, sessionExpired };

// The process-wide recording service and pending uploads, as the app's
// logout steps and wipe reach them; the socket and the log upload take the
// signed-in account's token, as in the app, and every ask is noted.
class LogoutDuringStartTest : public ::testing::TestWithParam<Logout> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev.start(env.env.tmp.filePath("dev"), kTimeoutMs));
    testing::useDevService(dev.address);
    LiveSocketEnvironment socket = defaultLiveSocketEnvironment();
    socket.accessToken = [asks = asks]() -> QCoro::Task<std::string> {
      const auto token = AppModel::getAppToken();
      const bool signedIn = token && token->accessToken && !token->accessToken->empty();
      asks->push_back(signedIn ? *token->accessToken : std::string("(none)"));
      if (!signedIn) throw std::runtime_error("no access token stored");
      co_return *token->accessToken;
    };
    setDefaultLiveSocketEnvironment(socket);
    RecordingLogBackend logs = RecordingLogService::backend();
    logs.accessToken = []() -> std::optional<std::string> {
      const auto token = AppModel::getAppToken();
      return token ? token->accessToken : std::nullopt;
    };
    RecordingLogService::setBackend(logs);
    RestCommon::setApiHost(QUrl(dev.address).authority().toStdString());
    env.env.setOnline(true);
    setAppClock(&clock);
    AppCacheManager::resetInstance(env.env.tmp.filePath("cache"));
    testing::runTask(VoiceNoteDataStorage::initialize());
    testing::runTask(SessionDurationStorage::initialize());
    RecordingPorts::setScreens(screens);
    RecordingPorts::setMeetingDetection(gateway);
    installSignedInUserMemory();
    AlertManager::instance().resetForTesting();
    service().useMuteController(&mute);
    service().initialize();
  }
  void TearDown() override {
    commit.release();
    AlertManager::instance().resetForTesting();
    signedInUserMemory().clear();
    RecordingSessionService::endInstance();
    PendingUploadSessionManager::endInstance();
    drainEvents(5);
    VoiceNoteRecorderController::setMicrophonePermissionCheck({});
    RecordingPorts::setScreens(nullptr);
    RecordingPorts::setMeetingDetection(nullptr);
    RestCommon::setApiHost(std::nullopt);
    setAppClock(nullptr);
    RecordingLogService::setBackend({});
  }

  static RecordingSessionService& service() { return RecordingSessionService::instance(); }
  std::shared_ptr<VoiceNoteRecorderController> controller() const { return watch.controller(); }
  bool runUntil(const std::function<bool()>& done) { return watch.runUntil(done); }
  bool run(QCoro::Task<> task) { return watch.run(std::move(task)); }

  QJsonObject devGet(const QString& path) {
    QNetworkAccessManager nam;
    std::unique_ptr<QNetworkReply> reply(nam.get(QNetworkRequest(QUrl(dev.address + path))));
    EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }, kTimeoutMs));
    return QJsonDocument::fromJson(reply->readAll()).object();
  }
  QJsonObject serviceSession(const std::string& sid) {
    return devGet(QString("/dev/audio-stream/sessions/%1").arg(QString::fromStdString(sid)));
  }
  // The next account's token, from the dev service's Google sign-in.
  QString nextAccountToken() {
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(dev.address + "/authentication/google/oauth-callback?code=dev-google&state=" +
                             QUrl::toPercentEncoding("http://localhost:1/cb")));
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(nam.get(req));
    EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }, kTimeoutMs));
    return QUrlQuery(QUrl(QString::fromUtf8(reply->rawHeader("Location"))))
        .queryItemValue("access_token", QUrl::FullyDecoded);
  }
  // The app's sign-in steps; the disclosure setting (on by default) comes
  // with it.
  void signIn(const std::string& uid, const std::string& email, const std::string& token) {
    LoginResponse response;
    response.accessToken = token;
    response.refreshToken = "refresh-" + uid;
    response.accessTokenExpiresAt = "2999-01-01T00:00:00Z";
    response.uid = uid;
    response.email = email;
    response.onboardingCompleted = true;
    ASSERT_TRUE(run(persistLoginResponse(response)));
    ASSERT_TRUE(run(onLoginSuccess()));
    ASSERT_TRUE(runUntil([] { return service().disclosureFlow() != nullptr; }));
  }
  QCoro::Task<> logout() {
    return GetParam() == Logout::chosen ? AlertManager::instance().logout(nullptr)
                                        : AlertManager::instance().logoutForExpiredSession(nullptr);
  }

  FakeClock clock;
  RecorderEnvironment env;
  testing::DevServiceProcess dev;
  HeldSessionCommit commit;
  std::shared_ptr<std::vector<std::string>> asks = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<NotedScreens> screens = std::make_shared<NotedScreens>();
  std::shared_ptr<disclosure_test::FakeAlertsGateway> gateway = std::make_shared<disclosure_test::FakeAlertsGateway>();
  MessengerLink callStateLink;
  disclosure_test::CallStateTestHost callState{callStateLink.hostEnd()};
  ChannelMuteController mute{callStateLink.engineEnd()};
  testing::WatchedRecording watch{clock, [] { return RecordingSessionService::existing(); }};
};

TEST_P(LogoutDuringStartTest, ALogoutAtEachWaitOfAStartEndsItAndTheNextAccountRecordsItsOwnSession) {
  enum class Step { hostStopsAnEarlierCapture, microphoneQuestion, hostStartsTheCapture, recordCommits,
                    disclosureQuestion };
  const std::vector<std::pair<const char*, Step>> steps = {
      {"while the host stops an earlier capture", Step::hostStopsAnEarlierCapture},
      {"during the microphone question", Step::microphoneQuestion},
      {"while the host starts the capture", Step::hostStartsTheCapture},
      {"while the session's record commits", Step::recordCommits},
      {"while the disclosure question is open", Step::disclosureQuestion},
  };
  const std::string nextToken = nextAccountToken().toStdString();
  ASSERT_FALSE(nextToken.empty());
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(signIn("user-first", kFirstEmail, testing::kDevToken));
    gateway->capturing = step == Step::disclosureQuestion ? std::vector<std::string>{"Zoom.exe"}
                                                          : std::vector<std::string>{};
    auto micAnswer = std::make_shared<Completer<bool>>();
    auto micAsked = std::make_shared<bool>(false);
    const int prompts = gateway->prompts;
    switch (step) {
      case Step::hostStopsAnEarlierCapture: env.host->holdNextCall("stopRecording"); break;
      case Step::microphoneQuestion:
        VoiceNoteRecorderController::setMicrophonePermissionCheck([micAnswer, micAsked]() -> QCoro::Task<bool> {
          *micAsked = true;
          co_return co_await micAnswer->future();
        });
        break;
      case Step::hostStartsTheCapture: env.host->holdNextCall("startRecording"); break;
      case Step::recordCommits: commit.arm(); break;
      case Step::disclosureQuestion: break;
    }
    ASSERT_TRUE(run(service().startRecording(std::string("First's start"))));
    ASSERT_TRUE(runUntil([&] {
      switch (step) {
        case Step::hostStopsAnEarlierCapture: return env.host->isHolding("stopRecording");
        case Step::microphoneQuestion: return *micAsked;
        case Step::hostStartsTheCapture: return env.host->isHolding("startRecording");
        case Step::recordCommits: return commit.holdsTheWaitOf(controller());
        case Step::disclosureQuestion: return gateway->prompts == prompts + 1;
      }
      return false;
    }));
    if (step != Step::recordCommits) {
      // The capture has not begun: only what exists tells that a start runs.
      EXPECT_EQ(service().state.value().phase(), RecordingPhase::idle) << "the published phase lags the start";
    }
    const auto ended = controller();
    ASSERT_TRUE(ended);
    const size_t hostStarts = env.host->count("startRecording");
    asks->clear();

    auto loggedOut = testing::startStep(logout());
    if (step != Step::disclosureQuestion) {
      drainEvents(10);
      EXPECT_FALSE(*loggedOut) << "the logout waits until the start has let go of what it made";
      EXPECT_TRUE(AppModel::isLoggedInNotifier().value()) << "nothing is wiped before";
    }
    switch (step) {
      case Step::hostStopsAnEarlierCapture: env.host->releaseCall("stopRecording"); break;
      case Step::microphoneQuestion: micAnswer->complete(true); break;
      case Step::hostStartsTheCapture: env.host->releaseCall("startRecording"); break;
      case Step::recordCommits: commit.release(); break;
      case Step::disclosureQuestion: break;
    }
    ASSERT_TRUE(runUntil([&] { return *loggedOut; }));
    // The signed-out account's answer to the question comes after all.
    if (step == Step::disclosureQuestion) gateway->consent.answer(ConsentAnswer::yes);
    drainEvents(20);
    const std::string sid = ended->sessionId().value_or("");
    EXPECT_FALSE(AppModel::isLoggedInNotifier().value());
    EXPECT_FALSE(service().recorder());
    EXPECT_EQ(service().state.value(), RecordingState::initial());
    EXPECT_FALSE(env.host->recording) << "nothing captures after the logout";
    if (step == Step::disclosureQuestion)
      EXPECT_EQ(env.host->count("startRecording"), hostStarts) << "the late answer started nothing";
    else
      EXPECT_TRUE(ended->isFinished());
    EXPECT_EQ(ended->wssController(), nullptr) << "no socket was made";
    EXPECT_TRUE(asks->empty()) << "a socket asked for a token while signed out";
    EXPECT_EQ(SessionMetadataStorage::getActiveSession(), nullptr);
    EXPECT_FALSE(KeptSessions::read()) << "nothing was recorded for good: nothing is kept";
    if (!sid.empty()) {
      EXPECT_EQ(SessionMetadataStorage::getSession(sid), nullptr);
      EXPECT_TRUE(UploadQueueStorage::getChunksForSession(sid).empty());
      const auto folder = session_paths::sessionChunkDir(sid);
      EXPECT_TRUE(folder && !QFileInfo::exists(*folder)) << "its folder is gone";
      EXPECT_EQ(serviceSession(sid).value("error").toString(), "unknown session")
          << "the service never heard of the signed-out account's start";
    }

    // The next account: its first Start records a session of its own, and
    // the socket asks for its token only.
    ASSERT_NO_FATAL_FAILURE(signIn("user-next", kNextEmail, nextToken));
    gateway->capturing = {};
    ASSERT_TRUE(run(service().startRecording(std::string("Next's start"))));
    ASSERT_TRUE(runUntil([&] { return service().state.value().phase() == RecordingPhase::recording && watch.socketConnected(); }));
    const auto next = service().state.value().sessionId();
    ASSERT_TRUE(next);
    EXPECT_NE(*next, sid);
    EXPECT_EQ(*asks, std::vector<std::string>{nextToken}) << "the socket's one connect is the next account's";
    EXPECT_EQ(serviceSession(*next).value("senders").toArray(), QJsonArray{kNextEmail});
    ASSERT_TRUE(run(service().discardRecording()));
    ASSERT_TRUE(runUntil([&] { return !env.host->recording && !service().recorder(); }));
    ASSERT_TRUE(run(AlertManager::instance().logout(nullptr)));
    VoiceNoteRecorderController::setMicrophonePermissionCheck({});
  }
}

INSTANTIATE_TEST_SUITE_P(ChosenAndExpired, LogoutDuringStartTest,
                         ::testing::Values(Logout::chosen, Logout::sessionExpired),
                         [](const auto& info) { return info.param == Logout::chosen ? "Chosen" : "SessionExpired"; });

}  // namespace
}  // namespace norvo
