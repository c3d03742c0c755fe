// The recording session service over real stores and the real pending-upload
// manager. The recorder is a stand-in that writes the session record the way
// the recorder controller does.

#include <gtest/gtest.h>

#include <QHttpServer>

#include "core/app_env.h"
#include "core/events.h"
#include "core/recording/disclosure/disclosure_record_store.h"
#include "core/recording/recording_session_service.h"
#include "data/datasource/remote/rest_common.h"
#include "data/models/app_token.h"
#include "data/models/session_metadata.h"
#include "disclosure/disclosure_test_support.h"
#include "session_test_support.h"
#include "support/completer.h"
#include "support/event_bus.h"
#include "support/logging.h"
#include "support/tasks.h"

namespace norvo {
namespace {

using namespace session_test;

// StandInRecorder keeps the recorder controller's order of steps: wait, store the session record,
// maybe drop it, then report to the service. Its flags are plain fields the tests set and read,
// and each Completer gate holds the start or stop at one exact point, so a test can press Stop,
// Discard, Start or logout right there.
struct StandInRecorder final : SessionRecorder {
  // The id comes from sid(n), where n is the fixture's running count of recorders built, so the
  // first recorder gets sid(1) and the second sid(2), which the tests compare against.
  explicit StandInRecorder(RecordingSessionService& s, int n) : service(s), id(sid(n)) {}
  // The id is reported only once created is set, either by initializeRecorder after its first
  // guard or by resumeFromStore. A start held at initGate therefore has no session id yet.
  std::optional<std::string> sessionId() const override { return created ? std::optional(id) : std::nullopt; }
  std::optional<std::string> getSessionTitle() const override { return title; }
  void setSessionTitle(const std::string& t) override { title = t; }
  void setCalendarMeetingId(const std::optional<std::string>&) override {}
  int64_t elapsedSeconds() const override { return elapsed; }
  std::optional<int64_t> startedAtMs() const override { return firstSampleStart; }
  bool isRecording() const override { return recording; }
  bool isPaused() const override { return paused; }
  bool isStarting() const override { return starting; }
  // Every way out of this coroutine, whether a normal end, an early co_return or the thrown error,
  // runs the Settle destructor. That destructor clears starting and completes settled, which is
  // what cancelAndDispose waits on, so a cancel returns only after the start has dropped what it
  // made.
  QCoro::Task<> initializeRecorder(std::optional<std::string> app) override {
    startedFor = app;
    // As the recorder controller: its start runs until it has recorded or
    // dropped what it made, and a cancel waits for that.
    starting = true;
    // Each start gets a fresh Completer, and Settle holds its own copy, so this start completes
    // its own Completer even if settled is later replaced.
    auto settledNow = settled = std::make_shared<Completer<bool>>();
    struct Settle {
      StandInRecorder& r;
      std::shared_ptr<Completer<bool>> done;
      ~Settle() {
        r.starting = false;
        done->complete(true);
      }
    } settle{*this, settledNow};
    // initGate holds the start before any session record exists. Tests use it for a refusal that
    // arrives after the consent toast and for presses made before the session exists.
    if (initGate) {
      auto open = initGate->future();
      co_await open;
    }
    // The exception leaves through Settle's destructor, so starting is already false and settled
    // already complete when the service sees the failure.
    if (initFails) throw std::runtime_error("capture device gone");
    // This is the first guard after the wait. A Stop, Discard or logout that came while initGate
    // held ends the start here with created false and nothing stored.
    if (cancelled || stoppedWith) co_return;  // as the recorder's own guard after its waits
    created = true;
    // The record is stored before the recorder counts as recording. When the test closes the
    // session_metadata box, that test expects created and recording never to be true together.
    auto save = SessionMetadataStorage::saveSession(std::make_shared<SessionMetadata>(
        id, title.value_or(""), QDateTime::currentDateTime(), 0, false, false, 1, 0));
    co_await save;
    // On a refusal the record is removed first and the service is told afterwards. The store then
    // holds no unfinished session, so the next start builds sid(2) instead of resuming sid(1), as
    // the refused-start test checks.
    if (refusedWith) {
      // As the recorder controller does when the host refuses the capture:
      // the session is dropped, then the service hears why.
      auto drop = SessionMetadataStorage::removeSession(id);
      co_await drop;
      service.onRecorderStartRefused(*refusedWith);
      co_return;
    }
    // savedGate holds with the record stored but recording not yet set. During this window the
    // store reports an active session, which a second start must not take over.
    if (savedGate) {
      auto open = savedGate->future();
      co_await open;
    }
    // This second guard covers presses made while savedGate held. It removes the record, so
    // getSession returns null afterwards and the next start cannot resume it.
    if (cancelled || stoppedWith) {
      // Ended before it recorded: its record goes, as the controller drops it.
      auto drop = SessionMetadataStorage::removeSession(id);
      co_await drop;
      co_return;
    }
    // recording is set before the service is notified, so isRecording() is already true when the
    // service reacts to the start.
    recording = true;
    service.onRecorderResumeOrStarted();
  }
  // Pause and resume only flip paused and finish at once. They have no gates, so a pause in a test
  // takes effect within the same runTask.
  QCoro::Task<> pauseRecording() override {
    paused = true;
    co_return;
  }
  QCoro::Task<> resumeRecording() override {
    paused = false;
    co_return;
  }
  // The final title and the auto-stop flag are recorded first for the tests, and recording is
  // cleared at once. stopGate then holds before END is marked sent in the store, and endSentGate
  // holds after, so a test can act on either side of that mark.
  QCoro::Task<> stopRecording(std::string finalTitle, bool isAutoStop) override {
    stoppedWith = finalTitle;
    stoppedAutomatically = isAutoStop;
    recording = false;
    if (stopGate) {
      auto open = stopGate->future();
      co_await open;
    }
    // After this mark the store no longer treats the session as the active one. The
    // start-during-stop test shows a start refused with kStillStoppingToast before the mark and
    // accepted after it.
    auto mark = SessionMetadataStorage::markEndEventSent(id);
    co_await mark;
    if (endSentGate) {
      auto open = endSentGate->future();
      co_await open;
    }
  }
  // Setting cancelled is what both guards in initializeRecorder check. The wait happens only when
  // a start is still running, so with no start, or a settled one, the cancel returns at once.
  QCoro::Task<> cancelAndDispose() override {
    cancelled = true;
    if (auto wait = settled; wait && starting) {
      auto done = wait->future();
      co_await done;
    }
  }
  // The given-up-upload test checks this flag before the session appears as a pending card.
  QCoro::Task<> disposeUpload() override {
    uploadDisposed = true;
    co_return;
  }
  // A resumed session takes its id and title from the stored record and comes back with both
  // paused and recording set. This is why a start over an unfinished stored session publishes the
  // paused phase with the stored title.
  QCoro::Task<> resumeFromStore(std::shared_ptr<SessionMetadata> s) override {
    resumedFromStore = true;
    id = s->sessionId;
    created = true;
    title = s->title;
    paused = true;
    recording = true;
    // The auto-stop is called from inside the resume, before resumeGate opens. The service must
    // therefore stop a recorder whose resume has not returned, and the end of that resume must not
    // bring the recorder back.
    if (limitReachedOnResume) service.onRecordingAutoStop();
    if (resumeGate) {
      auto open = resumeGate->future();
      co_await open;
    }
  }
  // Notifications are kept as "title: body", so the time-limit test compares one joined string.
  void showTimerWarningNotification(const std::string& t, const std::string& body) override {
    notifications.push_back(t + ": " + body);
  }
  // This returns false every time; no speaker activity is delivered through this recorder.
  bool sendSpeakerActivity(const std::vector<Json>&) override { return false; }

  RecordingSessionService& service;
  std::string id;
  std::optional<std::string> title;
  bool created = false, recording = false, paused = false, cancelled = false, starting = false;
  std::shared_ptr<Completer<bool>> settled;
  // The default of 7 seconds is what the start-time test works from. For example, with the clock
  // at 100000 ms, the published start is expected near 100000 - 7 × 1000 = 93000, within 1000 ms.
  int64_t elapsed = 7;
  // This stays empty until a test sets it; the service reads it on onRecorderClockStarted.
  std::optional<int64_t> firstSampleStart;
  std::optional<std::string> stoppedWith;
  // Holds the start until completed (the session id comes with it).
  std::shared_ptr<Completer<bool>> initGate;
  bool initFails = false;
  // The host refuses the capture with this reason.
  std::optional<std::string> refusedWith;
  // This holds the app passed to initializeRecorder. The disclosure tests expect it to be the
  // capturing app that the meeting detection reported.
  std::optional<std::string> startedFor;
  // Holds the start after the session record was stored.
  std::shared_ptr<Completer<bool>> savedGate;
  // Hold the stop before, and after, END is stored as sent.
  std::shared_ptr<Completer<bool>> stopGate, endSentGate;
  bool resumedFromStore = false;
  bool uploadDisposed = false;
  bool stoppedAutomatically = false;
  // The stored session comes back past the time limit; its resume waits here.
  bool limitReachedOnResume = false;
  std::shared_ptr<Completer<bool>> resumeGate;
  std::vector<std::string> notifications;
};

// Toasts shown over a mounted screen.
struct ToastScreens final : RecordingScreensPort {
  // A mounted context on every call lets each toast through. The prefix "over the last: " lets the
  // tests tell a replacing toast from a plain one.
  bool isContextMounted() const override { return true; }
  void showToast(const std::string& text) override { toasts.push_back(text); }
  void showToastReplacing(const std::string& text) override { toasts.push_back("over the last: " + text); }
  std::vector<std::string> toasts;
};

// The fixture runs the real service over the real pending-upload manager. The manager is built on
// a scripted pipeline factory that writes into log, and the service's recorder factory builds
// StandInRecorder instances.
class RecordingSessionServiceTest : public ::testing::Test {
 protected:
  // Members are constructed in declaration order. log comes before pending, which uses it, and
  // service is declared last, so the pending manager, coordinator, bus, counter and prepare hook
  // all exist when its constructor runs.
  RecordingSessionServiceTest()
      : pending(scriptedFactory(log)),
        service(
            [this](RecordingSessionService& s) {
              // made is incremented before construction, so ids start at sid(1). prepare runs
              // before the recorder is stored and returned, so any gate it sets is in place before
              // the service can call initializeRecorder.
              auto r = std::make_shared<StandInRecorder>(s, ++made);
              if (prepare) prepare(*r);
              recorders.push_back(r);
              return r;
            },
            pending, coordinator, bus) {}

  SessionEnvironment env;
  // This records which sessions the scripted pipeline started and the END title sent for each.
  // Tests read log->started and log->endTitles.
  std::shared_ptr<ScriptedPipeline::Log> log = std::make_shared<ScriptedPipeline::Log>();
  PendingUploadSessionManager pending;
  RecordingCoordinator coordinator;
  EventBus bus;
  // This counts the recorders built so far. A value still at 1 after a second press proves that
  // press built no recorder.
  int made = 0;
  std::vector<std::shared_ptr<StandInRecorder>> recorders;
  // Applied to each new recorder before the service sees it.
  std::function<void(StandInRecorder&)> prepare;
  RecordingSessionService service;
};

// The title is trimmed ("  Standup  " becomes "Standup"). A start while recording, and another
// while paused, each leave made at 1 and keep the first recorder attached.
TEST_F(RecordingSessionServiceTest, StartWhileRecordingOrPausedDoesNothing) {
  runTask(service.startRecording(std::string("  Standup  ")));
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
  EXPECT_EQ(service.state.value().title(), "Standup");
  EXPECT_TRUE(coordinator.isRecording);
  runTask(service.startRecording(std::string("again")));
  EXPECT_EQ(made, 1);
  runTask(service.pauseRecording());
  EXPECT_EQ(service.state.value().phase(), RecordingPhase::paused);
  runTask(service.startRecording(std::string("again")));
  EXPECT_EQ(made, 1);
  EXPECT_EQ(service.recorder(), recorders[0]);
}

// The page's clock counts from the recording's first sample: "recording" is
// shown from the press, and the start time moves to the first sample once
// the recorder has it.
TEST_F(RecordingSessionServiceTest, TheStartTimeIsTheFirstSamplesOnceTheRecorderHasIt) {
  runTask(service.startRecording(std::string("Standup")));
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
  // Read after the recording phase is published, so the expected start is the clock minus the
  // recorder's elapsed seconds.
  const int64_t elapsed = recorders[0]->elapsed;
  const auto before = service.state.value().startedAtMs();
  ASSERT_TRUE(before.has_value()) << "recording is shown before the first sample";
  EXPECT_NEAR(double(*before), double(appClock().nowMs() - elapsed * 1000), 1000.0);
  // The first-sample time replaces the estimate exactly, without any tolerance.
  recorders[0]->firstSampleStart = 1'700'000'123'456;
  service.onRecorderClockStarted();
  EXPECT_EQ(service.state.value().startedAtMs(), 1'700'000'123'456);
  EXPECT_EQ(service.state.value().phase(), RecordingPhase::recording);
  runTask(service.pauseRecording());
  // Pausing clears the published start time, so the page shows no running clock.
  EXPECT_EQ(service.state.value().startedAtMs(), std::nullopt);
}

TEST_F(RecordingSessionServiceTest, StoredUnfinishedSessionIsResumedPaused) {
  // An unfinished session is stored before any start. The start titled "new" resumes it paused and
  // keeps the stored title "Crashed".
  env.addSession(sid(42), QDateTime::currentDateTime(), false, 3, "Crashed");
  runTask(service.startRecording(std::string("new")));
  EXPECT_EQ(service.state.value().phase(), RecordingPhase::paused);
  EXPECT_EQ(service.state.value().sessionId(), sid(42));
  EXPECT_EQ(service.state.value().title(), "Crashed");
}

TEST_F(RecordingSessionServiceTest, FinalTitleAtStopIsPublishedAndStored) {
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> recorderTitle;
    std::string expected;
  };
  // The order of choice is: a given title after trimming; then the recorder's own title, when the
  // given one is blank or absent; then "New session". An empty recorder title that is present is
  // kept as "", while an absent one gives the default.
  const std::vector<Case> cases = {
      {std::string("  Given  "), std::string("Own"), "Given"},
      {std::string("   "), std::string("Own"), "Own"},
      {std::nullopt, std::string(""), ""},
      {std::nullopt, std::nullopt, "New session"},
      {std::string(""), std::nullopt, "New session"},
  };
  for (const auto& c : cases) {
    // The recorder's title is passed as the start title and set again on the recorder after it has
    // started, so the stop reads it from the recorder.
    runTask(service.startRecording(c.recorderTitle));
    ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
    auto r = recorders.back();
    r->title = c.recorderTitle;
    runTask(service.stopRecording(false, c.given));
    EXPECT_EQ(r->stoppedWith, c.expected);
    EXPECT_EQ(service.state.value().phase(), RecordingPhase::uploading);
    EXPECT_EQ(service.state.value().title(), c.expected);
    // The chosen title must reach both the published state and the stored record.
    EXPECT_EQ(SessionMetadataStorage::getSession(r->id)->title, c.expected);
    // Marking the upload done returns the state to initial, so the next case starts from scratch.
    service.onRecordingUploaded(r->id);
    EXPECT_EQ(service.state.value(), RecordingState::initial());
  }
}

TEST_F(RecordingSessionServiceTest, OfflineAtStopReleasesTheSessionToAQueuedCard) {
  runTask(service.startRecording(std::string("Offline")));
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
  // One chunk is queued and one is counted as stored, so the session has data to hand over when
  // the stop finds the device offline.
  env.addChunk(recorders[0]->id, 1);
  runTask(SessionMetadataStorage::updateChunksStoredCount(recorders[0]->id, 1));
  env.setOnline(false);
  std::vector<RecordingPhase> phases;
  // The listener is added after the start, so phases holds only the stop's changes: uploading,
  // then idle.
  service.state.addListener([&](const RecordingState& s) { phases.push_back(s.phase()); });
  runTask(service.stopRecording());
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::idle; }));
  EXPECT_EQ(phases, (std::vector<RecordingPhase>{RecordingPhase::uploading, RecordingPhase::idle}));
  ASSERT_EQ(cardIds(pending), std::vector<std::string>{recorders[0]->id});
  EXPECT_EQ(pending.pendingSessions()[0]->status, "queued");
  // The recorder still owns the upload: the pending manager never picks it.
  env.setOnline(true);
  // Back online, the pending manager runs a full pass. Its pipeline starts nothing, because the
  // recorder still owns this upload.
  runTask(pending.initialize());
  runTask(pending.startSequentialUpload());
  EXPECT_TRUE(log->started.empty());
  // The recorder's own upload finishing removes the card and publishes the session id as the last
  // one uploaded.
  service.onRecordingUploaded(recorders[0]->id);
  EXPECT_TRUE(pending.pendingSessions().empty());
  EXPECT_EQ(service.lastUploadedSessionId.value(), recorders[0]->id);
}

TEST_F(RecordingSessionServiceTest, RefusedMicrophoneResumesThePendingUploads) {
  runTask(pending.initialize());
  runTask(service.startRecording(std::string("x")));
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
  // A running recording keeps the pending uploads paused. The denied permission must release them
  // and detach the recorder.
  EXPECT_TRUE(pending.isPaused());
  service.onMicrophonePermissionDenied();
  ASSERT_TRUE(waitUntil([&] { return !pending.isPaused(); }));
  EXPECT_EQ(service.state.value(), RecordingState::initial());
  EXPECT_FALSE(service.recorder());
}

TEST_F(RecordingSessionServiceTest, ARefusedStartShowsTheReasonOverTheConsentToastAndTheNextStartIsANewRecording) {
  // The screens port is process-wide, so Restore clears it on every way out of the test.
  auto screens = std::make_shared<ToastScreens>();
  RecordingPorts::setScreens(screens);
  struct Restore {
    ~Restore() { RecordingPorts::setScreens(nullptr); }
  } restore;
  // The host answers after the start showed its notice.
  auto hostAnswers = std::make_shared<Completer<bool>>();
  // Only the first recorder is refused, so the second start shows that a new recorder with no
  // gates records normally.
  prepare = [&](StandInRecorder& r) {
    if (r.id != sid(1)) return;
    r.refusedWith = "Mic start failed: -5";
    r.initGate = hostAnswers;
  };
  runTask(service.startRecording(std::string("Refused")));
  // The gate opens only after startRecording has returned, so the consent toast is already shown
  // when the refusal replaces it.
  hostAnswers->complete(true);
  ASSERT_TRUE(waitUntil([&] { return !service.recorder(); }));
  EXPECT_EQ(screens->toasts, (std::vector<std::string>{RecordingSessionService::kConsentToast,
                                                       "over the last: Mic start failed: -5"}));
  EXPECT_EQ(service.state.value().phase(), RecordingPhase::idle);
  EXPECT_EQ(service.state.value().sessionId(), std::nullopt);

  // The next start is a recording of its own, not the refused one resumed.
  runTask(service.startRecording(std::string("Second try")));
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
  EXPECT_EQ(made, 2);
  EXPECT_EQ(service.state.value().sessionId(), sid(2));
  EXPECT_FALSE(recorders[1]->resumedFromStore);
}

TEST_F(RecordingSessionServiceTest, SpeakerEventsOnlyWhileRecordingAndTranscriptFollowsTheSession) {
  // Before any recording, speaker activity is dropped.
  service._onSpeakerActivity(1, 0.5, 0.5);
  EXPECT_EQ(service.pendingSpeakerEvents(), 0u);
  runTask(service.startRecording(std::string("x")));
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
  service._onSpeakerActivity(1, 0.5, 0.5);
  service._onRemoteCallerSighting(2, "Ann");
  // One activity and one caller sighting while recording make two queued events. Activity while
  // paused adds none.
  EXPECT_EQ(service.pendingSpeakerEvents(), 2u);
  runTask(service.pauseRecording());
  service._onSpeakerActivity(3, 0.5, 0.5);
  EXPECT_EQ(service.pendingSpeakerEvents(), 2u);

  std::vector<Json> heard;
  service.addLiveTranscriptListener([&](const Json& m) { heard.push_back(m); });
  // The line goes to the listener and also into the buffer, which is tagged with the session it
  // came from.
  service.onLiveTranscript(Json{{"text", "hi"}}, recorders[0]->id);
  EXPECT_EQ(heard.size(), 1u);
  EXPECT_EQ(service.transcriptSessionId(), recorders[0]->id);
  EXPECT_EQ(service.bufferedTranscript().size(), 1u);
}

TEST_F(RecordingSessionServiceTest, ASecondStartWhileTheFirstIsPreparedIsIgnored) {
  auto gate = std::make_shared<Completer<bool>>();
  // Each recorder holds after its record is stored, which is exactly where a second press has to
  // tell a preparing session from a crashed one.
  prepare = [&](StandInRecorder& r) { r.savedGate = gate; };
  LogCapture capture;
  startDetached(service.startRecording(std::string("first")), "start");
  // The recorder's session record is stored before its start completes.
  ASSERT_TRUE(waitUntil([&] { return SessionMetadataStorage::getActiveSession() != nullptr; }));
  runTask(service.startRecording(std::string("second")));
  EXPECT_EQ(made, 1);
  EXPECT_FALSE(recorders[0]->resumedFromStore) << "the session being prepared was taken over";
  EXPECT_TRUE(capture.contains("Start ignored: a recording is being prepared"));

  // Opening the gate lets the first start finish with its own id and title, untouched by the
  // ignored press.
  gate->complete(true);
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
  EXPECT_EQ(service.state.value().sessionId(), recorders[0]->id);
  EXPECT_EQ(service.state.value().title(), "first");
}

TEST_F(RecordingSessionServiceTest, AStartDuringAStopIsRefusedWithAToastOnlyUntilTheStopStoredItsEnd) {
  auto screens = std::make_shared<ToastScreens>();
  RecordingPorts::setScreens(screens);
  struct Restore {
    ~Restore() { RecordingPorts::setScreens(nullptr); }
  } restore;
  runTask(service.startRecording(std::string("first")));
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
  auto first = recorders[0];
  // Both stop gates are set after the recording runs, because stopRecording reads them only once
  // it is called.
  first->stopGate = std::make_shared<Completer<bool>>();
  first->endSentGate = std::make_shared<Completer<bool>>();
  startDetached(service.stopRecording(), "stop");
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::uploading; }));

  // END not yet stored as sent: the session is still the active one.
  screens->toasts.clear();
  // While END is not yet stored as sent, the start builds no recorder and shows only the
  // still-stopping toast.
  runTask(service.startRecording(std::string("second")));
  EXPECT_EQ(made, 1);
  EXPECT_FALSE(first->resumedFromStore);
  EXPECT_EQ(screens->toasts, std::vector<std::string>{RecordingSessionService::kStillStoppingToast});

  // END stored, the stop still waits for its last chunk: a new start goes.
  first->stopGate->complete(true);
  ASSERT_TRUE(waitUntil([&] { return SessionMetadataStorage::getSession(first->id)->endEventSent; }));
  ASSERT_TRUE(service.isStopping());
  runTask(service.startRecording(std::string("second")));
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
  EXPECT_EQ(made, 2);
  EXPECT_EQ(service.state.value().sessionId(), recorders[1]->id);
  // The first stop finishing late must not replace the second session in the published state.
  first->endSentGate->complete(true);
  ASSERT_TRUE(waitUntil([&] { return !service.isStopping(); }));
  EXPECT_EQ(service.state.value().sessionId(), recorders[1]->id);
}

TEST_F(RecordingSessionServiceTest, LateTranscriptLinesOfAStoppedSessionNeverReachTheNextOne) {
  std::vector<std::string> heard;
  service.addLiveTranscriptListener([&](const Json& m) { heard.push_back(m["text"].get<std::string>()); });
  runTask(service.startRecording(std::string("a")));
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
  const std::string a = recorders[0]->id;
  service.onLiveTranscript(Json{{"text", "a1"}}, a);
  runTask(service.stopRecording());
  // No newer session has begun yet, so a late line of A still joins A's buffer, which grows to two
  // lines.
  service.onLiveTranscript(Json{{"text", "a2"}}, a);  // late, nothing newer yet: still A's
  EXPECT_EQ(service.transcriptSessionId(), a);
  EXPECT_EQ(service.bufferedTranscript().size(), 2u);

  runTask(service.startRecording(std::string("b")));
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
  const std::string b = recorders[1]->id;
  service.onLiveTranscript(Json{{"text", "b1"}}, b);
  // Once B has a line of its own, a late line of A is dropped from both the buffer and the
  // listeners. heard stays a1, a2, b1.
  service.onLiveTranscript(Json{{"text", "a3"}}, a);  // late again: B's lines stay B's alone
  EXPECT_EQ(service.transcriptSessionId(), b);
  ASSERT_EQ(service.bufferedTranscript().size(), 1u);
  EXPECT_EQ(service.bufferedTranscript()[0]["text"], "b1");
  EXPECT_EQ(heard, (std::vector<std::string>{"a1", "a2", "b1"}));
}

TEST_F(RecordingSessionServiceTest, AGivenUpLiveUploadIsHandedToThePendingUploadsAsAQueuedCard) {
  runTask(pending.initialize());
  runTask(service.startRecording(std::string("a")));
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
  const std::string a = recorders[0]->id;
  env.addChunk(a, 1);
  runTask(SessionMetadataStorage::updateChunksStoredCount(a, 1));
  runTask(service.stopRecording());
  ASSERT_EQ(service.state.value().phase(), RecordingPhase::uploading);
  // The stop's event is what resumes the pending uploads in the app; here it is called directly so
  // the hand-over can start at once.
  runTask(pending.resume());  // as the stop's event does

  // The given-up upload is disposed on the recorder first. The session then appears as a card that
  // the pipeline starts, with END carrying the title chosen at stop.
  service.onUploadFailed(a);
  ASSERT_TRUE(waitUntil([&] { return !log->started.empty(); }));
  EXPECT_TRUE(recorders[0]->uploadDisposed) << "the recorder's own upload stops first";
  EXPECT_EQ(service.state.value().phase(), RecordingPhase::idle) << "nothing stays uploading";
  EXPECT_EQ(log->started, std::vector<std::string>{a});
  EXPECT_EQ(log->endTitles[a], "a") << "END carries the title chosen at stop";
  ASSERT_EQ(cardIds(pending), std::vector<std::string>{a});

  // Given up while still recording: handed over once the stop queued END.
  runTask(service.startRecording(std::string("b")));
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
  const std::string b = recorders[1]->id;
  env.addChunk(b, 1);
  runTask(SessionMetadataStorage::updateChunksStoredCount(b, 1));
  // A failure while B still records is only noted. The drain lets any queued reaction run, so the
  // checks show the recorder undisturbed and still recording.
  service.onUploadFailed(b);
  testing::drainEvents();
  EXPECT_FALSE(recorders[1]->uploadDisposed);
  EXPECT_EQ(service.state.value().phase(), RecordingPhase::recording);
  // The stop queues END, and only then is B handed over. That gives two cards, with END stored as
  // sent for B.
  runTask(service.stopRecording());
  ASSERT_TRUE(waitUntil([&] { return cardIds(pending).size() == 2; }));
  EXPECT_TRUE(recorders[1]->uploadDisposed);
  EXPECT_EQ(service.state.value().phase(), RecordingPhase::idle);
  EXPECT_TRUE(SessionMetadataStorage::getSession(b)->endEventSent);
}

// Meeting detection whose answer about the capturing apps waits for the
// test, so a press can land while the start asks for them.
struct HeldAppsDetection final : MeetingDetectionPort {
  // A null gate answers at once with no capturing apps. A set gate holds capturingApps until the
  // test completes it.
  std::shared_ptr<Completer<bool>> answer;
  QCoro::Task<std::vector<std::string>> capturingApps() override {
    if (auto held = answer) {
      auto open = held->future();
      co_await open;
    }
    co_return std::vector<std::string>{};
  }
  // The start's meeting-app detection while the returned guard lives.
  struct Installed {
    // The constructor installs the detection and the destructor removes it, so later tests never
    // see a held detection. operator-> lets a test write detection->answer.
    std::shared_ptr<HeldAppsDetection> detection = std::make_shared<HeldAppsDetection>();
    Installed() { RecordingPorts::setMeetingDetection(detection); }
    ~Installed() { RecordingPorts::setMeetingDetection(nullptr); }
    HeldAppsDetection* operator->() const { return detection.get(); }
  };
};

// A Stop or Discard at each wait of a start, before anything is recorded,
// ends it as a refusal does: idle at once (never "uploading" a session that
// has nothing), the pending uploads go on, the recorder drops what it made,
// and the next start is a new recording, not the dropped one taken up.
TEST_F(RecordingSessionServiceTest, StopOrDiscardAtEachStepOfTheStartEndsItLikeARefusal) {
  HeldAppsDetection::Installed detection;
  runTask(pending.initialize());
  // Three waits of a start are covered: the capturing-apps question, initGate before the record
  // exists, and savedGate after it is stored.
  enum class Step { askingForApps, beforeTheSession, afterTheRecordIsStored };
  struct Case {
    const char* name;
    Step step;
    bool discard;
  };
  const std::vector<Case> cases = {
      {"stop while the capturing apps are asked for", Step::askingForApps, false},
      {"discard while the capturing apps are asked for", Step::askingForApps, true},
      {"stop before the session exists", Step::beforeTheSession, false},
      {"discard before the session exists", Step::beforeTheSession, true},
      {"stop once the record is stored", Step::afterTheRecordIsStored, false},
      {"discard once the record is stored", Step::afterTheRecordIsStored, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Completer<bool>>();
    // Only the apps step holds the detection. For the other steps prepare puts the same gate into
    // the recorder.
    detection->answer = c.step == Step::askingForApps ? gate : nullptr;
    prepare = [&](StandInRecorder& r) {
      if (c.step == Step::beforeTheSession) r.initGate = gate;
      if (c.step == Step::afterTheRecordIsStored) r.savedGate = gate;
    };
    startDetached(service.startRecording(std::string("x")), "start");
    // The test requires a recorder to exist before the apps are answered, so every step, the first
    // included, has one to press against.
    ASSERT_TRUE(waitUntil([&] { return service.recorder() != nullptr; }));
    auto r = recorders.back();
    if (c.step == Step::afterTheRecordIsStored) {
      ASSERT_TRUE(waitUntil([&] { return SessionMetadataStorage::getSession(r->id) != nullptr; }));
    }
    // By each of these waits the start has already paused the pending uploads, so the press must
    // be the one that resumes them.
    ASSERT_TRUE(pending.isPaused());
    if (c.discard)
      runTask(service.discardRecording());
    else
      runTask(service.stopRecording());
    // These are checked as soon as the press returns, with the gate still shut. The state must
    // already be idle, never uploading.
    EXPECT_EQ(service.state.value().phase(), RecordingPhase::idle);
    EXPECT_EQ(service.state.value().sessionId(), std::nullopt);
    EXPECT_FALSE(service.recorder());
    EXPECT_FALSE(coordinator.isRecording);
    EXPECT_TRUE(waitUntil([&] { return !pending.isPaused(); })) << "the pending uploads go on";

    // Opening the gate lets the held step run on into the recorder's cancel guards, so the state
    // must stay initial.
    gate->complete(true);  // the step's late end changes nothing
    testing::drainEvents(5);
    EXPECT_EQ(service.state.value(), RecordingState::initial());
    EXPECT_FALSE(r->recording) << "nothing began recording after the press";
    EXPECT_FALSE(r->stoppedWith.has_value()) << "nothing recorded, nothing to stop";
    // The record is gone in every step. After savedGate the second guard removes it, and earlier
    // no record was ever made.
    EXPECT_EQ(SessionMetadataStorage::getSession(r->id), nullptr) << "its record is dropped";
    EXPECT_FALSE(pending.isPaused());

    detection->answer = nullptr;
    prepare = nullptr;
    runTask(service.startRecording(std::string("next")));
    ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
    // A new id and no resume show that the dropped session was not taken up.
    EXPECT_EQ(service.state.value().sessionId(), recorders.back()->id);
    EXPECT_NE(recorders.back()->id, r->id);
    EXPECT_FALSE(recorders.back()->resumedFromStore);
    EXPECT_TRUE(pending.isPaused());
    runTask(service.discardRecording());
    // The stand-in's discard leaves its record; the real recorder's removes it.
    runTask(SessionMetadataStorage::removeSession(recorders.back()->id));
  }
}

// The logout ends what exists, not what the published phase says (idle
// while a start waits): a start at any of its waits ends as a refusal does
// and the logout returns only once it has dropped what it made, in both
// logout kinds; a running recording is discarded, or stopped to be kept for
// the same user; a session already uploading is left to the wipe; and with
// nothing attached nothing happens.
TEST_F(RecordingSessionServiceTest, TheLogoutEndsWhatExistsNotWhatThePhaseSays) {
  HeldAppsDetection::Installed detection;
  runTask(pending.initialize());
  // The cases from recording onward are declared last, so the >= test below picks exactly
  // recording, paused and uploading.
  enum class Before { nothing, askingForApps, beforeTheSession, afterTheRecordIsStored, recording, paused, uploading };
  enum class Outcome { untouched, startEnded, discarded, stopped };
  struct Case {
    const char* name;
    Before before;
    bool keep;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"nothing attached", Before::nothing, false, Outcome::untouched},
      {"while the capturing apps are asked for", Before::askingForApps, false, Outcome::startEnded},
      {"while the capturing apps are asked for, keeping", Before::askingForApps, true, Outcome::startEnded},
      {"before the session exists", Before::beforeTheSession, false, Outcome::startEnded},
      {"before the session exists, keeping", Before::beforeTheSession, true, Outcome::startEnded},
      {"once the record is stored", Before::afterTheRecordIsStored, false, Outcome::startEnded},
      {"once the record is stored, keeping", Before::afterTheRecordIsStored, true, Outcome::startEnded},
      {"recording", Before::recording, false, Outcome::discarded},
      {"recording, keeping", Before::recording, true, Outcome::stopped},
      {"paused", Before::paused, false, Outcome::discarded},
      {"paused, keeping", Before::paused, true, Outcome::stopped},
      {"uploading", Before::uploading, false, Outcome::untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Completer<bool>>();
    // As in the stop test, the apps step is held in the detection and the recorder steps through
    // prepare, all on one gate.
    detection->answer = c.before == Before::askingForApps ? gate : nullptr;
    prepare = [&](StandInRecorder& r) {
      if (c.before == Before::beforeTheSession) r.initGate = gate;
      if (c.before == Before::afterTheRecordIsStored) r.savedGate = gate;
    };
    const int madeBefore = made;
    std::shared_ptr<StandInRecorder> r;
    if (c.before != Before::nothing) {
      startDetached(service.startRecording(std::string("x")), "start");
      ASSERT_TRUE(waitUntil([&] { return service.recorder() != nullptr; }));
      r = recorders.back();
      if (c.before == Before::afterTheRecordIsStored) {
        ASSERT_TRUE(waitUntil([&] { return SessionMetadataStorage::getSession(r->id) != nullptr; }));
      }
      if (c.before >= Before::recording) {
        ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
      }
      if (c.before == Before::paused) runTask(service.pauseRecording());
      if (c.before == Before::uploading) runTask(service.stopRecording());
    }
    // The state is taken before the logout so the untouched cases can compare it whole.
    const RecordingState before = service.state.value();
    if (c.outcome == Outcome::startEnded) {
      // During every start step the published phase is still idle, yet the logout must end the
      // start it cannot see.
      EXPECT_EQ(before.phase(), RecordingPhase::idle) << "the phase lags";
    }

    // *logout turns true once endForLogout has finished.
    auto logout = testing::startStep(service.endForLogout(c.keep));
    // In these two steps initializeRecorder is running, so the logout's cancel waits on settled.
    // With the gate shut, the logout cannot finish.
    if (c.before == Before::beforeTheSession || c.before == Before::afterTheRecordIsStored) {
      testing::drainEvents(5);
      EXPECT_FALSE(*logout) << "the logout waits until the start has dropped what it made";
      EXPECT_FALSE(service.recorder());
    }
    gate->complete(true);
    ASSERT_TRUE(waitUntil([&] { return *logout; }));
    testing::drainEvents(5);
    // The count goes up by one only when this case built a recorder, which proves the logout
    // started nothing.
    EXPECT_EQ(made, madeBefore + (r ? 1 : 0)) << "nothing new started";
    switch (c.outcome) {
      case Outcome::untouched:
        EXPECT_EQ(service.state.value(), before);
        if (r) {
          EXPECT_FALSE(r->cancelled || r->uploadDisposed) << "an uploading session is the wipe's";
        }
        break;
      case Outcome::startEnded:
        EXPECT_EQ(service.state.value(), RecordingState::initial());
        EXPECT_FALSE(service.recorder());
        EXPECT_FALSE(r->recording) << "nothing began recording after the logout";
        EXPECT_FALSE(r->stoppedWith.has_value());
        EXPECT_EQ(SessionMetadataStorage::getSession(r->id), nullptr) << "its record is dropped";
        break;
      case Outcome::discarded:
        EXPECT_TRUE(r->cancelled);
        EXPECT_FALSE(r->stoppedWith.has_value());
        EXPECT_FALSE(service.recorder());
        EXPECT_EQ(service.state.value().phase(), RecordingPhase::idle);
        break;
      case Outcome::stopped:
        EXPECT_FALSE(r->cancelled);
        EXPECT_TRUE(r->stoppedWith.has_value());
        EXPECT_FALSE(service.recorder());
        EXPECT_EQ(service.state.value().phase(), RecordingPhase::uploading);
        break;
    }
    // What the logout leaves for the next case.
    if (r) {
      // Stopped and untouched sessions are marked uploaded so the service is free for the next
      // case, and every record is removed so none is resumed.
      if (c.outcome == Outcome::stopped || c.outcome == Outcome::untouched) service.onRecordingUploaded(r->id);
      runTask(SessionMetadataStorage::removeSession(r->id));
    }
    detection->answer = nullptr;
    prepare = nullptr;
  }
}

// A Start that waits for an ended start to let go belongs to the user who
// pressed it: a logout meanwhile drops it, and nothing starts afterwards.
TEST_F(RecordingSessionServiceTest, AStartWaitingForAnEndedStartIsDroppedByALogout) {
  runTask(pending.initialize());
  auto gate = std::make_shared<Completer<bool>>();
  // The first start holds before its record exists, so its stop ends it while initializeRecorder
  // is still waiting.
  prepare = [&](StandInRecorder& r) { r.initGate = gate; };
  startDetached(service.startRecording(std::string("first")), "start");
  ASSERT_TRUE(waitUntil([&] { return service.recorder() != nullptr; }));
  // The stop returns while the first start still waits. The queued start below must therefore wait
  // for that start to settle.
  runTask(service.stopRecording());  // ended; it lets go once its wait is over
  prepare = nullptr;
  auto queued = testing::startStep(service.startRecording(std::string("queued")));
  auto logout = testing::startStep(service.endForLogout(false));
  testing::drainEvents(5);
  // Neither the queued start nor the logout can finish until the ended start lets go when the gate
  // opens.
  EXPECT_FALSE(*queued);
  EXPECT_FALSE(*logout);
  gate->complete(true);
  ASSERT_TRUE(waitUntil([&] { return *queued && *logout; }));
  testing::drainEvents(5);
  // Only one recorder was built, so the logout dropped the queued start before it made a recorder.
  EXPECT_EQ(made, 1) << "the queued start made no recorder";
  EXPECT_FALSE(service.recorder());
  EXPECT_EQ(service.state.value(), RecordingState::initial());
  EXPECT_FALSE(pending.isPaused());
}

// The session's record cannot be stored (the store is closed under it): the
// start fails before any capture, shows why, and lets the recorder go; once
// the store works again the next start records a session of its own.
TEST_F(RecordingSessionServiceTest, AStartWhoseRecordCannotBeSavedEndsCleanAndTheNextStartRecords) {
  auto screens = std::make_shared<ToastScreens>();
  RecordingPorts::setScreens(screens);
  struct Restore {
    ~Restore() { RecordingPorts::setScreens(nullptr); }
  } restore;
  runTask(pending.initialize());
  // Closing the session_metadata box makes the record's save the failing step.
  // SessionMetadataStorage::initialize later opens it again.
  BoxStore::openRecordBox<SessionMetadata, SessionMetadataAdapter>("session_metadata")->close();
  runTask(service.startRecording(std::string("Unsaved")));
  ASSERT_TRUE(waitUntil([&] { return !service.recorder(); }));
  EXPECT_FALSE(recorders[0]->created && recorders[0]->recording);
  EXPECT_EQ(service.state.value().phase(), RecordingPhase::idle);
  EXPECT_FALSE(coordinator.isRecording);
  EXPECT_TRUE(waitUntil([&] { return !pending.isPaused(); }));
  // The start failure replaces the consent toast, just as a refusal reason does.
  EXPECT_EQ(screens->toasts, (std::vector<std::string>{RecordingSessionService::kConsentToast,
                                                       std::string("over the last: ") +
                                                           RecordingSessionService::kStartFailedToast}));

  runTask(SessionMetadataStorage::initialize());
  runTask(service.startRecording(std::string("Saved")));
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
  EXPECT_EQ(made, 2);
  EXPECT_EQ(service.state.value().sessionId(), recorders[1]->id);
  EXPECT_EQ(service.state.value().title(), "Saved");
  EXPECT_NE(SessionMetadataStorage::getSession(recorders[1]->id), nullptr);
  EXPECT_TRUE(pending.isPaused());
}

TEST_F(RecordingSessionServiceTest, TheTimeLimitStopsAutomaticallyAlsoWhileAStoredSessionResumes) {
  // The time-limit path needs the service initialized before the first start.
  service.initialize();
  runTask(service.startRecording(std::string("long")));
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
  auto r = recorders[0];
  service.onRecordingAutoStop();
  ASSERT_TRUE(waitUntil([&] { return r->stoppedWith.has_value(); }));
  EXPECT_TRUE(r->stoppedAutomatically);
  // An automatic stop also shows the time-limit warning through the recorder.
  EXPECT_EQ(r->notifications,
            std::vector<std::string>{"Recording Stopped: Live Recording has been auto stopped due to time limit"});
  EXPECT_EQ(service.state.value().phase(), RecordingPhase::uploading);
  service.onRecordingUploaded(r->id);

  // A stored session past the limit is stopped while its resume still runs;
  // the resume's end must not bring the recorder back.
  const std::string stored = sid(77);
  env.addSession(stored, QDateTime::currentDateTime(), false, 3, "Crashed");
  auto gate = std::make_shared<Completer<bool>>();
  // The recorder built for the stored session calls the auto-stop from inside its resume and then
  // holds at resumeGate.
  prepare = [&](StandInRecorder& next) {
    next.limitReachedOnResume = true;
    next.resumeGate = gate;
  };
  startDetached(service.checkForPendingRecording(), "crash resume");
  // The stop has to happen while the resume is still held, and it has to be marked automatic.
  ASSERT_TRUE(waitUntil([&] { return recorders.size() == 2 && recorders[1]->stoppedWith.has_value(); }));
  EXPECT_TRUE(recorders[1]->stoppedAutomatically);
  gate->complete(true);
  testing::drainEvents();
  // After the held resume finishes, the recorder stays detached and the stored session stays
  // uploading.
  EXPECT_FALSE(service.recorder());
  EXPECT_EQ(service.state.value().phase(), RecordingPhase::uploading);
  EXPECT_EQ(service.state.value().sessionId(), stored);
}

TEST_F(RecordingSessionServiceTest, RestartStopsAutomaticallyAndStartsOnceTheStoreHasNoActiveSession) {
  FakeClock clock;
  setAppClock(&clock);
  struct Restore {
    ~Restore() { setAppClock(nullptr); }
  } restore;
  // Passing the fake clock lets runTask move it while it waits, so waits show up as fake time.
  runTask(service.startRecording(std::string("first")), &clock);
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
  const int64_t before = clock.monotonicMs();
  runTask(service.restartForNewMeeting(std::string("second")), &clock);
  EXPECT_TRUE(recorders[0]->stoppedAutomatically);
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
  EXPECT_EQ(service.state.value().title(), "second");
  // The stop cleared the active session, so the new start went ahead in under 1000 ms of fake
  // time.
  EXPECT_LT(clock.monotonicMs() - before, 1'000) << "nothing to wait for";

  // An active session that never clears: the start comes 8 s after the stop
  // (and, as any start, resumes that session).
  const std::string stuck = sid(55);
  // A stored session that stays active makes the restart wait out kRestartDeadlineMs and then
  // start anyway, which resumes that session paused.
  env.addSession(stuck, QDateTime::currentDateTime(), false, 1, "Stuck");
  const int64_t stopAt = clock.monotonicMs();
  runTask(service.restartForNewMeeting(std::string("third")), &clock);
  const int64_t waited = clock.monotonicMs() - stopAt;
  EXPECT_GE(waited, RecordingSessionService::kRestartDeadlineMs);
  // The wait must be at least the deadline and less than the deadline plus 1000 ms, so the restart
  // does not keep waiting past it.
  EXPECT_LT(waited, RecordingSessionService::kRestartDeadlineMs + 1'000);
  EXPECT_EQ(service.state.value().sessionId(), stuck);
  EXPECT_EQ(service.state.value().phase(), RecordingPhase::paused);
}

TEST_F(RecordingSessionServiceTest, ProgressEventsRefreshTheCountsOfTheirOwnSessionOnly) {
  service.initialize();
  std::vector<std::pair<int64_t, int64_t>> counts;
  service.state.addListener([&](const RecordingState& st) {
    counts.emplace_back(st.uploadedChunks(), st.totalChunks());
  });
  runTask(service.startRecording(std::string("x")));
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
  const std::string id = recorders[0]->id;
  env.addChunk(id, 1);
  // Three chunks are counted as stored, while one chunk is still queued.
  runTask(SessionMetadataStorage::updateChunksStoredCount(id, 3));
  counts.clear();
  bus.fire(ChunkUploadProgressEvent(id));
  testing::drainEvents();
  // Three stored, one still queued, one being recorded.
  EXPECT_EQ(counts, (std::vector<std::pair<int64_t, int64_t>>{{2, 4}}));
  bus.fire(ChunkUploadProgressEvent(id));
  testing::drainEvents();
  // A second event with the same counts publishes nothing, so counts keeps one entry.
  EXPECT_EQ(counts.size(), 1u) << "unchanged counts publish nothing";

  // Another session's progress moves its pending card, not the published state.
  const std::string other = sid(90);
  // The other session is counted as four stored with one chunk queued, so its card shows 4 minus
  // 1, which is 3 uploaded, and is marked uploading.
  env.addSession(other, QDateTime::currentDateTime(), true, 4);
  env.addChunk(other, 1);
  runTask(pending.registerReleasedSession(other));
  bus.fire(ChunkUploadProgressEvent(other));
  testing::drainEvents();
  EXPECT_EQ(counts.size(), 1u);
  EXPECT_EQ(pending.pendingSessions()[0]->uploadedChunks, 3);
  EXPECT_EQ(pending.pendingSessions()[0]->status, "uploading");

  // Stopped, nothing is being recorded any more.
  runTask(service.stopRecording());
  // After the stop no chunk is being recorded, so the total drops from 4 to 3 while uploaded stays
  // 2.
  EXPECT_EQ(service.state.value().uploadedChunks(), 2);
  EXPECT_EQ(service.state.value().totalChunks(), 3);
}

TEST_F(RecordingSessionServiceTest, TheFirstSignInOfTheProcessReportsTheAppVersionOnce) {
  QHttpServer server;
  std::vector<Json> reports;
  // A local server answers the version report. Listening on port 0 takes a free port, and the API
  // host is pointed at it.
  server.route("/authentication/update", QHttpServerRequest::Method::Put, [&](const QHttpServerRequest& req) {
    reports.push_back(Json::parse(req.body().toStdString()));
    return QHttpServerResponse("application/json", "{}");
  });
  const auto port = server.listen(QHostAddress::LocalHost, 0);
  ASSERT_NE(port, 0);
  RestCommon::setApiHost("127.0.0.1:" + std::to_string(port));
  // The API host and the login flag are process-wide, so Restore resets both when the test ends.
  struct Restore {
    ~Restore() {
      RestCommon::setApiHost(std::nullopt);
      AppModel::isLoggedInNotifier().setValue(false);
    }
  } restore;
  AppToken token;
  token.accessToken = "a1";
  token.refreshToken = "r1";
  // The expiry lies far ahead so the saved token counts as valid when the service reports.
  token.accessTokenExpiresAt = "2999-01-01T00:00:00";
  runTask(AppModel::saveAppToken(token));
  AppModel::isLoggedInNotifier().setValue(true);
  service.initialize();
  ASSERT_TRUE(waitUntil([&] { return reports.size() == 1; }));
  // The report carries the running app's version and a numeric timezone.
  EXPECT_EQ(reports[0]["version"], appVersion());
  EXPECT_TRUE(reports[0]["timezone"].is_number());

  // Signing out and in again in the same process reports nothing more.
  AppModel::isLoggedInNotifier().setValue(false);
  AppModel::isLoggedInNotifier().setValue(true);
  // The result is ignored: this only waits up to 300 ms to give a second report time to arrive.
  waitUntil([&] { return reports.size() > 1; }, 300);
  EXPECT_EQ(reports.size(), 1u);
}

// ---- Disclosure wiring ----------------------------------------------------------

class RecordingDisclosureWiringTest : public RecordingSessionServiceTest {
 protected:
  // The disclosure fixture adds a fake clock, meeting detection, screens and a mute controller. It
  // records every published state, then initializes the service and the pending uploads. The
  // destructor clears the process-wide ports and the clock again.
  RecordingDisclosureWiringTest() {
    setAppClock(&clock);
    RecordingPorts::setMeetingDetection(gateway);
    RecordingPorts::setScreens(screens);
    service.useMuteController(&mute);
    service.state.addListener([this](const RecordingState& s) { published.push_back(s); });
    service.initialize();
    runTask(pending.initialize());
  }
  ~RecordingDisclosureWiringTest() override {
    RecordingPorts::setMeetingDetection(nullptr);
    RecordingPorts::setScreens(nullptr);
    setAppClock(nullptr);
  }
  void switchOn() {
    // Enabling the setting builds the disclosure flow asynchronously, so callers wait for it.
    runTask(service.disclosureSettings().setEnabled(true));
    ASSERT_TRUE(waitUntil([&] { return service.disclosureFlow() != nullptr; }));
  }
  // Starts a recording; the pending uploads take a moment of the fake clock
  // to pause before the start goes on.
  void start(const std::string& title) {
    // The start pauses the pending uploads and then needs kPauseSettleMs of fake time to go on.
    // The drains before and after let that pause begin and then finish.
    startDetached(service.startRecording(title), "start");
    testing::drainEvents(3);
    clock.advance(PendingUploadSessionManager::kPauseSettleMs);
    testing::drainEvents(3);
  }
  DisclosurePhase shownPhase() const { return service.state.value().disclosure().phase; }
  // Moves the fake clock in steps, letting queued work run between them.
  void advance(int64_t ms) {
    // The time moves in 500 ms steps with queued work drained after each, so timers fire in order.
    // For example, advance(1200) moves 500, 500, then 200.
    for (int64_t done = 0; done < ms; done += 500) {
      clock.advance(std::min<int64_t>(500, ms - done));
      testing::drainEvents(3);
    }
  }

  FakeClock clock;
  testing::TempPrefs prefs;
  MessengerLink link;
  // The call-state host and the mute controller sit on the two ends of one link.
  disclosure_test::CallStateTestHost host{link.hostEnd()};
  ChannelMuteController mute{link.engineEnd()};
  std::shared_ptr<disclosure_test::FakeAlertsGateway> gateway = std::make_shared<disclosure_test::FakeAlertsGateway>();
  std::shared_ptr<ToastScreens> screens = std::make_shared<ToastScreens>();
  std::vector<RecordingState> published;
};

TEST_F(RecordingDisclosureWiringTest, SettingOffStartsAtOnceWithOnlyTheConsentToast) {
  gateway->capturing = {"zoom.exe"};
  // With the setting off nothing is asked. Only the consent toast appears, and the recorder gets
  // the capturing app.
  start("Standup");
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
  EXPECT_EQ(screens->toasts, std::vector<std::string>{"Respect privacy: Always ask before you record."});
  EXPECT_EQ(gateway->prompts, 0);
  EXPECT_EQ(recorders[0]->startedFor, "zoom.exe");
  // Every published state, not only the last one, has an idle disclosure.
  for (const auto& s : published) EXPECT_EQ(s.disclosure(), DisclosureState::idle());
}

TEST_F(RecordingDisclosureWiringTest, NoRefusesTellsTheUserDropsTheRecorderAndShowsIdleEightSecondsLater) {
  switchOn();
  gateway->capturing = {"obs.exe", "zoom.exe"};
  gateway->autoAnswer = ConsentAnswer::no;
  start("Standup");
  ASSERT_TRUE(waitUntil([&] { return shownPhase() == DisclosurePhase::blocked && !service.recorder(); }));
  EXPECT_FALSE(recorders[0]->created) << "the recorder never started";
  ASSERT_TRUE(waitUntil([&] { return !pending.isPaused() && !gateway->alerts.empty(); }));
  // Two capturing apps in the same state give a single notice, and it has no button.
  EXPECT_EQ(gateway->alerts.size(), 1u) << "one notice for two equal states";
  EXPECT_EQ(gateway->alerts[0].title, "Recording notice");
  EXPECT_EQ(gateway->alerts[0].subtitle, "Please inform participants before you start recording.");
  EXPECT_FALSE(gateway->alerts[0].showButton);
  EXPECT_TRUE(screens->toasts.empty());
  const Json shown = service.state.value().toJson()["disclosure"];
  EXPECT_EQ(shown["app"], "zoom.exe");
  EXPECT_EQ(shown["blockReason"], "consentDeclined");
  EXPECT_EQ(service.state.value().phase(), RecordingPhase::idle);
  // After 7500 ms the block is still shown. The next 500 ms makes 8000, and the state returns to
  // initial.
  advance(7'500);
  EXPECT_EQ(shownPhase(), DisclosurePhase::blocked);
  advance(500);
  EXPECT_EQ(service.state.value(), RecordingState::initial());
}

TEST_F(RecordingDisclosureWiringTest, YesKeepsTheRecordUntilTheRecorderHasASessionAndStoresItThen) {
  switchOn();
  gateway->capturing = {"zoom.exe"};
  auto gate = std::make_shared<Completer<bool>>();
  start("Standup");
  ASSERT_TRUE(waitUntil([&] { return gateway->consent.isOpen() && recorders.size() == 1; }));
  // The gate is set before the answer, so the recorder's start after the yes holds before it has a
  // session id.
  recorders[0]->initGate = gate;
  EXPECT_EQ(shownPhase(), DisclosurePhase::confirming);
  // A cancel while the question is open changes nothing.
  bus.fire(DisclosureCancelRequestEvent());
  runTask(service.cancelDisclosure());
  testing::drainEvents(5);
  EXPECT_TRUE(gateway->consent.isOpen());
  gateway->consent.answer(ConsentAnswer::yes);
  ASSERT_TRUE(waitUntil([&] { return shownPhase() == DisclosurePhase::done; }));
  const std::string sid = recorders[0]->id;
  // Done is shown, but no disclosure record is stored before the recorder has an id.
  EXPECT_EQ(runTask(DisclosureRecordStore::read(sid)), std::nullopt) << "no session id yet";

  gate->complete(true);
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
  EXPECT_EQ(recorders[0]->startedFor, "zoom.exe");
  const auto stored = runTask(DisclosureRecordStore::read(sid));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["method"], "userConfirmedInformed");
  EXPECT_EQ((*stored)["consentAnswer"], "yes");
  EXPECT_EQ(screens->toasts, std::vector<std::string>{"Respect privacy: Always ask before you record."});
  // Done shows for 4 s, then the idle state while the recording goes on.
  advance(3'500);
  EXPECT_EQ(shownPhase(), DisclosurePhase::done);
  advance(500);
  EXPECT_EQ(service.state.value().disclosure(), DisclosureState::idle());
  EXPECT_EQ(service.state.value().phase(), RecordingPhase::recording);
}

TEST_F(RecordingDisclosureWiringTest, SwitchedOffWhileAskingTheStartEndsRefusedAndOnAgainAsksAnew) {
  switchOn();
  gateway->capturing = {"zoom.exe"};
  start("Standup");
  ASSERT_TRUE(waitUntil([&] { return gateway->consent.isOpen(); }));
  ASSERT_TRUE(pending.isPaused());
  // Switching off removes the flow at once, while the closing flow's open question keeps the
  // recorder attached for up to 5 s.
  runTask(service.disclosureSettings().setEnabled(false));
  EXPECT_EQ(service.disclosureFlow(), nullptr);
  // The closing flow waits for the question at most 5 s; meanwhile the
  // setting comes back on and a fresh flow is built beside it.
  runTask(service.disclosureSettings().setEnabled(true));
  ASSERT_TRUE(waitUntil([&] { return service.disclosureFlow() != nullptr; }));
  EXPECT_TRUE(service.recorder());
  // Once the 5000 ms have passed, the start ends, the recorder is released and the pending uploads
  // resume.
  advance(5'000);
  ASSERT_TRUE(waitUntil([&] { return !service.recorder() && !pending.isPaused(); }));
  EXPECT_EQ(service.state.value(), RecordingState::initial());
  gateway->consent.answer(ConsentAnswer::yes);
  testing::drainEvents(5);
  EXPECT_FALSE(recorders[0]->created) << "a late answer starts nothing";

  gateway->autoAnswer = ConsentAnswer::noNeed;
  start("Again");
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
  // The second start asks again, which makes two prompts in all, and the answer that no notice is
  // needed lets it record.
  EXPECT_EQ(gateway->prompts, 2);
  // Logout switches it off in memory and drops the flow.
  service.disclosureSettings().reset();
  ASSERT_TRUE(waitUntil([&] { return service.disclosureFlow() == nullptr; }));
  EXPECT_EQ(service.state.value().disclosure(), DisclosureState::idle());
}

// Stop or Discard pressed while the question is open: nothing records yet,
// so the press ends the start as a refusal would: the service is idle at
// once (no upload of nothing), the pending uploads go on, and the answer
// that comes later (the question stays until answered) starts nothing.
TEST_F(RecordingDisclosureWiringTest, AStopOrDiscardWhileAskingEndsTheStartAndALateYesStartsNothing) {
  switchOn();
  gateway->capturing = {"zoom.exe"};
  // The same steps run for a stop and then for a discard, each with a new recorder.
  for (const bool discard : {false, true}) {
    SCOPED_TRACE(discard ? "discard" : "stop");
    const size_t before = recorders.size();
    start("Standup");
    ASSERT_TRUE(waitUntil([&] { return gateway->consent.isOpen() && recorders.size() == before + 1; }));
    auto asked = recorders.back();
    if (discard)
      runTask(service.discardRecording());
    else
      runTask(service.stopRecording());
    EXPECT_EQ(service.state.value().phase(), RecordingPhase::idle);
    EXPECT_FALSE(service.recorder());
    EXPECT_FALSE(coordinator.isRecording);
    ASSERT_TRUE(waitUntil([&] { return !pending.isPaused(); }));

    gateway->consent.answer(ConsentAnswer::yes);
    // 10000 ms of fake time lets any timer or late step run before the checks.
    advance(10'000);
    EXPECT_FALSE(asked->created) << "the recorder began capturing after the press";
    EXPECT_FALSE(asked->stoppedWith.has_value()) << "nothing recorded, nothing to stop";
    EXPECT_FALSE(service.recorder());
    EXPECT_EQ(service.state.value(), RecordingState::initial());
    EXPECT_FALSE(pending.isPaused());
    // A start ended by the press shows neither a consent toast nor a failure toast.
    EXPECT_TRUE(screens->toasts.empty());
  }
  // The next start is a recording like any other.
  gateway->autoAnswer = ConsentAnswer::yes;
  start("Next");
  ASSERT_TRUE(waitUntil([&] { return service.state.value().phase() == RecordingPhase::recording; }));
  EXPECT_TRUE(recorders.back()->created);
}

// After the "Yes" the recorder starts; a Stop pressed before it records
// ends that start like a refusal, and the consent notice of a start that
// went ahead is not shown for it.
TEST_F(RecordingDisclosureWiringTest, AStopAfterTheYesWhileTheRecorderStartsEndsItWithoutTheConsentNotice) {
  switchOn();
  gateway->capturing = {"zoom.exe"};
  auto gate = std::make_shared<Completer<bool>>();
  // The recorder holds after the yes, so the Stop lands while initializeRecorder is running.
  prepare = [&](StandInRecorder& r) { r.initGate = gate; };
  start("Standup");
  ASSERT_TRUE(waitUntil([&] { return gateway->consent.isOpen() && recorders.size() == 1; }));
  gateway->consent.answer(ConsentAnswer::yes);
  ASSERT_TRUE(waitUntil([&] { return recorders[0]->starting; }));
  runTask(service.stopRecording());
  EXPECT_EQ(service.state.value().phase(), RecordingPhase::idle);
  EXPECT_FALSE(service.recorder());
  ASSERT_TRUE(waitUntil([&] { return !pending.isPaused(); }));

  gate->complete(true);
  advance(10'000);
  // The cancel reached the recorder, its guard kept it from recording, and no stop was sent.
  EXPECT_TRUE(recorders[0]->cancelled);
  EXPECT_FALSE(recorders[0]->recording);
  EXPECT_FALSE(recorders[0]->stoppedWith.has_value());
  EXPECT_TRUE(screens->toasts.empty()) << "no consent notice for a start that ended";
  EXPECT_EQ(service.state.value(), RecordingState::initial());
  EXPECT_FALSE(pending.isPaused());
}

TEST_F(RecordingDisclosureWiringTest, AnErrorInsideTheRunIsHandledLikeARefusal) {
  switchOn();
  gateway->capturing = {"zoom.exe"};
  start("Standup");
  ASSERT_TRUE(waitUntil([&] { return gateway->consent.isOpen() && recorders.size() == 1; }));
  // The failure is set after the recorder exists and before the yes, so the start it runs throws.
  recorders[0]->initFails = true;
  gateway->consent.answer(ConsentAnswer::yes);
  // The thrown error ends the start the way a refusal does: the recorder is released, the pending
  // uploads resume, and no toast is shown.
  ASSERT_TRUE(waitUntil([&] { return !service.recorder() && !pending.isPaused(); }));
  EXPECT_EQ(service.state.value().phase(), RecordingPhase::idle);
  EXPECT_TRUE(screens->toasts.empty());
}

}  // namespace
}  // namespace norvo
