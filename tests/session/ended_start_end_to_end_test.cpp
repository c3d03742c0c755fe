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
#include "core/events.h"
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
#include "network_core/http_transport.h"
#include "presentation/auth/login_cubit.h"
#include "position_code.h"
#include "presentation/auth/sign_in_session.h"
#include "recorder_test_support.h"
#include "support/signed_in_user_memory.h"
#include "support/completer.h"
#include "support/event_bus.h"
#include "support/logging.h"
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

// The recording log's uploads, of which the next one can be held until
// released: a resume's first wait is the upload of the earlier session's log.
class HeldLogUploads final : public HttpTransport {
 public:
  QCoro::Task<HttpResponse> send(HttpRequest request) override {
    if (std::exchange(holdNext_, false)) {
      ++held_;
      auto gate = release_;
      auto released = gate->future();
      co_await std::move(released);
      --held_;
    }
    auto answer = inner_->send(std::move(request));
    co_return co_await std::move(answer);
  }
  void holdNext() { holdNext_ = true; }
  int held() const { return held_; }
  void release() {
    holdNext_ = false;
    std::exchange(release_, std::make_shared<Completer<bool>>())->complete(true);
  }

 private:
  std::shared_ptr<HttpTransport> inner_ = QtHttpTransport::shared();
  std::shared_ptr<Completer<bool>> release_ = std::make_shared<Completer<bool>>();
  bool holdNext_ = false;
  int held_ = 0;
};

// A recorder that is attached (paused, its session's END stored as sent)
// resumes another stored session, and a Discard comes while that resume
// still uploads the earlier session's log: the Discard ends the recorder,
// and the resume goes no further. Nothing is left running, the stored
// session is no longer active (it is left to the pending uploads, its audio
// on disk), and the next Start records a session of its own.
TEST_F(EndedStartTest, ADiscardWhileAResumeClosesTheEarlierSessionsLogLeavesNothingRunning) {
  auto logs = std::make_shared<HeldLogUploads>();
  RecordingLogBackend backend = RecordingLogService::backend();
  backend.transport = logs;
  RecordingLogService::setBackend(backend);
  const QDateTime now = QDateTime::currentDateTime();
  const std::string earlier = "65f0c0ffee0000000000b100", stored = "65f0c0ffee0000000000b200";
  testing::runTask(SessionMetadataStorage::saveSession(std::make_shared<SessionMetadata>(
      earlier, "Earlier", now.addSecs(-120), 0, false, false, 1, 0, QDateTime(), 10)));
  // The first Start takes the earlier session up, paused, on a recorder of
  // its own that stays attached.
  ASSERT_TRUE(run(service->startRecording(std::string("Earlier"))));
  const auto attached = controller();
  ASSERT_TRUE(attached);
  ASSERT_TRUE(runUntil([&] { return attached->isPaused && attached->wssController(); }));
  ASSERT_EQ(attached->sessionId(), earlier);
  testing::runTask(SessionMetadataStorage::markEndEventSent(earlier));
  testing::runTask(SessionMetadataStorage::saveSession(std::make_shared<SessionMetadata>(
      stored, "Stored", now.addSecs(-60), 0, false, false, 1, 0, QDateTime(), 20)));

  logs->holdNext();
  auto resumed = testing::startStep(service->startRecording(std::string("Stored")));
  ASSERT_TRUE(runUntil([&] { return logs->held() == 1; }));
  EXPECT_EQ(controller(), attached) << "the resume runs on the attached recorder";
  const size_t hostStarts = env.host->count("startRecording");
  ASSERT_TRUE(run(service->discardRecording()));
  logs->release();
  ASSERT_TRUE(runUntil([&] { return *resumed; }));
  drainEvents(10);

  EXPECT_FALSE(service->recorder());
  EXPECT_EQ(service->state.value().phase(), RecordingPhase::idle);
  EXPECT_EQ(attached->wssController(), nullptr) << "the discarded recorder got a socket";
  EXPECT_EQ(attached->uploadManager(), nullptr) << "the discarded recorder got an upload manager";
  EXPECT_EQ(env.host->count("startRecording"), hostStarts) << "the resume opened a capture";
  EXPECT_FALSE(env.host->recording);
  EXPECT_EQ(SessionMetadataStorage::getActiveSession(), nullptr) << "the stored session is still active";
  const auto left = SessionMetadataStorage::getSession(stored);
  ASSERT_TRUE(left) << "the stored session, never shown to the user, was forgotten";
  EXPECT_TRUE(left->endEventSent);
  expectTheNextStartRecords(stored);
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
  // Plays `chunks` chunks of position-coded sound into the running
  // recording from its first sample, stops it and waits until the service
  // has its END and the client has let go of it: what the service holds of
  // it, judged by its content.
  QJsonObject recordAndStop(const std::string& sid, int chunks) {
    constexpr int kSamplesPerBlock = ScriptedAudioHost::kBlockBytesMono / 2;
    for (int b = 0; b < chunks * ScriptedAudioHost::kBlocksPerChunk; ++b) {
      clock.advance(100);
      env.host->playBlock(dev::positionCodedPcm(int64_t(b) * kSamplesPerBlock, kSamplesPerBlock));
      drainEvents(4);
      // Acknowledgements come back before the next block, as in real time.
      waitUntil([&] { return !watch.socketConnected() || controller()->framesInFlight() == 0; }, 2000);
    }
    EXPECT_TRUE(run(service().stopRecording()));
    // Real time until the service has the END: virtual time would resend
    // it before its acknowledgement could arrive.
    EXPECT_TRUE(waitUntil([&] { return serviceSession(sid).value("ended").toBool(); }, kTimeoutMs));
    EXPECT_TRUE(runUntil([&] { return SessionMetadataStorage::getSession(sid) == nullptr; }));
    return serviceSession(sid);
  }
  // The recording holds the played sound whole: from its first sample to
  // its last, nothing missing, nothing twice, nothing else.
  static void expectWhole(const QJsonObject& session, int chunks) {
    const int64_t samples = int64_t(chunks) * ScriptedAudioHost::kBlocksPerChunk * (ScriptedAudioHost::kBlockBytesMono / 2);
    const QJsonObject positions = session.value("positionCoded").toObject();
    EXPECT_EQ(positions.value("lastPosition").toInteger(), samples - 1);
    EXPECT_EQ(positions.value("missingSamples").toInteger(), 0);
    EXPECT_EQ(positions.value("repeatedSamples").toInteger(), 0);
    EXPECT_EQ(positions.value("uncodedSamples").toInteger(), 0) << "sound from elsewhere (the last account's)";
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
    expectWhole(recordAndStop(*next, 2), 2);
    ASSERT_TRUE(runUntil([&] { return !env.host->recording && !service().recorder(); }));
    ASSERT_TRUE(run(AlertManager::instance().logout(nullptr)));
    VoiceNoteRecorderController::setMicrophonePermissionCheck({});
  }
}

// A running recording, and the logout waits for the host to stop it: a
// Start pressed then from any side (the page, the tray, a restart for the
// next meeting), and at every turn after it until the logout has ended,
// takes no effect; the next account's sign-in, during that wait or after
// it, leaves that account signed in with its own token, and neither its
// sign-in nor its socket carries anything of the first account.
TEST_P(LogoutDuringStartTest, NoStartTakesEffectWhileTheLogoutEndsARunningRecordingAndASignInMeanwhileWaitsForIt) {
  const std::string nextToken = nextAccountToken().toStdString();
  ASSERT_FALSE(nextToken.empty());
  // The next account's sign-in through the browser's redirect.
  auto signInNext = [&]() -> QCoro::Task<> {
    LoginCubit cubit;
    auto stored = cubit.persistLoginFromOAuthRedirect({{"access_token", nextToken},
                                                        {"refresh_token", "refresh-next"},
                                                        {"access_token_expires_at", "2999-01-01T00:00:00Z"},
                                                        {"uid", "user-next"},
                                                        {"email", kNextEmail},
                                                        {"onboarding_completed", "true"}});
    EXPECT_TRUE(co_await std::move(stored));
  };
  for (const bool signsInMeanwhile : {false, true}) {
    SCOPED_TRACE(signsInMeanwhile ? "the next account signs in while the logout waits" : "signs in after it");
    ASSERT_NO_FATAL_FAILURE(signIn("user-first", kFirstEmail, testing::kDevToken));
    gateway->capturing = {};
    ASSERT_TRUE(run(service().startRecording(std::string("First's recording"))));
    ASSERT_TRUE(runUntil(
        [&] { return service().state.value().phase() == RecordingPhase::recording && watch.socketConnected(); }));
    const std::string first = service().state.value().sessionId().value_or("");
    ASSERT_FALSE(first.empty());
    const size_t hostStarts = env.host->count("startRecording");
    LogCapture log;
    env.host->holdNextCall("stopRecording");
    auto loggedOut = testing::startStep(logout());
    ASSERT_TRUE(runUntil([&] { return env.host->isHolding("stopRecording"); }));
    asks->clear();
    auto press = [&] { startDetached(service().startRecording(std::string("Pressed during the logout")), "page start"); };
    press();
    // The tray's request reaches the service on a later turn, still within
    // the held wait.
    GlobalMembers::eventBus().fire(TrayStartRecordingRequestEvent(std::string("Tray start")));
    startDetached(service().restartForNewMeeting(std::string("Next meeting")), "restart");
    std::shared_ptr<bool> signedIn;
    if (signsInMeanwhile) signedIn = testing::startStep(signInNext());
    drainEvents(10);
    EXPECT_FALSE(*loggedOut);
    env.host->releaseCall("stopRecording");
    ASSERT_TRUE(runUntil([&] {
      if (!*loggedOut) press();
      return *loggedOut;
    }));
    drainEvents(20);
    EXPECT_FALSE(env.host->recording) << "a capture runs after the logout";
    EXPECT_EQ(env.host->count("startRecording"), hostStarts) << "a capture was started during the logout";
    EXPECT_FALSE(service().recorder());
    EXPECT_GE(log.count("⏹ Start dropped: a logout is in progress"), 2u) << "the page's and the tray's";
    EXPECT_TRUE(log.contains("⏹ Restart for a new meeting dropped: a logout is in progress"));
    EXPECT_TRUE(asks->empty()) << "a socket asked for a token during the logout";
    if (signsInMeanwhile) {
      EXPECT_TRUE(log.contains("Sign-in waits until the logout has ended"));
      ASSERT_TRUE(runUntil([&] { return *signedIn; }));
    } else {
      ASSERT_TRUE(run(signInNext()));
    }
    ASSERT_TRUE(runUntil([] { return service().disclosureFlow() != nullptr; }));
    drainEvents(10);
    EXPECT_TRUE(AppModel::isLoggedInNotifier().value()) << "the next account was signed out by the logout's wipe";
    const auto token = AppModel::getAppToken();
    EXPECT_EQ(token ? token->accessToken.value_or("") : "(none)", nextToken);
    const auto user = AppModel::getUser();
    EXPECT_EQ(user ? user->uid.value_or("") : "(none)", "user-next");
    for (const auto& session : SessionMetadataStorage::getAllSessions())
      EXPECT_EQ(session->sessionId, first) << "a session was recorded during the logout";
    EXPECT_TRUE(asks->empty()) << "a socket connected with the next account's token before its own Start";
    EXPECT_FALSE(env.host->recording);

    // The next account's first Start records its own session, and its
    // socket's one connect is its own; the first session never had it.
    ASSERT_TRUE(run(service().startRecording(std::string("Next's start"))));
    ASSERT_TRUE(runUntil(
        [&] { return service().state.value().phase() == RecordingPhase::recording && watch.socketConnected(); }));
    const auto next = service().state.value().sessionId();
    ASSERT_TRUE(next);
    EXPECT_NE(*next, first);
    EXPECT_EQ(*asks, std::vector<std::string>{nextToken});
    EXPECT_EQ(serviceSession(*next).value("senders").toArray(), QJsonArray{kNextEmail});
    EXPECT_EQ(serviceSession(first).value("senders").toArray(), QJsonArray{kFirstEmail});
    expectWhole(recordAndStop(*next, 2), 2);
    ASSERT_TRUE(runUntil([&] { return !env.host->recording && !service().recorder(); }));
    ASSERT_TRUE(run(AlertManager::instance().logout(nullptr)));
  }
}

INSTANTIATE_TEST_SUITE_P(ChosenAndExpired, LogoutDuringStartTest,
                         ::testing::Values(Logout::chosen, Logout::sessionExpired),
                         [](const auto& info) { return info.param == Logout::chosen ? "Chosen" : "SessionExpired"; });

}  // namespace
}  // namespace norvo
