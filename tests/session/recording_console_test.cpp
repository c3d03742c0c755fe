// What a minute of recording prints on the console at the default logging
// level, through the recording service with the real recorder, a scripted
// audio host and the dev service process: a handful of lines about the
// session, none per frame, chunk file or acknowledgement. The session's log
// file, which the service reads, still holds every one of those lines.

#include "common/dev_service.h"
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include "core/live_activity/recording_coordinator.h"
#include "core/recording/controller_session_recorder.h"
#include "core/recording/recording_session_service.h"
#include "data/services/pending_upload_session_manager.h"
#include "position_code.h"
#include "recorder_test_support.h"
#include "support/event_bus.h"
#include "support/logging.h"
#include "support/tasks.h"
#include "watched_recording.h"

namespace norvo {
namespace {

using namespace recorder_test;
using testing::waitUntil;

constexpr int kTimeoutMs = 20000;
constexpr int kSamplesPerBlock = ScriptedAudioHost::kBlockBytesMono / 2;
constexpr int kSegments = 120;  // half-second chunk files: one minute

class RecordingConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev.start(env.env.tmp.filePath("dev"), kTimeoutMs));
    testing::useDevService(dev.address);
    env.env.setOnline(true);
    setAppClock(&clock);
    service = std::make_unique<RecordingSessionService>(ControllerSessionRecorder::factory(), pending, coordinator,
                                                        bus);
    service->initialize();
  }
  void TearDown() override {
    service.reset();
    drainEvents(5);
    setAppClock(nullptr);
    RecordingLogService::setBackend({});
  }

  std::shared_ptr<VoiceNoteRecorderController> controller() const { return watch.controller(); }
  QString uploadedLogs() const { return env.env.tmp.filePath("dev/uploaded_logs"); }
  bool socketConnected() const { return watch.socketConnected(); }
  bool connecting() const { return watch.connecting(); }
  bool runUntil(const std::function<bool()>& done) { return watch.runUntil(done); }
  bool runPaced(const std::function<bool()>& done, int realMs = 120000) { return watch.runPaced(done, realMs); }
  bool run(QCoro::Task<> task) { return watch.run(std::move(task)); }
  // One chunk file's worth of the signal, in 100 ms blocks, each block's
  // frames acknowledged before the next, as in real time.
  void playSegment(int segment) {
    for (int b = 0; b < ScriptedAudioHost::kBlocksPerChunk; ++b) {
      ASSERT_TRUE(runUntil([&] { return !connecting(); }));
      clock.advance(100);
      const int block = (segment - 1) * ScriptedAudioHost::kBlocksPerChunk + b;
      env.host->playBlock(dev::positionCodedPcm(int64_t(block) * kSamplesPerBlock, kSamplesPerBlock));
      drainEvents(4);
      waitUntil([&] { return !socketConnected() || controller()->framesInFlight() == 0; }, 2000);
    }
  }

  FakeClock clock;
  RecorderEnvironment env;
  testing::DevServiceProcess dev;
  PendingUploadSessionManager pending;
  RecordingCoordinator coordinator;
  EventBus bus;
  std::unique_ptr<RecordingSessionService> service;
  testing::WatchedRecording watch{clock, service};
};

TEST_F(RecordingConsoleTest, AMinuteOfRecordingPrintsAFewLinesWhileItsLogFileKeepsEveryFrameAndChunk) {
  // Default levels, whatever the machine's logging rules say.
  struct DefaultLevels {
    DefaultLevels() { QLoggingCategory::setFilterRules(QStringLiteral("norvo*.debug=false")); }
    ~DefaultLevels() { QLoggingCategory::setFilterRules(QString()); }
  } defaultLevels;
  LogCapture log;
  ASSERT_TRUE(run(service->startRecording(std::string("Weekly sync"))));
  ASSERT_TRUE(runUntil([&] { return service->state.value().phase() == RecordingPhase::recording && socketConnected(); }));
  const std::string sid = *service->state.value().sessionId();
  for (int segment = 1; segment <= kSegments; ++segment) playSegment(segment);
  startDetached(service->stopRecording(), "stop");
  ASSERT_TRUE(runPaced([&] { return service->lastUploadedSessionId.value() == sid; }));
  ASSERT_TRUE(runPaced([&] { return QFile::exists(uploadedLogs() + "/" + QString::fromStdString(sid) + ".txt") &&
                                    !controller(); }));
  drainEvents(5);

  std::string printed;
  for (const auto& line : log.printedLines()) printed += line + "\n";
  EXPECT_LT(log.printedLines().size(), 25u) << printed;
  EXPECT_GT(log.lines().size(), 10 * size_t(kSegments)) << "the chatter is still logged, at debug level";
  for (const char* quiet : {"Chunk ACK received", "WebSocket message: {\"type\":\"chunk_received\"", "Native chunk ready"})
    EXPECT_EQ(printed.find(quiet), std::string::npos) << quiet;
  for (const char* kept : {"[INIT] Session started", "[STOP] stopRecording called", "[END] End event ACK received",
                           "Recording uploaded for session"})
    EXPECT_NE(printed.find(kept), std::string::npos) << kept;

  // The uploaded log file: every chunk file, every acknowledgement, its
  // header and footer.
  QFile uploaded(uploadedLogs() + "/" + QString::fromStdString(sid) + ".txt");
  ASSERT_TRUE(uploaded.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(uploaded.readAll());
  EXPECT_GE(text.count(QStringLiteral("[CHUNK] Native chunk ready")), kSegments);
  // One per 50 ms frame once the socket is up (the first chunk file carries the audio before it).
  EXPECT_GE(text.count(QStringLiteral("[WS] Chunk ACK received: ")), (kSegments - 1) * 10);
  EXPECT_EQ(text.count(QStringLiteral("[SESSION] Recording Log Started")), 1);
  EXPECT_EQ(text.count(QStringLiteral("[SESSION] Recording Log Ended")), 1);
  EXPECT_EQ(text.count(QStringLiteral("[UPLOAD] Uploading intermediate logs (END button pressed)")), 1);
}

}  // namespace
}  // namespace norvo
