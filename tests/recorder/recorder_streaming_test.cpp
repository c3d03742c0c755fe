// The recorder streaming to the live websocket served in-process over
// loopback, with the socket dropped at a chosen client message and audio
// measured by sample position: which chunk files a gap replay sends decides
// whether audio is lost or arrives twice.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QHttpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <iostream>
#include <limits>
#include <set>
#include <sys/stat.h>

#include "audio_stream_ws.h"
#include "common/dev_service.h"
#include "common/tcp_proxy.h"
#include "core/recording/acked_through_store.h"
#include "core/recording/live_frame_sender.h"
#include "core/recording/recording_time.h"
#include "data/datasource/remote/voice_note_websocket_controller.h"
#include "common/counted_lines.h"
#include "data/models/chunk_metadata.h"
#include "toolkit/session_paths.h"
#include "data/services/chunk_upload_manager.h"
#include "common/upload_forwarder.h"
#include "position_code.h"
#include "recorder_test_support.h"
#include "support/json.h"
#include "support/tasks.h"

namespace norvo {
namespace {

using namespace recorder_test;
using testing::waitUntil;

constexpr int kSamplesPerBlock = ScriptedAudioHost::kBlockBytesMono / 2;
constexpr int kSamplesPerChunk = kSamplesPerBlock * ScriptedAudioHost::kBlocksPerChunk;

using RowsUpload = testing::UploadForwarder;

class RecorderStreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setAppClock(&clock);
    service = std::make_unique<dev::AudioStreamService>(dataDir.path());
    dev::registerAudioStreamRoutes(http, *service);
    port = http.listen(QHostAddress::LocalHost, 0);
    ASSERT_NE(port, 0);
    testing::useDevService(QString("http://127.0.0.1:%1").arg(port),
                           [internet = internet]() -> QCoro::Task<bool> { co_return *internet; });
    // Offline, a connect fails before it reaches the network.
    LiveSocketEnvironment socket = defaultLiveSocketEnvironment();
    socket.accessToken = [internet = internet]() -> QCoro::Task<std::string> {
      if (!*internet) throw std::runtime_error("offline");
      co_return testing::kDevToken;
    };
    setDefaultLiveSocketEnvironment(socket);
    RecordingLogService::setBackend({});
    env.env.setOnline(true);
    recorderService = std::make_shared<NotedService>();
    recorder = VoiceNoteRecorderController::create(recorderService);
  }
  void TearDown() override {
    recorder.reset();
    drainEvents(5);
    setAppClock(nullptr);
  }

  void setOnline(bool online) {
    *internet = online;
    env.env.setOnline(online);
  }
  bool connected() const { return recorder->wssController() && recorder->wssController()->isWebsocketConnected(); }
  bool connecting() const {
    return recorder->wssController() && recorder->wssController()->wssState == VoiceWssStates::CONNECTING;
  }
  // Runs the loop until `done`, moving the fake clock on while something
  // waits on it and no handshake is under way.
  bool runUntil(const std::function<bool()>& done) {
    return testing::runUntilOnClock(done, clock, [this] { return connecting(); }, 20000);
  }
  // Runs the loop until `done`, moving the clock on 100 ms per 10 ms of real
  // time: a server whose answers follow the virtual clock gets them across
  // the real socket before the client's own waits run out.
  bool runPaced(const std::function<bool()>& done, int realMs = 60000) {
    QElapsedTimer real, step;
    real.start();
    step.start();
    QTimer wake;
    wake.start(2);
    while (!done()) {
      if (real.elapsed() > realMs) return false;
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
      if (step.elapsed() >= 10 && !connecting() && clock.activeTimers() > 0) {
        clock.advance(100);
        step.restart();
      }
    }
    return true;
  }

  void start() {
    testing::runTask(recorder->initializeRecorder());
    ASSERT_TRUE(runUntil([&] { return recorder->isRecording && connected(); }));
  }
  // Plays blocks of the position-coded signal; acknowledgements come back
  // before the next block as they would in real time. A dropped socket is
  // taken back by the upload manager's reconnection loop.
  void play(int blocks) {
    for (int b = 0; b < blocks; ++b) {
      ASSERT_TRUE(waitUntil([&] { return !connecting(); }));
      clock.advance(100);
      env.host->playBlock(dev::positionCodedPcm(produced, kSamplesPerBlock));
      produced += kSamplesPerBlock;
      drainEvents(4);
      waitUntil([&] { return recorder->framesInFlight() == 0 || !connected(); }, 2000);
    }
  }
  // Plays blocks without waiting for their acknowledgements.
  void playUnacked(int blocks) {
    for (int b = 0; b < blocks; ++b) {
      clock.advance(100);
      env.host->playBlock(dev::positionCodedPcm(produced, kSamplesPerBlock));
      produced += kSamplesPerBlock;
      drainEvents(4);
    }
  }
  // A fresh recorder, with no stored session left by an earlier case, started.
  void startFresh() {
    for (const auto& s : SessionMetadataStorage::getAllSessions())
      testing::runTask(SessionMetadataStorage::removeSession(s->sessionId));
    recorderService->events.clear();
    recorder = VoiceNoteRecorderController::create(recorderService);
    produced = 0;
    start();
  }
  // A fresh recorder streaming with only frames carrying the audio (the
  // first connection's replay is over), from the first sample.
  void startSettled() {
    startFresh();
    auto settled = [&] {
      auto* m = recorder->uploadManager();
      return connected() && !recorder->replaying() && m->queueSize() == 0 && m->inFlightCount() == 0;
    };
    for (int i = 0; i < 10 && !settled(); ++i) play(ScriptedAudioHost::kBlocksPerChunk);
    ASSERT_TRUE(settled());
  }
  // A new recorder started while offline, with no earlier session stored
  // for it to resume.
  void startOfflineAfresh() {
    for (const auto& s : SessionMetadataStorage::getAllSessions())
      testing::runTask(SessionMetadataStorage::removeSession(s->sessionId));
    setOnline(false);
    recorder = VoiceNoteRecorderController::create(recorderService);
    produced = 0;
    testing::runTask(recorder->initializeRecorder());
    ASSERT_TRUE(runUntil([&] { return recorder->isRecording; }));
  }
  // Stops, waits for the END acknowledgement and counts what arrived.
  dev::PositionCount stopAndCount() {
    const std::string sid = *recorder->sessionId();
    startDetached(recorder->stopRecording(std::string("Streamed")), "stop");
    EXPECT_TRUE(runUntil([&] { return recorderService->has("uploaded:" + sid); }));
    dev::PositionCount count;
    if (const auto* s = service->session(sid))
      for (const auto& [id, pcm] : s->audio) count.add(pcm);
    return count;
  }

  // The session's chunk files on disk, and the ids its rows name.
  static std::set<std::string> filesOf(const std::string& sid) {
    std::set<std::string> ids;
    for (const QString& name : QDir(*session_paths::sessionChunkDir(sid)).entryList({"*.raw"}, QDir::Files))
      ids.insert(name.chopped(4).toStdString());
    return ids;
  }
  static std::set<std::string> rowsOf(const std::string& sid) {
    std::set<std::string> ids;
    for (const auto& c : UploadQueueStorage::getChunksForSession(sid)) ids.insert(c->chunkId);
    return ids;
  }
  // The process dies with its host: what either held in memory is gone,
  // the stores are read back from disk.
  void kill() {
    UploadQueueStorage::flushForTesting();
    recorder.reset();
    drainEvents(5);
    env.env.reopenStores();
    env.host.reset();  // its channel handler goes before the new one's comes
    env.host = std::make_unique<ScriptedAudioHost>(env.link.hostEnd());
  }
  // A new run takes the stored session up and sends what it holds.
  void resumeStored(const std::string& sid) {
    recorder = VoiceNoteRecorderController::create(recorderService);
    auto record = SessionMetadataStorage::getSession(sid);
    ASSERT_TRUE(record);
    testing::runTask(recorder->resumeFromStore(record));
    ASSERT_TRUE(runUntil([&] {
      auto* m = recorder->uploadManager();
      return connected() && m && m->pendingChunksLoaded() && m->queueSize() == 0 && m->inFlightCount() == 0;
    }));
  }

  // Stamps written at it are times a recorder could have written.
  FakeClock clock{recording_time::kFirstBuildMs + 30 * 86'400'000LL};
  quint16 port = 0;
  std::shared_ptr<bool> internet = std::make_shared<bool>(true);
  // Timers of the service's delays when they run on the virtual clock.
  std::vector<std::unique_ptr<ClockTimer>> serviceTimers;
  RecorderEnvironment env;
  QTemporaryDir dataDir;
  QHttpServer http;
  std::unique_ptr<dev::AudioStreamService> service;
  std::shared_ptr<NotedService> recorderService;
  std::shared_ptr<VoiceNoteRecorderController> recorder;
  int64_t produced = 0;
};

TEST_F(RecorderStreamingTest, ADropAtAnyFrameLosesNothingAndRepeatsAtMostOneChunk) {
  // Once frames alone carry the audio, at a chunk boundary, each block is two
  // frames: messages 9 and 10 from then on are the last two frames of the
  // next chunk file, which the host announces after both are minted.
  struct Case {
    const char* name;
    int dropAtMessage;  // 0: no drop
    int64_t maxRepeated;
  };
  const std::vector<Case> cases = {
      {"no drop", 0, 0},
      {"between the acknowledgements of a chunk's last two frames", 10, kSamplesPerChunk},
      {"at the first frame of the next chunk", 11, kSamplesPerChunk},
      {"in the middle of a chunk", 5, kSamplesPerChunk},
      {"at the first frame of a chunk", 1, kSamplesPerChunk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(startSettled());
    if (c.dropAtMessage) service->dropOpenConnectionsAfter(c.dropAtMessage);
    play(60);
    play(2);  // a short last chunk at stop
    const auto count = stopAndCount();
    EXPECT_EQ(count.lastPosition(), produced - 1);
    EXPECT_EQ(count.missingBelowLast(), 0) << "no sample lost";
    EXPECT_LE(count.repeated(), c.maxRepeated);
    EXPECT_EQ(count.uncoded(), 0);
  }
}

TEST_F(RecorderStreamingTest, ChunkFilesAnnouncedAfterBlocksOfTheNextOneLoseNothing) {
  // The host writes chunk files on a thread of its own: on a slow disk a
  // file is announced after blocks of the next one went out. Frames that
  // take over from a replay at that announcement must begin where the file
  // ends, at the first connection's replay and at one after a drop.
  struct Case {
    const char* name;
    int lateBlocks;
    int dropAtMessage;  // 0: no drop
    int ackDelayMs;     // real time: the replay drains while blocks keep coming
  };
  const std::vector<Case> cases = {
      {"one block late", 1, 0, 0},
      {"four blocks late", 4, 0, 0},
      {"two blocks late, socket dropped", 2, 5, 0},
      {"two blocks late, every acknowledgement held 150 ms", 2, 0, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& s : SessionMetadataStorage::getAllSessions()) testing::runTask(SessionMetadataStorage::removeSession(s->sessionId));
    recorderService->events.clear();
    service->faults.ackDelayMs = c.ackDelayMs;
    env.host->announceAfterBlocks = c.lateBlocks;
    recorder = VoiceNoteRecorderController::create(recorderService);
    produced = 0;
    start();
    play(ScriptedAudioHost::kBlocksPerChunk * 3);
    if (c.dropAtMessage) service->dropOpenConnectionsAfter(c.dropAtMessage);
    play(ScriptedAudioHost::kBlocksPerChunk * 4 + 2);
    const auto count = stopAndCount();
    env.host->announceAfterBlocks = 0;
    service->faults.ackDelayMs = 0;
    EXPECT_EQ(count.lastPosition(), produced - 1);
    EXPECT_EQ(count.missingBelowLast(), 0) << "no sample lost";
    EXPECT_LE(count.repeated(), kSamplesPerChunk);
    EXPECT_EQ(count.uncoded(), 0);
  }
}

TEST_F(RecorderStreamingTest, AfterADropWithTheServiceUpTheSocketIsBackAtOnce) {
  // No virtual time passes while the socket comes back: nothing on the way
  // waits for a timer (the reconnection loop's period, a pause to close a
  // socket that is already gone); the time is the real socket's.
  struct Case {
    const char* name;
    bool abort;  // else the service closes the socket at the next message
  };
  for (const Case& c : {Case{"the connection is aborted", true}, Case{"the service closes the socket", false}}) {
    SCOPED_TRACE(c.name);
    startFresh();
    play(ScriptedAudioHost::kBlocksPerChunk * 2);
    const std::string sid = *recorder->sessionId();
    ASSERT_EQ(service->session(sid)->connections, 1);

    const int64_t virtualBefore = clock.monotonicMs();
    QElapsedTimer real;
    real.start();
    if (c.abort) {
      service->dropAllConnections();
    } else {
      service->dropOpenConnectionsAfter(1);
      env.host->playBlock(dev::positionCodedPcm(produced, kSamplesPerBlock));
      produced += kSamplesPerBlock;
    }
    const bool back = waitUntil([&] { return service->session(sid)->connections == 2 && connected(); }, 3000);
    const qint64 realMs = real.elapsed();
    ASSERT_TRUE(back) << "the socket did not come back without the clock moving";
    EXPECT_LT(realMs, 1000) << "socket back within 1 s";
    EXPECT_EQ(clock.monotonicMs(), virtualBefore);

    play(ScriptedAudioHost::kBlocksPerChunk * 2);
    const auto count = stopAndCount();
    EXPECT_EQ(count.lastPosition(), produced - 1);
    EXPECT_EQ(count.missingBelowLast(), 0) << "no sample lost";
    EXPECT_LE(count.repeated(), kSamplesPerChunk);
  }
}

TEST_F(RecorderStreamingTest, AStopAgainstAServiceThatFallsBehindWaitsForItsAcknowledgements) {
  // The service answers each message 400 ms after its previous answer: it
  // falls 350 ms further behind with every 50 ms frame. Its timers run on
  // the test's virtual time like the client's.
  service->setLater([this](int ms, std::function<void()> fn) {
    serviceTimers.push_back(clock.createTimer());
    serviceTimers.back()->start(ms, false, std::move(fn));
  });
  int ends = 0;
  QObject counting;  // ends the connection with this test
  QObject::connect(service.get(), &dev::AudioStreamService::clientMessage, &counting, [&](const QString& type) {
    if (type == "end") ++ends;
  });
  struct Case {
    const char* name;
    int blocks;          // 0.1 s each
    bool reachesLimit;   // the backlog outlasts the stop's longest wait
    int64_t maxRepeated;
  };
  const std::vector<Case> cases = {
      // 100 frames, 12 answered while recording: 35 s of backlog at stop.
      {"5 s recorded: the backlog drains within the wait", 50, false, kSamplesPerChunk},
      // 200 frames, 25 answered: 70 s of backlog, 60 s waited for.
      {"10 s recorded: still answering when the wait ends", 100, true, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->faults.ackDelayInTurnMs = 0;
    for (const auto& s : SessionMetadataStorage::getAllSessions())
      testing::runTask(SessionMetadataStorage::removeSession(s->sessionId));
    recorderService->events.clear();
    recorder = VoiceNoteRecorderController::create(recorderService);
    produced = 0;
    ends = 0;
    start();
    service->faults.ackDelayInTurnMs = 400;
    // Played in real time's pace too, and a short last chunk written at stop.
    for (int b = 0; b < c.blocks + 2; ++b) {
      env.host->playBlock(dev::positionCodedPcm(produced, kSamplesPerBlock));
      produced += kSamplesPerBlock;
      const int64_t blockEnds = clock.monotonicMs() + 100;
      ASSERT_TRUE(runPaced([&] { return clock.monotonicMs() >= blockEnds; }));
    }
    ASSERT_GT(recorder->framesInFlight(), 50u) << "the service is behind at stop";

    const std::string sid = *recorder->sessionId();
    const int64_t stoppedAt = clock.monotonicMs();
    std::optional<int64_t> endQueuedAfter;
    startDetached(recorder->stopRecording(std::string("Behind")), "stop");
    ASSERT_TRUE(runPaced([&] {
      auto* m = recorder->uploadManager();
      if (!endQueuedAfter && m && m->isEndEventQueued()) endQueuedAfter = clock.monotonicMs() - stoppedAt;
      return recorderService->has("uploaded:" + sid);
    }));
    ASSERT_TRUE(endQueuedAfter);
    if (c.reachesLimit) {
      // The wait starts after the last chunk file and the log upload's
      // attempts (no sign-in here: a few seconds of retries).
      EXPECT_GE(*endQueuedAfter, VoiceNoteRecorderController::kFrameAckMaxWaitMs);
      EXPECT_LT(*endQueuedAfter, VoiceNoteRecorderController::kFrameAckMaxWaitMs + 10'000);
    } else {
      EXPECT_GT(*endQueuedAfter, 20'000) << "the stop waited while acknowledgements still came";
      EXPECT_LT(*endQueuedAfter, VoiceNoteRecorderController::kFrameAckMaxWaitMs);
    }
    dev::PositionCount count;
    for (const auto& [id, pcm] : service->session(sid)->audio) count.add(pcm);
    EXPECT_EQ(count.lastPosition(), produced - 1);
    EXPECT_EQ(count.missingBelowLast(), 0) << "no sample lost";
    EXPECT_EQ(count.uncoded(), 0);
    EXPECT_LE(count.repeated(), c.maxRepeated) << "at most 0.5 s of audio sent twice";
    EXPECT_GE(ends, 1);
    EXPECT_LE(ends, 3) << "END is not repeated while the service still acknowledges";
  }
  service->faults.ackDelayInTurnMs = 0;
}

TEST_F(RecorderStreamingTest, AudioCapturedBeforeTheHostConfirmsAPauseIsKept) {
  start();
  play(7);
  // The host is slow to pause: two more blocks arrive before its answer.
  env.host->holdNextCall("pauseRecording");
  auto pause = recorder->pauseRecording();
  startDetached(std::move(pause), "pause");
  drainEvents();
  ASSERT_TRUE(recorder->isPaused);
  play(2);
  env.host->releaseCall("pauseRecording");
  drainEvents();
  clock.advance(5000);  // paused: nothing captured
  testing::runTask(recorder->resumeRecording());
  play(11);
  const auto count = stopAndCount();
  EXPECT_EQ(count.lastPosition(), produced - 1);
  EXPECT_EQ(count.missingBelowLast(), 0) << "the blocks before the host's pause reached the service";
  EXPECT_EQ(count.repeated(), 0);
}

// Hosts that lose a chunk: a write that fails (the loss announced in the
// chunk's place), and a disk so far behind that the host drops a pending
// file (announced late, after blocks of the next chunk, like every file).
struct LostChunkHost {
  const char* name;
  int lateBlocks;
};
const LostChunkHost kLostChunkHosts[] = {{"a write that fails", 0}, {"a pending file dropped behind a slow disk", 3}};

TEST_F(RecorderStreamingTest, AfterALostChunkTheHandOverFromADroppedSocketRepeatsNothingMore) {
  for (const auto& h : kLostChunkHosts) {
    SCOPED_TRACE(h.name);
    env.host->announceAfterBlocks = h.lateBlocks;
    startSettled();
    // The frames carry the lost chunk's audio; two whole chunks follow.
    LogCapture log;
    env.host->loseNextChunks = 1;
    play(ScriptedAudioHost::kBlocksPerChunk * 3);
    ASSERT_EQ(env.host->chunksLost.size(), 1u);
    EXPECT_TRUE(log.contains("chunkId=" + env.host->chunksLost.front()) &&
                log.contains("bytes=24000, ms=500, audio=carried by the live frames"));
    env.host->chunksLost.clear();
    // The socket drops between chunks with every frame acknowledged; it is
    // back at once, replays nothing and hands over to the frames at the
    // next chunk file, which it sends.
    service->dropAllConnections();
    play(ScriptedAudioHost::kBlocksPerChunk * 3 + 2);
    const auto count = stopAndCount();
    env.host->announceAfterBlocks = 0;
    EXPECT_EQ(count.lastPosition(), produced - 1);
    EXPECT_EQ(count.missingBelowLast(), 0) << "no sample lost";
    EXPECT_EQ(count.uncoded(), 0);
    // On a slow disk the file announced after the drop holds audio that
    // frames delivered before it: sent as a file, it arrives twice. Nothing
    // more does.
    EXPECT_LE(count.repeated(), h.lateBlocks > 0 ? kSamplesPerChunk : 0);
  }
}

TEST_F(RecorderStreamingTest, AKillAfterALostChunkSkipsNoAudioTheServiceNeverAcknowledged) {
  for (const auto& h : kLostChunkHosts) {
    SCOPED_TRACE(h.name);
    env.host->announceAfterBlocks = h.lateBlocks;
    startSettled();
    const std::string sid = *recorder->sessionId();
    // The chunk is lost; the service acknowledges the frames of its first
    // three blocks and holds the last two unacknowledged.
    env.host->loseNextChunks = 1;
    play(3);
    service->faults.withholdAcks = true;
    const size_t frames = service->session(sid)->audio.size();
    playUnacked(2);
    ASSERT_TRUE(waitUntil([&] { return service->session(sid)->audio.size() == frames + 4; }));
    // The socket is lost for good; the next chunk's frames go nowhere and
    // its file is held, announced after the loss.
    service->faults.refuseResume = true;
    service->dropAllConnections();
    ASSERT_TRUE(waitUntil([&] { return !connected(); }));
    playUnacked(ScriptedAudioHost::kBlocksPerChunk);
    const int64_t heldEnds = produced;
    playUnacked(h.lateBlocks);  // the host's file thread announces it later
    const std::string held = env.host->chunksWritten.back();
    auto stored = [&] {
      for (const auto& c : UploadQueueStorage::getChunksForSession(sid))
        if (c->chunkId == held) return true;
      return false;
    };
    ASSERT_TRUE(waitUntil(stored));
    ASSERT_EQ(env.host->chunksLost.size(), 1u);
    env.host->chunksLost.clear();

    // The process dies with its host: what the host held in memory is gone.
    kill();
    service->faults.withholdAcks = false;
    service->faults.refuseResume = false;

    ASSERT_NO_FATAL_FAILURE(resumeStored(sid));
    const auto count = stopAndCount();
    EXPECT_EQ(count.lastPosition(), heldEnds - 1) << "the held chunk file arrived";
    EXPECT_EQ(count.missingBelowLast(), 0) << "no audio the service never acknowledged was skipped";
    EXPECT_EQ(count.repeated(), 0);
    EXPECT_EQ(count.uncoded(), 0);
  }
}

// Samples of the service's audio, put together as its WAV is (by the stamp
// of each piece's id), whose position is not above the one before.
int64_t samplesOutOfOrder(const dev::AudioStreamSession& session) {
  std::vector<std::pair<int64_t, const QByteArray*>> pieces;
  for (const auto& [id, pcm] : session.audio) pieces.emplace_back(chunkIdStamp(id).value_or(-1), &pcm);
  std::stable_sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  int64_t last = -1, outOfOrder = 0;
  for (const auto& [stamp, pcm] : pieces) {
    const auto* at = reinterpret_cast<const uchar*>(pcm->constData());
    for (qsizetype i = 0; i + 3 < pcm->size(); i += 4) {
      // A pair of samples spells its own position (position_code.h).
      const int64_t low = qFromLittleEndian<qint16>(at + i), high = qFromLittleEndian<qint16>(at + i + 2) & 0x3fff;
      const int64_t position = 2 * ((high << 14) | low);
      if (position <= last) outOfOrder += 2;
      last = std::max(last, position);
    }
  }
  return outOfOrder;
}

// The host wrote a chunk file and the process died before its row was
// stored: the next run's session is taken up from its record, and the file
// holds audio the service never got. Its folder, not its rows, says what is
// left to send; what the acknowledged frames delivered (the stored mark)
// is not sent again.
TEST_F(RecorderStreamingTest, ATakenUpSessionSendsTheChunkFileWhoseRowTheKillLost) {
  struct Case {
    const char* name;
    bool framesDeliveredTheStart;  // else the socket never connected
  };
  for (const Case& c : {Case{"the socket never connected", false},
                        Case{"frames delivered the start, and an earlier take-up dropped the rows they cover", true}}) {
    SCOPED_TRACE(c.name);
    if (c.framesDeliveredTheStart) {
      ASSERT_NO_FATAL_FAILURE(startSettled());
      play(2 * ScriptedAudioHost::kBlocksPerChunk);  // chunk files the frames' acknowledgements cover
      service->faults.refuseResume = true;
      service->dropAllConnections();
      ASSERT_TRUE(waitUntil([&] { return !connected(); }));
    } else {
      ASSERT_NO_FATAL_FAILURE(startOfflineAfresh());
    }
    const std::string sid = *recorder->sessionId();
    env.host->chunksWritten.clear();
    playUnacked(2 * ScriptedAudioHost::kBlocksPerChunk);
    ASSERT_EQ(env.host->chunksWritten.size(), 2u);
    const std::string rowLost = env.host->chunksWritten.back();
    ASSERT_TRUE(waitUntil([&] { return rowsOf(sid).count(rowLost) > 0; }));
    // The kill came between the host's write and the row.
    testing::runTask(UploadQueueStorage::removeChunk(rowLost));
    if (c.framesDeliveredTheStart) {
      const int64_t mark = testing::runTask(AckedThroughStore::instance().get(sid));
      ASSERT_GT(mark, 0);
      for (const auto& id : rowsOf(sid))
        if (chunkIdStamp(id).value_or(0) <= mark) testing::runTask(UploadQueueStorage::removeChunk(id));
    }
    kill();
    const auto files = filesOf(sid);
    const auto rows = rowsOf(sid);
    ASSERT_TRUE(files.count(rowLost));
    ASSERT_FALSE(rows.count(rowLost));
    if (!c.framesDeliveredTheStart) {
      ASSERT_EQ(files.size(), rows.size() + 1);
    }
    service->faults.refuseResume = false;
    setOnline(true);

    ASSERT_NO_FATAL_FAILURE(resumeStored(sid));
    const auto count = stopAndCount();
    std::cout << c.name << ": " << files.size() << " chunk files, " << rows.size() << " rows; "
              << produced - count.distinct() << " of " << produced << " samples missing, " << count.repeated()
              << " repeated\n";
    EXPECT_EQ(count.lastPosition(), produced - 1) << "the file without a row arrived";
    EXPECT_EQ(count.missingBelowLast(), 0);
    EXPECT_EQ(count.repeated(), 0) << "nothing the acknowledged frames delivered went again";
    EXPECT_EQ(count.uncoded(), 0);
    EXPECT_EQ(samplesOutOfOrder(*service->session(sid)), 0);
    EXPECT_TRUE(filesOf(sid).empty()) << "the session's end removed its files once the service had them";
  }
}

// On a slow disk the host announces its chunk files well after their audio:
// at a stop an earlier file's event (written, or lost) comes first and the
// last file's a while later. With the socket down for the last blocks that
// last file alone holds their audio, and the stop must wait for it.
TEST_F(RecorderStreamingTest, AStopWaitsForItsLastChunkFileNotForALateEventOfAnEarlierOne) {
  struct Case {
    const char* name;
    bool earlierLost;
  };
  for (const Case& c : {Case{"the earlier file written", false}, Case{"the earlier file lost", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(startSettled());
    const int64_t settled = produced;
    env.host->announceAfterBlocks = 3;
    play(ScriptedAudioHost::kBlocksPerChunk * 2);
    if (c.earlierLost) env.host->loseNextChunks = 1;
    // Its file (or its loss) is announced three blocks late: at the stop.
    play(ScriptedAudioHost::kBlocksPerChunk);
    service->faults.refuseResume = true;
    service->dropAllConnections();
    ASSERT_TRUE(waitUntil([&] { return !connected(); }));
    playUnacked(2);
    service->faults.refuseResume = false;
    // The disk takes a second over the last, short file.
    env.host->holdFinalChunk = true;
    const std::string sid = *recorder->sessionId();
    const int64_t stoppedAt = clock.monotonicMs();
    startDetached(recorder->stopRecording(std::string("Slow disk")), "stop");
    bool released = false;
    ASSERT_TRUE(runUntil([&] {
      const bool uploaded = recorderService->has("uploaded:" + sid);
      // A stop that did not wait for it gets it after its END.
      if (!released && (uploaded || (!env.host->recording && recorder->awaitingFinalChunk() &&
                                     clock.monotonicMs() - stoppedAt >= 1000))) {
        env.host->releaseHeldChunk();
        released = true;
      }
      return uploaded;
    }));
    drainEvents(5);
    env.host->holdFinalChunk = false;
    env.host->announceAfterBlocks = 0;
    env.host->chunksLost.clear();

    dev::PositionCount count;
    for (const auto& [id, pcm] : service->session(sid)->audio) count.add(pcm);
    std::cout << c.name << ": " << produced - count.distinct() << " of " << produced - settled
              << " samples after the settled start lost\n";
    EXPECT_EQ(count.lastPosition(), produced - 1) << "the last file's audio arrived";
    EXPECT_EQ(count.missingBelowLast(), 0);
    EXPECT_EQ(count.uncoded(), 0);
    // The earlier file is announced after frames it was covered by were
    // dropped: it may be sent as well.
    EXPECT_LE(count.repeated(), kSamplesPerChunk);
  }
}

// A chunk the host could not write while no socket carried frames (none
// was up yet, or it was down): its audio is still in memory and goes out, in
// its place, once the socket connects.
TEST_F(RecorderStreamingTest, AChunkLostWhileNoSocketIsUpIsFramedFromTheHeldCapture) {
  struct Case {
    const char* name;
    int lateBlocks;
    bool beforeFirstConnection;  // else with the socket down mid-recording
  };
  const std::vector<Case> cases = {{"a write that fails before the first connection", 0, true},
                                   {"a pending file dropped behind a slow disk before the first connection", 3, true},
                                   {"a write that fails while the socket is down", 0, false},
                                   {"a pending file dropped behind a slow disk while the socket is down", 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    if (c.beforeFirstConnection) {
      ASSERT_NO_FATAL_FAILURE(startOfflineAfresh());
      play(ScriptedAudioHost::kBlocksPerChunk);
    } else {
      ASSERT_NO_FATAL_FAILURE(startSettled());
      service->faults.refuseResume = true;
      service->dropAllConnections();
      ASSERT_TRUE(waitUntil([&] { return !connected(); }));
    }
    env.host->announceAfterBlocks = c.lateBlocks;
    env.host->loseNextChunks = 1;
    playUnacked(ScriptedAudioHost::kBlocksPerChunk * 2);
    ASSERT_EQ(env.host->chunksLost.size(), 1u);
    const std::string lost = env.host->chunksLost.front();
    ASSERT_FALSE(connected());
    EXPECT_TRUE(log.contains("chunkId=" + lost + ", stamp=" + lost.substr(lost.rfind('_') + 1) +
                             ", bytes=24000, ms=500, audio=held - framed when the socket connects"))
        << "the log says the audio is held, neither carried nor lost";

    setOnline(true);
    service->faults.refuseResume = false;
    ASSERT_TRUE(runUntil([&] { return connected(); }));
    play(ScriptedAudioHost::kBlocksPerChunk + 2);
    const std::string sid = *recorder->sessionId();
    const auto count = stopAndCount();
    env.host->announceAfterBlocks = 0;
    env.host->chunksLost.clear();
    std::cout << c.name << ": " << produced - count.distinct() << " of " << produced << " samples lost\n";
    EXPECT_EQ(count.lastPosition(), produced - 1);
    EXPECT_EQ(count.missingBelowLast(), 0) << "the lost chunk's half second arrived";
    EXPECT_EQ(count.uncoded(), 0);
    EXPECT_EQ(count.repeated(), 0);
    EXPECT_EQ(samplesOutOfOrder(*service->session(sid)), 0) << "the service puts it where the chunk belongs";
    EXPECT_TRUE(log.contains("Lost chunk's audio framed from the held capture | chunkId=" + lost));
  }
}

// The kinds of a session's journal records at the service, in the order it
// got them, each with its audio id ("data").
std::vector<std::pair<std::string, std::string>> journalRecords(const QString& dataDir, const std::string& sid) {
  std::vector<std::pair<std::string, std::string>> out;
  QFile f(dataDir + "/audio_stream/" + QString::fromStdString(sid) + ".journal");
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : f.readAll().split('\n')) {
    const auto record = parseJson(line.toStdString());
    if (record && record->is_object()) out.emplace_back(record->value("t", ""), record->value("chunk_id", ""));
  }
  return out;
}

// A chunk the host could not write while no socket is up, then a stop while
// still down: the END is what opens the socket again, and the chunk's held
// copy must reach the service before it (a service may close the session at
// END).
TEST_F(RecorderStreamingTest, AHeldCopyOfALostChunkReachesTheServiceBeforeTheEnd) {
  struct Case {
    const char* name;
    bool beforeFirstConnection;
  };
  for (const Case& c : {Case{"lost before the first connection", true}, Case{"lost while the socket is down", false}}) {
    SCOPED_TRACE(c.name);
    if (c.beforeFirstConnection) {
      ASSERT_NO_FATAL_FAILURE(startOfflineAfresh());
    } else {
      ASSERT_NO_FATAL_FAILURE(startSettled());
      setOnline(false);
      service->dropAllConnections();
      ASSERT_TRUE(waitUntil([&] { return !connected(); }));
    }
    const int64_t lostFrom = produced;
    env.host->loseNextChunks = 1;
    // The stop comes on the chunk's end: the host has no last chunk to write.
    playUnacked(ScriptedAudioHost::kBlocksPerChunk);
    ASSERT_EQ(env.host->chunksLost.size(), 1u);
    const std::string sid = *recorder->sessionId();
    startDetached(recorder->stopRecording(std::string("Held")), "stop");
    ASSERT_TRUE(runUntil([&] {
      auto* m = recorder->uploadManager();
      return m && m->isEndEventQueued();
    }));
    ASSERT_FALSE(connected());
    setOnline(true);
    ASSERT_TRUE(runUntil([&] { return recorderService->has("uploaded:" + sid); }));
    env.host->chunksLost.clear();

    const auto records = journalRecords(dataDir.path(), sid);
    // The held copy is the last audio the service got: the lost chunk's.
    std::optional<size_t> end, copy;
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].first == "end" && !end) end = i + 1;
      if (records[i].first == "data") copy = i + 1;
    }
    ASSERT_TRUE(end);
    ASSERT_TRUE(copy);
    std::cout << c.name << ": journal record " << *copy << " is the held copy, record " << *end << " the END\n";
    EXPECT_LT(*copy, *end) << "the held copy reaches the service before the END";
    dev::PositionCount count;
    for (const auto& [id, pcm] : service->session(sid)->audio) count.add(pcm);
    EXPECT_EQ(count.lastPosition(), produced - 1);
    EXPECT_EQ(count.missingBelowLast(), 0) << "the lost chunk's half second arrived";
    EXPECT_EQ(count.uncoded(), 0);
    EXPECT_GT(produced, lostFrom);
  }
}

// The live upload is handed over (its END was never acknowledged, or a
// logout keeps the recording) while it still holds the copy of a chunk the
// host could not write: the copy becomes a chunk file of the session, with
// its row, and the pending uploads, which send the session's rows, send it.
TEST_F(RecorderStreamingTest, AHandedOverUploadLeavesItsHeldCopiesAsChunkFilesThePendingUploadsSend) {
  ASSERT_NO_FATAL_FAILURE(startSettled());
  const std::string sid = *recorder->sessionId();
  setOnline(false);
  service->dropAllConnections();
  ASSERT_TRUE(waitUntil([&] { return !connected(); }));
  playUnacked(ScriptedAudioHost::kBlocksPerChunk);
  env.host->loseNextChunks = 1;
  playUnacked(2 * ScriptedAudioHost::kBlocksPerChunk);
  ASSERT_EQ(env.host->chunksLost.size(), 1u);
  const std::string lost = env.host->chunksLost.front();
  env.host->chunksLost.clear();
  startDetached(recorder->stopRecording(std::string("Handed")), "stop");
  ASSERT_TRUE(runUntil([&] {
    auto* m = recorder->uploadManager();
    return m && m->isEndEventQueued();
  }));
  LogCapture log;
  testing::runTask(recorder->disposeUpload());
  recorder.reset();
  drainEvents(5);

  std::vector<std::string> copies;
  for (const auto& id : filesOf(sid))
    if (LiveFrameSender::isFrameStamp(chunkIdStamp(id).value_or(0))) copies.push_back(id);
  ASSERT_EQ(copies.size(), 1u) << "the held copy is a chunk file under the id it went on the socket as";
  EXPECT_LT(*chunkIdStamp(copies[0]), *chunkIdStamp(lost)) << "it sorts where the lost chunk belongs";
  EXPECT_TRUE(rowsOf(sid).count(copies[0])) << "with its row";
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(*session_paths::chunkFilePath(sid, copies[0])).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(log.contains("Held audio of lost chunks written to the session folder for the pending uploads"));

  // The pending uploads take the session over: its rows, then END.
  setOnline(true);
  RowsUpload callback;
  VoiceNoteWebsocketController client(&callback);
  client.sessionId = sid;
  int completions = 0;
  ChunkUploadManager manager(
      nullptr, [](const std::string&) {},
      [&completions]() -> QCoro::Task<> {
        ++completions;
        co_return;
      },
      [](const std::string&) {}, sid, std::make_shared<VoiceNoteWebsocketUploadSocket>(&client));
  callback.manager = &manager;
  startDetached(client.connectWebsocket(), "connect");
  manager.queueEndEvent(std::string("Handed"));
  ASSERT_TRUE(testing::runUntilOnClock([&] { return completions == 1; }, clock,
                                       [&] { return client.wssState == VoiceWssStates::CONNECTING; }, 20000));
  manager.dispose();
  testing::runTask(client.dispose());
  dev::PositionCount count;
  for (const auto& [id, pcm] : service->session(sid)->audio) count.add(pcm);
  std::cout << "handed over with a held copy: " << produced - count.distinct() << " of " << produced
            << " samples missing\n";
  EXPECT_EQ(count.lastPosition(), produced - 1);
  EXPECT_EQ(count.missingBelowLast(), 0) << "the lost chunk's half second arrived";
  EXPECT_EQ(count.repeated(), 0);
  EXPECT_EQ(count.uncoded(), 0);
  EXPECT_EQ(samplesOutOfOrder(*service->session(sid)), 0);
}

// A path that fails one way: what the client sends, the held copy of a lost
// chunk among it, stays in its socket, and so does its close frame, so its
// close never completes. A forced reconnection gives that socket up for a
// new one: what went out on it goes again there, the copy ahead of the END.
TEST_F(RecorderStreamingTest, ASocketGivenUpWhileItsCloseIsPendingHasItsHeldCopySentAgainBeforeTheEnd) {
  testing::TcpProxy proxy(port);
  LiveSocketEnvironment socketEnv = defaultLiveSocketEnvironment();
  socketEnv.apiHost = "127.0.0.1:" + std::to_string(proxy.port());
  setDefaultLiveSocketEnvironment(socketEnv);
  // Offline from the start: the chunk lost meanwhile waits in memory for
  // the first socket.
  setOnline(false);
  recorder = VoiceNoteRecorderController::create(recorderService);
  testing::runTask(recorder->initializeRecorder());
  ASSERT_TRUE(runUntil([&] { return recorder->isRecording; }));
  const std::string sid = *recorder->sessionId();
  play(ScriptedAudioHost::kBlocksPerChunk);
  env.host->loseNextChunks = 1;
  playUnacked(ScriptedAudioHost::kBlocksPerChunk);
  ASSERT_EQ(env.host->chunksLost.size(), 1u);
  env.host->chunksLost.clear();

  // The sockets hear the service, but nothing they send gets through: the
  // held copy, the replayed files and the frames pile up in them.
  proxy.stallNew(true);
  setOnline(true);
  ASSERT_TRUE(runUntil([&] { return connected(); }));
  // Bytes the socket still holds once the event loop had its turn to write.
  auto heldBack = [&] {
    drainEvents(10);
    for (auto* ws : recorder->wssController()->findChildren<QWebSocket*>())
      if (ws->state() == QAbstractSocket::ConnectedState && ws->bytesToWrite() > 16 * 1024) return true;
    return false;
  };
  for (int b = 0; b < 600 && !heldBack(); ++b) playUnacked(1);
  ASSERT_TRUE(heldBack()) << "the socket holds what it could not send: its close cannot complete";
  ASSERT_TRUE(connected());
  EXPECT_EQ(service->session(sid)->audio.size(), 0u) << "nothing got through yet";
  proxy.stallNew(false);
  const int before = service->session(sid)->connections;
  LogCapture log;
  startDetached(recorder->wssController()->forceReconnect(), "forced reconnection");
  ASSERT_TRUE(runUntil([&] { return service->session(sid)->connections > before && connected(); }));
  EXPECT_TRUE(log.contains("WebSocket given up for a new one before its close completed"))
      << "the new socket replaced one whose close had not completed";
  play(ScriptedAudioHost::kBlocksPerChunk + 2);
  const auto count = stopAndCount();
  std::cout << "socket given up with its close pending: " << produced - count.distinct() << " of " << produced
            << " samples missing, " << count.repeated() << " repeated\n";
  EXPECT_EQ(count.lastPosition(), produced - 1);
  EXPECT_EQ(count.missingBelowLast(), 0) << "the lost chunk's copy was sent again on the new socket";
  EXPECT_EQ(count.uncoded(), 0);
  EXPECT_LE(count.repeated(), kSamplesPerChunk);
  const auto records = journalRecords(dataDir.path(), sid);
  std::optional<size_t> end, lastData;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].first == "end" && !end) end = i;
    if (records[i].first == "data") lastData = i;
  }
  ASSERT_TRUE(end && lastData);
  EXPECT_LT(*lastData, *end) << "no audio after the END";
}

// The frames of a chunk the host could not write are still unacknowledged
// when the socket drops, and the last of them never reached the service: the
// chunk counts as carried only once its frames are acknowledged, so what of
// it they did not deliver goes out from the held capture.
TEST_F(RecorderStreamingTest, ALostChunkWhoseLastFramesWereUnacknowledgedAtADropArrivesFromTheHeldCapture) {
  ASSERT_NO_FATAL_FAILURE(startSettled());
  env.host->loseNextChunks = 1;
  play(3);  // the chunk's first 0.3 s, acknowledged
  // The service drops the socket at the next message, unread: the frames of
  // the chunk's last 0.2 s go out and never arrive.
  service->dropOpenConnectionsAfter(1);
  for (int b = 0; b < 2; ++b) {
    clock.advance(100);
    env.host->playBlock(dev::positionCodedPcm(produced, kSamplesPerBlock));
    produced += kSamplesPerBlock;
  }
  drainEvents(4);
  ASSERT_EQ(env.host->chunksLost.size(), 1u);
  env.host->chunksLost.clear();
  ASSERT_TRUE(runUntil([&] { return connected(); }));
  play(ScriptedAudioHost::kBlocksPerChunk + 2);
  const std::string sid = *recorder->sessionId();
  const auto count = stopAndCount();
  std::cout << "lost chunk with unacknowledged frames at a drop: " << produced - count.distinct() << " of " << produced
            << " samples lost, " << count.repeated() << " repeated\n";
  EXPECT_EQ(count.lastPosition(), produced - 1);
  EXPECT_EQ(count.missingBelowLast(), 0) << "the chunk's last 0.2 s arrived";
  EXPECT_EQ(count.uncoded(), 0);
  EXPECT_EQ(count.repeated(), 0) << "the acknowledged 0.3 s is not sent again";
  EXPECT_EQ(samplesOutOfOrder(*service->session(sid)), 0);
}

// A disk that fails for 70 s while the socket is down: each lost chunk and
// each held copy dropped past what the capture keeps is counted, not said.
TEST_F(RecorderStreamingTest, AFailingDiskSaysItsLostChunksOnceThenWithTheirCounts) {
  struct DefaultLevels {
    DefaultLevels() { QLoggingCategory::setFilterRules(QStringLiteral("norvo*.debug=false")); }
    ~DefaultLevels() { QLoggingCategory::setFilterRules(QString()); }
  } defaultLevels;
  ASSERT_NO_FATAL_FAILURE(startSettled());
  setOnline(false);
  service->dropAllConnections();
  ASSERT_TRUE(waitUntil([&] { return !connected(); }));
  LogCapture log;
  constexpr int kLost = 140;
  env.host->loseNextChunks = kLost;
  const int64_t from = clock.monotonicMs();
  playUnacked(kLost * ScriptedAudioHost::kBlocksPerChunk);
  const int64_t seconds = (clock.monotonicMs() - from) / 1000;
  ASSERT_EQ(env.host->chunksLost.size(), size_t(kLost));
  env.host->chunksLost.clear();
  using testing::said;
  const size_t diskLines = said(log.printedLines(), "Chunk file lost").lines +
                           said(log.printedLines(), "Held audio of a lost chunk dropped").lines;
  std::cout << "failing disk, " << seconds << " s: " << diskLines << " of its lines on the console ("
            << log.printedLines().size() << " lines in all)\n";
  EXPECT_LE(diskLines, 6u) << "said once, then every 30 s with a count";

  setOnline(true);
  play(2);
  const std::string sid = *recorder->sessionId();
  stopAndCount();
  // Every occurrence is counted, in the session's log as on the console.
  EXPECT_EQ(said(log.lines(), "[CHUNK] Chunk file lost").occurrences, kLost);
  EXPECT_EQ(said(log.lines(), "Held audio of a lost chunk dropped").occurrences, kLost - 130) << "65 s of copies stay";
}

TEST_F(RecorderStreamingTest, ATokenTheServiceQuotesReachesNoLineOfTheConsoleOrTheSessionLog) {
  // Bytes that a query, a form and JSON each write their own way; "qT" opens
  // it, so a cut that left its first bytes behind a mask shows.
  const std::string token = "qT0k.Zx/9Vw+Rm=Ks_Lp~Nd";
  LiveSocketEnvironment socket = defaultLiveSocketEnvironment();
  socket.accessToken = [token]() -> QCoro::Task<std::string> { co_return token; };
  setDefaultLiveSocketEnvironment(socket);
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(startFresh());
  const std::string sid = *recorder->sessionId();

  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
      text.replace(p, from.size(), to);
    return text;
  };
  const std::string upper = QUrl::toPercentEncoding(QString::fromStdString(token)).toStdString();
  std::string repeated;
  for (int i = 0; i < 40; ++i) repeated += token;
  struct Case {
    const char* name;
    std::string form;
  };
  const std::vector<Case> cases = {
      {"as sent", token},
      {"percent-escaped, upper case", upper},
      {"percent-escaped, lower case", replaced(replaced(replaced(upper, "%2F", "%2f"), "%2B", "%2b"), "%3D", "%3d")},
      {"percent-escaped, mixed case", replaced(replaced(upper, "%2F", "%2f"), "%3D", "%3d")},
      {"read as a form ('+' a space), written with %20", replaced(upper, "%2B", "%20")},
      {"read as a form, as it stands", replaced(token, "+", " ")},
      {"JSON-escaped", replaced(token, "/", "\\/")},
      {"JSON \\u escapes", replaced(replaced(token, "/", "\\u002f"), "+", "\\u002B")},
      // The reason is cut to 256 bytes and the message to 500 characters:
      // somewhere in the middle of one of these.
      {"across the cut", repeated},
      {"across the cut, one byte on", "x" + repeated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service turns the next attempt away with a reason that quotes it...
    service->faults.refuseUpgrade = 403;
    service->faults.refuseUpgradeReason = "Refused: token " + c.form + " is not valid";
    auto refusals = [&] {
      size_t n = 0;
      for (const auto& line : log.lines())
        if (line.find("WebSocket error (will retry): ") != std::string::npos && line.find("Refused: token ") != std::string::npos)
          ++n;
      return n;
    };
    const size_t refusedBefore = refusals();
    service->dropAllConnections();
    ASSERT_TRUE(runUntil([&] { return refusals() > refusedBefore; }));
    // ... then lets it in and says "error" quoting it.
    const size_t messagesBefore = log.count("WebSocket message: {\"type\":\"error\"");
    service->faults.errorFrame = R"({"type":"error","message":"token )" + c.form + R"( expired"})";
    service->faults.sendError = true;
    service->faults.refuseUpgrade = 0;
    ASSERT_TRUE(runUntil([&] { return connected() && log.count("WebSocket message: {\"type\":\"error\"") > messagesBefore; }));
  }
  play(2);
  stopAndCount();

  QFile file(testing::runTask(RecordingLogService::getLogFilePath(sid)));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  std::vector<std::string> fileLines;
  for (const QByteArray& line : file.readAll().split('\n')) fileLines.push_back(line.toStdString());
  for (const std::vector<std::string>* lines : {&log.lines(), static_cast<const std::vector<std::string>*>(&fileLines)}) {
    size_t refusalLines = 0;
    for (const auto& line : *lines) {
      SCOPED_TRACE(line);
      EXPECT_EQ(line.find("qT"), std::string::npos);
      for (const Case& c : cases) EXPECT_EQ(line.find(c.form), std::string::npos) << c.name;
      if (line.find("Refused: token ") != std::string::npos && line.find("<redacted>") != std::string::npos)
        ++refusalLines;
    }
    // Each refusal was said, with its token masked, in both.
    EXPECT_GE(refusalLines, cases.size());
  }
  EXPECT_GE(log.count("\"message\":\"token <redacted> expired\"}"), cases.size() - 2);
}

}  // namespace
}  // namespace norvo
