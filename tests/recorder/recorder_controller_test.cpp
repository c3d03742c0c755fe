// The recorder's lifecycle against the scripted host, real stores in a temp
// folder and a fake clock: the one-second tick and its limits, pause and the
// system's suspend, failed starts, stop and cancel without a connection,
// resume of a stored session, and where a late final chunk goes.

#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>

#include "core/app_model.h"
#include "core/recording/acked_through_store.h"
#include "core/recording/disclosure/disclosure_record_store.h"
#include "data/datasource/local/box_store.h"
#include "data/models/session_metadata.h"
#include "data/services/chunk_upload_manager.h"
#include "position_code.h"
#include "recorder_test_support.h"
#include "toolkit/session_paths.h"
#include "support/completer.h"
#include "support/logging.h"
#include "support/tasks.h"

namespace norvo {
namespace {

using namespace recorder_test;
using testing::runTask;
using testing::waitUntil;

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setAppClock(&clock);
    setDefaultLiveSocketEnvironment(RecorderEnvironment::unreachableSocket());
    env.env.setOnline(false);
    service = std::make_shared<NotedService>();
    recorder = VoiceNoteRecorderController::create(service);
  }
  void TearDown() override {
    recorder.reset();
    drainEvents(5);
    VoiceNoteRecorderController::setMicrophonePermissionCheck({});
    setAppClock(nullptr);
  }

  // Initialises and waits until capture runs (or the start failed).
  void startLive() {
    runTask(recorder->initializeRecorder());
    ASSERT_TRUE(waitUntil([&] { return recorder->isRecording || service->has("error:" + lastStartFailure); }));
  }
  void play(int blocks, int16_t value = 100) {
    for (int i = 0; i < blocks; ++i) {
      clock.advance(100);
      env.host->playBlock(pcmBlock(value));
    }
    drainEvents();
  }
  std::string sid() const { return recorder->sessionId().value_or(""); }

  FakeClock clock;
  RecorderEnvironment env;
  std::shared_ptr<NotedService> service;
  std::shared_ptr<VoiceNoteRecorderController> recorder;
  std::string lastStartFailure = "none";
};

TEST_F(RecorderTest, TheTickAnnouncesChimesWarningsAndTheAutomaticStopOnce) {
  startLive();
  ASSERT_TRUE(recorder->isRecording);
  play(1);  // the time counts from the first sample
  recorder->elapsed = std::chrono::seconds(1795);
  std::vector<std::pair<int64_t, std::string>> seen;
  size_t known = service->events.size();
  while (recorder->elapsed.count() < 7200) {
    clock.advance(1000);
    for (; known < service->events.size(); ++known) seen.emplace_back(recorder->elapsed.count(), service->events[known]);
  }
  const std::vector<std::pair<int64_t, std::string>> expected = {
      {1800, "chime"}, {3600, "chime"}, {5400, "chime"}, {6600, "first:10"}, {6900, "final:5"}, {7200, "autoStop"}};
  EXPECT_EQ(seen, expected);
}

TEST_F(RecorderTest, PausedTimeDoesNotCountAndPauseReachesHostAndNotification) {
  startLive();
  clock.advance(3000);
  EXPECT_EQ(recorder->elapsed.count(), 0) << "no time counts before the first sample";
  EXPECT_FALSE(recorder->recordingStartedAtMs());
  play(1);
  // The block arrives when its last sample is captured: its first is 0.1 s older.
  EXPECT_EQ(recorder->recordingStartedAtMs(), clock.nowMs() - 100);
  clock.advance(3000);
  EXPECT_EQ(recorder->elapsed.count(), 3);
  runTask(recorder->pauseRecording());
  EXPECT_TRUE(env.host->paused);
  clock.advance(30'000);
  EXPECT_EQ(recorder->elapsed.count(), 3);
  runTask(recorder->resumeRecording());
  EXPECT_FALSE(env.host->paused);
  clock.advance(1000);
  EXPECT_EQ(recorder->elapsed.count(), 3) << "the resumed time waits for its first sample";
  play(1);
  EXPECT_EQ(recorder->recordingStartedAtMs(), clock.nowMs() - 100 - 3000) << "three seconds recorded before";
  clock.advance(1000);
  EXPECT_EQ(recorder->elapsed.count(), 4);
  drainEvents();
  ASSERT_GE(env.notifications->shown.size(), 3u);
  const auto& n = env.notifications->shown;
  EXPECT_EQ(n[n.size() - 2].body, "Tap here to check");
  EXPECT_EQ(n[n.size() - 2].title, "Recording paused");
  EXPECT_EQ(n.back().title, "Recording in progress");
}

// The wall clock set while recording: the start time follows it at once, so
// that wall now less the start stays the recorded time, and stands still
// again after the next tick; a jitter of the clocks moves nothing. The tick
// counts monotonic time: the recorded seconds and the time limit ignore the
// settings.
TEST_F(RecorderTest, ASettingOfTheWallClockMovesTheStartTimeButNotTheRecordedTime) {
  startLive();
  play(1);
  const int64_t firstSampleMono = clock.monotonicMs() - 100;
  auto countedMs = [&] { return clock.nowMs() - recorder->recordingStartedAtMs().value_or(clock.nowMs()); };
  clock.advance(1500);
  const struct {
    const char* step;
    int64_t stepMs;
    bool moves;
  } steps[] = {{"an hour on", 3'600'000, true},
               {"jitter", 40, false},
               {"two hours back", -7'200'000, true},
               {"jitter back", -99, false},
               {"a second on", 1000, true}};
  for (const auto& s : steps) {
    const auto before = recorder->recordingStartedAtMs();
    const int64_t seconds = recorder->elapsed.count();
    clock.setWallMs(clock.nowMs() + s.stepMs);
    if (s.moves)
      EXPECT_EQ(countedMs(), clock.monotonicMs() - firstSampleMono) << s.step;
    else
      EXPECT_EQ(recorder->recordingStartedAtMs(), before) << s.step;
    clock.advance(1000);
    EXPECT_EQ(recorder->elapsed.count(), seconds + 1) << s.step;
    const auto kept = recorder->recordingStartedAtMs();
    clock.advance(2000);
    EXPECT_EQ(recorder->recordingStartedAtMs(), kept) << s.step << ": stands still between settings";
    EXPECT_NEAR(double(countedMs()), double(clock.monotonicMs() - firstSampleMono), double(kWallClockStepMs)) << s.step;
  }

  recorder->elapsed = std::chrono::seconds(7195);
  clock.setWallMs(clock.nowMs() + 3'600'000);
  clock.advance(4000);
  EXPECT_EQ(recorder->elapsed.count(), 7199);
  EXPECT_EQ(service->count("autoStop"), 0) << "an hour on adds no recorded time";
  clock.setWallMs(clock.nowMs() - 7'200'000);
  clock.advance(1000);
  EXPECT_EQ(recorder->elapsed.count(), 7200);
  EXPECT_EQ(service->count("autoStop"), 1) << "two hours back take none away";
}

// The session's record is stored before the capture starts; its socket and
// upload manager are made after: a chunk file announced meanwhile waits for
// them and is then stored and counted like any other.
TEST_F(RecorderTest, AChunkFileAnnouncedBeforeTheSessionIsSetUpIsKeptAndCounted) {
  env.host->holdNextCall("startRecording");
  auto init = recorder->initializeRecorder();
  startDetached(std::move(init), "initialise");
  ASSERT_TRUE(waitUntil([&] { return env.host->isHolding("startRecording"); }));
  EXPECT_FALSE(recorder->wssController()) << "the capture is asked for before the socket";
  EXPECT_NE(SessionMetadataStorage::getSession(sid()), nullptr) << "a kill from here on finds the session";
  env.host->releaseCall("startRecording");
  // Played at once, before the set-up goes on: a whole chunk file.
  for (int i = 0; i < ScriptedAudioHost::kBlocksPerChunk; ++i) env.host->playBlock(pcmBlock(100));
  ASSERT_TRUE(waitUntil([&] { return recorder->uploadManager() && recorder->isRecording; }));
  ASSERT_TRUE(waitUntil([&] { return UploadQueueStorage::getChunksForSession(sid()).size() == 1; }));
  drainEvents(5);
  auto record = SessionMetadataStorage::getSession(sid());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->chunksStoredCount, 1) << "counted on the session's record";
  EXPECT_EQ(UploadQueueStorage::getChunksForSession(sid()).front()->chunkId, env.host->chunksWritten.front());
}

TEST_F(RecorderTest, OnlyAPauseTheSuspendCausedIsUndoneByTheResume) {
  struct Case {
    const char* name;
    bool userPausesFirst;
    bool expectPausedAfter;
  };
  for (const Case& c : {Case{"suspend pause", false, false}, Case{"user pause", true, true}}) {
    SCOPED_TRACE(c.name);
    recorder = VoiceNoteRecorderController::create(service);
    // A previous case's session is still stored as running.
    for (const auto& s : SessionMetadataStorage::getAllSessions()) runTask(SessionMetadataStorage::removeSession(s->sessionId));
    runTask(NativeAudioRecordingService::stopRecording());
    startLive();
    if (c.userPausesFirst) {
      runTask(recorder->pauseRecording());
      // Whatever the host does, a resume notice arrives.
      env.host->send("onRecordingResumedAfterCall", EncodableValue());
    } else {
      env.host->suspend();
      ASSERT_TRUE(waitUntil([&] { return recorder->isPaused; }));
      EXPECT_TRUE(recorder->pausedDueToInterruption());
      EXPECT_EQ(env.notifications->shown.back().body, "Open app to resume recording");
      env.host->resumeFromSuspend();
    }
    const size_t pausesBefore = env.host->count("pauseRecording");
    drainEvents();
    EXPECT_EQ(recorder->isPaused, c.expectPausedAfter);
    if (c.expectPausedAfter) {
      EXPECT_TRUE(waitUntil([&] { return env.host->count("pauseRecording") == pausesBefore + 1; }))
          << "the host is paused again";
      clock.advance(5000);
      EXPECT_EQ(recorder->elapsed.count(), 0);
    } else {
      EXPECT_TRUE(service->has("error:Recording paused due to interruption"));
      play(1);
      clock.advance(2000);
      EXPECT_EQ(recorder->elapsed.count(), 2);
    }
  }
}

TEST_F(RecorderTest, ARefusedStartDropsItsSessionAndAStoredSessionWhoseCaptureFailedCapturesOnResume) {
  // A new session the host refuses to capture: the reason goes to the
  // service once, and nothing of the session is left to be taken up again.
  env.host->startFailures.push_back(EncodableMap{{"success", false}, {"message", "Mic start failed: -5"}});
  runTask(recorder->initializeRecorder());
  ASSERT_TRUE(waitUntil([&] { return service->has("refused:Mic start failed: -5"); }));
  const std::string refused = sid();
  ASSERT_FALSE(refused.empty());
  ASSERT_TRUE(waitUntil([&] { return recorder->isFinished(); }));
  EXPECT_FALSE(recorder->isRecording);
  EXPECT_FALSE(recorder->isPaused) << "not a paused session that blocks the next start";
  EXPECT_EQ(service->count("refused:Mic start failed: -5"), 1u);
  EXPECT_EQ(service->count("error:Mic start failed: -5"), 0u);
  EXPECT_EQ(SessionMetadataStorage::getSession(refused), nullptr);
  EXPECT_EQ(SessionMetadataStorage::getActiveSession(), nullptr);
  EXPECT_TRUE(UploadQueueStorage::getChunksForSession(refused).empty());
  EXPECT_FALSE(QFileInfo::exists(*session_paths::sessionChunkDir(refused)));
  // A resume of the dropped recorder captures nothing.
  runTask(recorder->resumeRecording());
  EXPECT_FALSE(env.host->recording);
  EXPECT_FALSE(recorder->isRecording);

  // A stored session whose capture could not be opened at its resume is
  // started again when its user resumes it, or reports why not.
  struct Case {
    const char* name;
    int failures;
    bool capturingAfterResume;
  };
  int n = 0;
  for (const Case& c : {Case{"second start works", 1, true}, Case{"second start fails too", 2, false}}) {
    SCOPED_TRACE(c.name);
    service->events.clear();
    const std::string id = "65f0c0ffee0000000000b10" + std::to_string(n++);
    auto stored = std::make_shared<SessionMetadata>(id, "Stored", QDateTime::currentDateTime(), 0, false, false, 1, 0,
                                                    QDateTime(), 10);
    runTask(SessionMetadataStorage::saveSession(stored));
    recorder = VoiceNoteRecorderController::create(service);
    for (int i = 0; i < c.failures; ++i)
      env.host->startFailures.push_back(EncodableMap{{"success", false}, {"message", "Mic start failed: -2147024809"}});
    runTask(recorder->resumeFromStore(stored));
    EXPECT_FALSE(recorder->isRecording);
    EXPECT_TRUE(recorder->isPaused);
    EXPECT_FALSE(env.host->recording);

    runTask(recorder->resumeRecording());
    EXPECT_EQ(env.host->recording, c.capturingAfterResume);
    EXPECT_EQ(recorder->isRecording, c.capturingAfterResume);
    EXPECT_EQ(recorder->isPaused, !c.capturingAfterResume);
    EXPECT_EQ(service->count("error:Mic start failed: -2147024809"), size_t(c.capturingAfterResume ? 0 : 1));
    EXPECT_NE(SessionMetadataStorage::getSession(id), nullptr) << "a stored session is kept";
    play(1);
    clock.advance(2000);
    EXPECT_EQ(recorder->elapsed.count(), c.capturingAfterResume ? 12 : 10) << "no timer over silence";
    if (c.capturingAfterResume) {
      EXPECT_FALSE(recorder->framesActive()) << "a stored session sends chunk files";
      runTask(NativeAudioRecordingService::stopRecording());
    }
    runTask(SessionMetadataStorage::removeSession(id));
  }
}

TEST_F(RecorderTest, StopWithoutAConnectionStoresEndAsSentAndQueuesIt) {
  startLive();
  const std::string id = sid();
  play(12);  // two chunk files and two blocks of a third
  runTask(recorder->stopRecording(std::string("Weekly sync")));

  auto stored = SessionMetadataStorage::getSession(id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->endEventSent);
  EXPECT_TRUE(stored->endTime.isValid());
  ASSERT_TRUE(recorder->uploadManager());
  EXPECT_TRUE(recorder->uploadManager()->isEndEventQueued());
  EXPECT_EQ(UploadQueueStorage::getChunksForSession(id).size(), 3u) << "the short last chunk is kept too";
  EXPECT_FALSE(recorder->isRecording);
  EXPECT_EQ(recorder->getSessionTitle(), "Weekly sync");
  drainEvents();
  EXPECT_EQ(env.notifications->cancelled.back(), LocalNotificationHandler::kRecordingNotificationId);

  // Nobody else holds the stopped recorder: it waits for its END on its own.
  std::weak_ptr<VoiceNoteRecorderController> weak = recorder;
  recorder.reset();
  drainEvents(5);
  EXPECT_FALSE(weak.expired());
}

TEST_F(RecorderTest, AStopWaitsForALastChunkOnlyWhileTheHostStillHoldsAudio) {
  struct Case {
    const char* name;
    int blocks;
    bool pausedFirst;
    size_t chunkFiles;  // stored for the session after the stop
  };
  for (const Case& c : {Case{"paused on a chunk boundary", 10, true, 2}, Case{"paused mid-chunk", 7, true, 2},
                        Case{"stopped on a chunk boundary", 5, false, 1}}) {
    SCOPED_TRACE(c.name);
    recorder = VoiceNoteRecorderController::create(service);
    startLive();
    const std::string id = sid();
    play(c.blocks);
    if (c.pausedFirst) runTask(recorder->pauseRecording());
    // The clock stands still: a stop that waited for a chunk the host will
    // never write would not end.
    runTask(recorder->stopRecording(std::string("Boundary")));
    EXPECT_TRUE(recorder->uploadManager()->isEndEventQueued());
    drainEvents();
    EXPECT_EQ(UploadQueueStorage::getChunksForSession(id).size(), c.chunkFiles) << "the short last chunk is kept";
  }
}

// A chunk the host cut and could not write (a failed write, or a pending
// file dropped while its disk was behind) reaches the recorder as a lost
// span: the chunk files after it keep their place in the capture, so a stop
// waits for no last chunk that the host does not hold, a lost last chunk
// ends the stop's wait, and the session's log names what was lost.
TEST_F(RecorderTest, AChunkTheHostCouldNotWriteLeavesNoStopWaitingAndIsLogged) {
  struct Case {
    const char* name;
    int lateBlocks;  // how far behind the host's disk announces its files
    bool lastLost;   // else a chunk in the middle, and the stop on a boundary
  };
  const std::vector<Case> cases = {{"a write that fails mid-recording", 0, false},
                                   {"a pending file dropped behind a slow disk", 3, false},
                                   {"the last, short chunk's write fails", 0, true},
                                   {"the last, short chunk dropped behind a slow disk", 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder = VoiceNoteRecorderController::create(service);
    env.host->announceAfterBlocks = c.lateBlocks;
    env.host->chunksLost.clear();
    startLive();
    const std::string id = sid();
    LogCapture log;
    play(5);
    if (c.lastLost) {
      play(5);
      env.host->loseNextChunks = 1;
      play(2);
    } else {
      env.host->loseNextChunks = 1;
      play(10);
    }
    // The clock stands still: a stop that waited for a chunk the host will
    // never announce would not end.
    runTask(recorder->stopRecording(std::string("Lost chunk")));
    drainEvents();
    env.host->announceAfterBlocks = 0;
    ASSERT_EQ(env.host->chunksLost.size(), 1u);
    EXPECT_FALSE(log.contains("Final chunk callback timeout"));
    EXPECT_EQ(UploadQueueStorage::getChunksForSession(id).size(), 2u);
    const std::string lost = env.host->chunksLost.front();
    const std::string span = c.lastLost ? "bytes=9600, ms=200" : "bytes=24000, ms=500";
    EXPECT_TRUE(log.contains("Chunk file lost - the host could not write it | chunkId=" + lost + ", stamp=" +
                             lost.substr(lost.rfind('_') + 1) + ", " + span))
        << "the session's log names the lost span";
  }
}

// A chunk file announced but gone from the disk: its length is taken as the
// host cuts chunks (whole, but for the last), so a stop still waits for its
// last file by the count, and not for the time-out.
TEST_F(RecorderTest, AChunkFileGoneBeforeItsEventLeavesNoStopWaiting) {
  struct Case {
    const char* name;
    bool lastGone;  // else an earlier file, announced late at the stop
  };
  for (const Case& c : {Case{"the last, short file gone", true}, Case{"an earlier file gone", false}}) {
    SCOPED_TRACE(c.name);
    recorder = VoiceNoteRecorderController::create(service);
    env.host->announceAfterBlocks = c.lastGone ? 0 : 3;
    startLive();
    LogCapture log;
    play(7);  // one whole chunk and two blocks of the last
    if (!c.lastGone) {
      ASSERT_TRUE(QFile::remove(*session_paths::chunkFilePath(sid(), env.host->chunksWritten.back())));
    }
    env.host->holdFinalChunk = true;
    bool stopped = false;
    auto stop = [](std::shared_ptr<VoiceNoteRecorderController> r, bool* done) -> QCoro::Task<> {
      co_await r->stopRecording(std::string("Gone"));
      *done = true;
    };
    startDetached(stop(recorder, &stopped), "stop");
    ASSERT_TRUE(waitUntil([&] { return !env.host->recording; }));
    if (c.lastGone) {
      ASSERT_TRUE(QFile::remove(*session_paths::chunkFilePath(sid(), env.host->chunksWritten.back())));
    }
    env.host->releaseHeldChunk();
    // The clock stands still: a stop that waited for the time-out would not end.
    EXPECT_TRUE(waitUntil([&] { return stopped; }, 5000));
    EXPECT_FALSE(log.contains("Final chunk callback timeout"));
    env.host->holdFinalChunk = false;
    env.host->announceAfterBlocks = 0;
  }
}

TEST_F(RecorderTest, DisposingTheUploadAtLogoutReleasesTheStoppedRecorderAndItsSocket) {
  startLive();
  const std::string id = sid();
  play(6);
  runTask(recorder->stopRecording(std::string("Weekly sync")));
  ASSERT_TRUE(recorder->uploadManager()->isEndEventQueued());
  runTask(recorder->disposeUpload());
  EXPECT_TRUE(recorder->isFinished());
  EXPECT_FALSE(recorder->uploadManager());
  EXPECT_FALSE(recorder->wssController());

  // Final: nothing keeps the recorder, its socket or its upload alive.
  std::weak_ptr<VoiceNoteRecorderController> weak = recorder;
  recorder.reset();
  drainEvents(5);
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(service->has("uploaded:" + id)) << "the service is not told of an upload";
  EXPECT_TRUE(SessionMetadataStorage::getSession(id)) << "the wipe, not the disposal, removes the session";
}

TEST_F(RecorderTest, CancelWithoutAConnectionRemovesEverythingAndSendsNothing) {
  startLive();
  const std::string id = sid();
  play(11);
  runTask(AppModel::saveUpdateVoiceNote(recorder->data));
  runTask(DisclosureRecordStore::save(id, DisclosureRecord{}));
  runTask(AckedThroughStore::instance().set(id, 42));
  // A chunk the host was still writing goes with the rest.
  {
    QFile partial(*session_paths::sessionChunkDir(id) + "/." + QString::fromStdString(id) + ".Ab3xYz.tmp");
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
  }
  ASSERT_FALSE(UploadQueueStorage::getChunksForSession(id).empty());
  LogCapture log;
  runTask(recorder->cancelAndDispose());
  drainEvents();
  EXPECT_FALSE(runTask(DisclosureRecordStore::read(id)));
  EXPECT_EQ(runTask(AckedThroughStore::instance().get(id)), 0);

  EXPECT_EQ(SessionMetadataStorage::getSession(id), nullptr);
  EXPECT_TRUE(UploadQueueStorage::getChunksForSession(id).empty());
  EXPECT_FALSE(QDir(*session_paths::sessionChunkDir(id)).exists());
  for (const auto& note : runTask(AppModel::getVoiceNotes())) EXPECT_NE(note.sessionId, id);
  EXPECT_TRUE(log.contains("Cannot send cancel request - WebSocket not connected"));
  EXPECT_FALSE(log.contains("Sending end event"));
  EXPECT_TRUE(recorder->isFinished());
  EXPECT_FALSE(env.host->recording);
}

TEST_F(RecorderTest, AStoredSessionResumesPausedWithItsTimeAndLimits) {
  struct Case {
    const char* name;
    int64_t elapsedSeconds;
    int64_t chunksStored;
    int64_t channels;
    int64_t expectedElapsed;
    bool autoStopAtOnce;
    const char* afterFirstTick;  // the event of the first tick after resume, or ""
  };
  const std::vector<Case> cases = {
      {"time from the chunk count", 0, 7, 1, 3, false, ""},
      // Whole 30-minute periods are announced again after a restart; the
      // warnings already passed are not.
      {"first warning not repeated", 6700, 0, 1, 6700, false, "chime"},
      {"past the limit", 7300, 0, 1, 7300, true, "chime"},
      {"45 minutes: chime at the first tick", 2700, 0, 1, 2700, false, "chime"},
      {"two channels", 10, 20, 2, 10, false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "65f0c0ffee00000000000" + std::to_string(100 + n++);
    auto stored = std::make_shared<SessionMetadata>(id, "Stored", QDateTime::currentDateTime(), 0, false, false,
                                                    c.channels, c.chunksStored, QDateTime(), c.elapsedSeconds);
    runTask(SessionMetadataStorage::saveSession(stored));
    service->events.clear();
    recorder = VoiceNoteRecorderController::create(service);
    runTask(recorder->resumeFromStore(stored));

    EXPECT_EQ(recorder->elapsed.count(), c.expectedElapsed);
    EXPECT_TRUE(recorder->isPaused);
    EXPECT_FALSE(recorder->isRecording);
    EXPECT_EQ(service->has("autoStop"), c.autoStopAtOnce);
    EXPECT_TRUE(env.host->recording && env.host->paused) << "the host holds a paused capture";
    ASSERT_TRUE(recorder->wssController());
    EXPECT_EQ(recorder->wssController()->channels, c.channels);
    EXPECT_EQ(recorder->wssController()->buildUrl("t").toString().contains("channels=2"), c.channels == 2);

    service->events.clear();
    runTask(recorder->resumeRecording());
    play(1);
    clock.advance(1000);
    std::vector<std::string> tickEvents;
    for (const auto& e : service->events)
      if (e != "started") tickEvents.push_back(e);
    EXPECT_EQ(tickEvents, std::string(c.afterFirstTick).empty() ? std::vector<std::string>{}
                                                                 : std::vector<std::string>{c.afterFirstTick});
    EXPECT_FALSE(recorder->framesActive()) << "a resumed session sends chunk files, not frames";
    runTask(NativeAudioRecordingService::stopRecording());
  }
}

TEST_F(RecorderTest, ALateFinalChunkGoesToItsOwnSessionNotToTheNewRecorder) {
  startLive();
  const std::string first = sid();
  play(7);  // one chunk file and two blocks of the last one
  env.host->holdFinalChunk = true;
  auto stop = recorder->stopRecording(std::string("First"));
  // The final chunk does not come within the wait.
  ASSERT_TRUE(waitUntil([&] { return clock.activeTimers() > 0 && !env.host->recording; }));
  for (int i = 0; i < 8 && !recorder->uploadManager()->isEndEventQueued(); ++i) {
    clock.advance(500);
    drainEvents(5);
  }
  ASSERT_TRUE(recorder->uploadManager()->isEndEventQueued());
  std::weak_ptr<VoiceNoteRecorderController> firstRecorder = recorder;

  recorder = VoiceNoteRecorderController::create(service);
  startLive();
  ASSERT_TRUE(recorder->isRecording);
  ASSERT_NE(sid(), first);

  const std::string lateId = env.host->chunksWritten.back();
  env.host->releaseHeldChunk();
  play(1);
  auto owner = firstRecorder.lock();
  ASSERT_TRUE(owner);
  ASSERT_TRUE(waitUntil([&] {
    auto ids = owner->uploadManager()->queuedChunkIds();
    return std::find(ids.begin(), ids.end(), lateId) != ids.end();
  }));
  for (const auto& row : UploadQueueStorage::getChunksForSession(sid())) EXPECT_NE(row->chunkId, lateId);
  EXPECT_TRUE(recorder->uploadManager()->queuedChunkIds().empty());
}

TEST_F(RecorderTest, StopOrDiscardWhileInitialisingLeavesTheHostNotCapturing) {
  struct Case {
    const char* name;
    const char* heldHostCall;  // the host call initialise is waiting on (none: the microphone question)
    bool cancel;
  };
  const std::vector<Case> cases = {
      {"stop while the host's first stop is pending", "stopRecording", false},
      {"discard while the host's first stop is pending", "stopRecording", true},
      {"stop during the microphone question", nullptr, false},
      {"discard during the microphone question", nullptr, true},
      {"stop while the host's start is pending", "startRecording", false},
      {"discard while the host's start is pending", "startRecording", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& s : SessionMetadataStorage::getAllSessions()) runTask(SessionMetadataStorage::removeSession(s->sessionId));
    runTask(NativeAudioRecordingService::stopRecording());
    service->events.clear();
    recorder = VoiceNoteRecorderController::create(service);
    auto micAnswer = std::make_shared<Completer<bool>>();
    auto micAsked = std::make_shared<bool>(false);
    if (c.heldHostCall)
      env.host->holdNextCall(c.heldHostCall);
    else
      VoiceNoteRecorderController::setMicrophonePermissionCheck([micAnswer, micAsked]() -> QCoro::Task<bool> {
        *micAsked = true;
        co_return co_await micAnswer->future();
      });
    auto init = recorder->initializeRecorder();
    startDetached(std::move(init), "initialise");
    ASSERT_TRUE(waitUntil([&] { return c.heldHostCall ? env.host->isHolding(c.heldHostCall) : *micAsked; }));
    EXPECT_TRUE(recorder->isStarting());

    bool ended = false;
    auto end = [](std::shared_ptr<VoiceNoteRecorderController> r, bool cancel, bool* done) -> QCoro::Task<> {
      if (cancel)
        co_await r->cancelAndDispose();
      else
        co_await r->stopRecording(std::string("Ended early"));
      *done = true;
    };
    startDetached(end(recorder, c.cancel, &ended), "end");
    drainEvents();
    if (c.heldHostCall)
      env.host->releaseCall(c.heldHostCall);
    else
      micAnswer->complete(true);
    // The set-up waits for the session's record to reach the disk, in real
    // time.
    for (int i = 0; i < 10 && !ended; ++i) {
      clock.advance(500);
      waitUntil([&] { return ended; }, 300);
    }
    ASSERT_TRUE(ended);
    drainEvents(5);
    EXPECT_FALSE(env.host->recording) << "nobody owns a running capture";
    EXPECT_FALSE(recorder->isRecording);
    EXPECT_FALSE(recorder->framesActive());
    const int64_t elapsed = recorder->elapsed.count();
    clock.advance(3000);
    EXPECT_EQ(recorder->elapsed.count(), elapsed) << "no timer runs";
    EXPECT_EQ(SessionMetadataStorage::getActiveSession(), nullptr) << "a new recording is not blocked";
    // Ended before it began: nothing is left of it, and nothing went out.
    EXPECT_TRUE(recorder->isFinished());
    EXPECT_FALSE(recorder->isPaused) << "not a paused session that blocks the next start";
    EXPECT_EQ(recorder->wssController(), nullptr) << "no socket was opened";
    if (const auto id = recorder->sessionId()) {
      EXPECT_EQ(SessionMetadataStorage::getSession(*id), nullptr);
    }
    EXPECT_EQ(service->count("refused:"), 1u) << "the service hears the start ended, with no reason to show";
    VoiceNoteRecorderController::setMicrophonePermissionCheck({});
  }
}

// The session's record cannot be stored: the start ends before the host is
// asked to capture, tells the service why, and leaves nothing behind; once
// the store works again a new recorder starts.
TEST_F(RecorderTest, AStartWhoseRecordCannotBeSavedEndsBeforeAnyCaptureWithItsReason) {
  BoxStore::openRecordBox<SessionMetadata, SessionMetadataAdapter>("session_metadata")->close();
  runTask(recorder->initializeRecorder());
  ASSERT_TRUE(waitUntil([&] { return recorder->isFinished(); }));
  EXPECT_EQ(service->count(std::string("refused:") + VoiceNoteRecorderController::kRecordNotSavedMessage), 1u);
  EXPECT_EQ(env.host->count("startRecording"), 0u);
  EXPECT_FALSE(recorder->isRecording);
  EXPECT_FALSE(recorder->isPaused);
  EXPECT_EQ(recorder->wssController(), nullptr);
  EXPECT_FALSE(QFileInfo::exists(*session_paths::sessionChunkDir(sid())));

  runTask(SessionMetadataStorage::initialize());
  recorder = VoiceNoteRecorderController::create(service);
  startLive();
  EXPECT_TRUE(recorder->isRecording);
  EXPECT_NE(SessionMetadataStorage::getSession(sid()), nullptr);
  runTask(recorder->cancelAndDispose());
}

// A service that stops its recorder as soon as the time limit asks for it.
class StoppingService final : public RecorderServiceCallbacks {
 public:
  std::weak_ptr<VoiceNoteRecorderController> recorder;
  bool stopped = false;
  void onRecordingAutoStop() override {
    auto r = recorder.lock();
    if (!r) return;
    auto stop = [](std::shared_ptr<VoiceNoteRecorderController> r, bool* done) -> QCoro::Task<> {
      co_await r->stopRecording(std::string("Auto"), true);
      *done = true;
    };
    startDetached(stop(r, &stopped), "auto stop");
  }
  void onRecorderOrWssError(const std::string&) override {}
  void onMicrophonePermissionDenied() override {}
  void onRecorderResumeOrStarted() override {}
  void onRecorderPaused() override {}
  void onRecorderProgressUpdate() override {}
  void onRecordingFirstWarning(int) override {}
  void onRecordingFinalWarning(int) override {}
  void onRecordingLongRunning() override {}
  void onUploadFailed() override {}
  void onRecordingUploaded(const std::string&) override {}
  void onLiveTranscript(const Json&) override {}
};

TEST_F(RecorderTest, AnAutomaticStopAtResumeEndsWithTheHostNotCapturing) {
  auto stopping = std::make_shared<StoppingService>();
  recorder = VoiceNoteRecorderController::create(stopping);
  stopping->recorder = recorder;
  const std::string id = "65f0c0ffee0000000000a100";
  auto stored = std::make_shared<SessionMetadata>(id, "Long", QDateTime::currentDateTime(), 0, false, false, 1, 0,
                                                  QDateTime(), 7300);
  runTask(SessionMetadataStorage::saveSession(stored));
  // The resume's host start answers late, so the stop gets in between.
  env.host->holdNextCall("startRecording");
  startDetached(recorder->resumeFromStore(stored), "resume");
  ASSERT_TRUE(waitUntil([&] { return env.host->isHolding("startRecording"); }));
  env.host->releaseCall("startRecording");
  for (int i = 0; i < 10 && !stopping->stopped; ++i) {
    clock.advance(500);
    drainEvents(5);
  }
  ASSERT_TRUE(stopping->stopped);
  EXPECT_FALSE(env.host->recording) << "the capture is closed after the automatic stop";
  EXPECT_FALSE(recorder->isPaused);
  EXPECT_TRUE(recorder->uploadManager()->isEndEventQueued());
}

TEST_F(RecorderTest, AStoredSessionCapturesNothingBeforeItsUserResumesIt) {
  const std::string id = "65f0c0ffee0000000000a200";
  auto stored = std::make_shared<SessionMetadata>(id, "Held", QDateTime::currentDateTime(), 0, false, false, 1, 0,
                                                  QDateTime(), 10);
  runTask(SessionMetadataStorage::saveSession(stored));
  recorder = VoiceNoteRecorderController::create(service);
  // The app's pause after the start answers late: what the microphone hears
  // meanwhile (a chunk of position-coded audio from position 0) must not
  // become part of the recording.
  env.host->holdNextCall("pauseRecording");
  startDetached(recorder->resumeFromStore(stored), "resume");
  ASSERT_TRUE(waitUntil([&] { return env.host->isHolding("pauseRecording"); }));
  EXPECT_EQ(env.host->startArguments.back().boolField("paused"), std::optional<bool>(true));
  constexpr int kPerBlock = ScriptedAudioHost::kBlockBytesMono / 2;
  constexpr int kPerChunk = kPerBlock * ScriptedAudioHost::kBlocksPerChunk;
  for (int b = 0; b < ScriptedAudioHost::kBlocksPerChunk; ++b)
    env.host->playBlock(dev::positionCodedPcm(int64_t(b) * kPerBlock, kPerBlock));
  env.host->releaseCall("pauseRecording");
  ASSERT_TRUE(waitUntil([&] { return recorder->isPaused; }));

  // Resumed by its user, the next chunk is the recording's.
  runTask(recorder->resumeRecording());
  for (int b = ScriptedAudioHost::kBlocksPerChunk; b < 2 * ScriptedAudioHost::kBlocksPerChunk; ++b) {
    clock.advance(100);
    env.host->playBlock(dev::positionCodedPcm(int64_t(b) * kPerBlock, kPerBlock));
  }
  drainEvents();
  runTask(NativeAudioRecordingService::stopRecording());
  drainEvents();

  dev::PositionCount count;
  QDir folder(*session_paths::sessionChunkDir(id));
  for (const QString& name : folder.entryList({"*.raw"}, QDir::Files, QDir::Name)) {
    QFile chunk(folder.filePath(name));
    ASSERT_TRUE(chunk.open(QIODevice::ReadOnly));
    count.add(chunk.readAll());
  }
  EXPECT_FALSE(count.has(0)) << "audio heard before the resume was recorded";
  EXPECT_EQ(count.distinct(), kPerChunk);
  EXPECT_EQ(count.repeated(), 0);
  EXPECT_TRUE(count.has(kPerChunk) && count.has(2 * kPerChunk - 1));
}

TEST(SessionIds, TwoIdsOfTheSameSecondDifferAndCarryTheTime) {
  FakeClock clock(1'700'000'000'123);
  setAppClock(&clock);
  const std::string a = VoiceNoteRecorderController::_generateObjectId();
  const std::string b = VoiceNoteRecorderController::_generateObjectId();
  setAppClock(nullptr);
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{24}$").match(QString::fromStdString(id)).hasMatch()) << id;
    EXPECT_EQ(id.substr(0, 8), "6553f100");
    EXPECT_NE(id.substr(8, 8), "ffffffff");
  }
}

}  // namespace
}  // namespace norvo
