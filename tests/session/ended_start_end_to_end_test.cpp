// The recording service with the real recorder controller, a scripted audio
// host and the dev service process: a start that ends before its recording
// began (a Stop or Discard at one of its waits, or a session record that
// cannot be stored) leaves the service idle with the pending uploads going
// on, no socket opened at the service, no capture running at the host and
// nothing stored; the next start records a session of its own.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/dev_service.h"
#include "core/global_members.h"
#include "core/live_activity/recording_coordinator.h"
#include "core/recording/controller_session_recorder.h"
#include "core/recording/ports.h"
#include "core/recording/recording_session_service.h"
#include "data/datasource/local/box_store.h"
#include "data/models/session_metadata.h"
#include "data/services/pending_upload_session_manager.h"
#include "recorder_test_support.h"
#include "support/completer.h"
#include "support/event_bus.h"
#include "support/tasks.h"
#include "watched_recording.h"

namespace norvo {
namespace {

using namespace recorder_test;
using testing::waitUntil;

constexpr int kTimeoutMs = 20000;

// Holds the next commit of the session-record box on its writer thread
// until released: the start's wait for its record to reach the disk.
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
        case Step::recordCommits: return commit.isHolding() && env.host->recording;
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

}  // namespace
}  // namespace norvo
