// The recorder streaming to the live websocket served in-process over
// loopback, with the socket dropped at a chosen client message and audio
// measured by sample position: which chunk files a gap replay sends decides
// whether audio is lost or arrives twice.

#include <gtest/gtest.h>

#include <QHttpServer>
#include <QTemporaryDir>

#include "audio_stream_ws.h"
#include "common/dev_service.h"
#include "data/services/chunk_upload_manager.h"
#include "position_code.h"
#include "recorder_test_support.h"
#include "support/tasks.h"

namespace norvo {
namespace {

using namespace recorder_test;
using testing::waitUntil;

constexpr int kSamplesPerBlock = ScriptedAudioHost::kBlockBytesMono / 2;
constexpr int kSamplesPerChunk = kSamplesPerBlock * ScriptedAudioHost::kBlocksPerChunk;

class RecorderStreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setAppClock(&clock);
    service = std::make_unique<dev::AudioStreamService>(dataDir.path());
    dev::registerAudioStreamRoutes(http, *service);
    const quint16 port = http.listen(QHostAddress::LocalHost, 0);
    ASSERT_NE(port, 0);
    testing::useDevService(QString("http://127.0.0.1:%1").arg(port));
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

  bool connected() const { return recorder->wssController() && recorder->wssController()->isWebsocketConnected(); }
  bool connecting() const {
    return recorder->wssController() && recorder->wssController()->wssState == VoiceWssStates::CONNECTING;
  }
  // Runs the loop until `done`, moving the fake clock on while something
  // waits on it and no handshake is under way.
  bool runUntil(const std::function<bool()>& done) {
    return testing::runUntilOnClock(done, clock, [this] { return connecting(); }, 20000);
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

  FakeClock clock;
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
    for (const auto& s : SessionMetadataStorage::getAllSessions()) testing::runTask(SessionMetadataStorage::removeSession(s->sessionId));
    recorderService->events.clear();
    recorder = VoiceNoteRecorderController::create(recorderService);
    produced = 0;
    start();
    // Whole chunk files until frames alone carry the audio on a settled
    // socket (the first connection's replay is over).
    auto settled = [&] {
      auto* m = recorder->uploadManager();
      return connected() && !recorder->replaying() && m->queueSize() == 0 && m->inFlightCount() == 0;
    };
    for (int i = 0; i < 10 && !settled(); ++i) play(ScriptedAudioHost::kBlocksPerChunk);
    ASSERT_TRUE(settled());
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

}  // namespace
}  // namespace norvo
