// One live recording against the dev service process: the scripted host plays
// a position-coded signal, the service drops the socket twice while it
// streams, and after END the service, counting by sample position, must hold
// every sample produced, with at most one chunk file's audio twice per drop
// (frames whose acknowledgements the drop swallowed, then their chunk file).

#include "common/dev_service.h"
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>

#include "data/services/chunk_upload_manager.h"
#include "position_code.h"
#include "recorder_test_support.h"
#include "support/tasks.h"

namespace norvo {
namespace {

using namespace recorder_test;
using testing::waitUntil;

constexpr int kTimeoutMs = 20000;
constexpr int kChunks = 40;  // 20 s of audio
constexpr int kSamplesPerBlock = ScriptedAudioHost::kBlockBytesMono / 2;
constexpr int kSamplesPerChunk = kSamplesPerBlock * ScriptedAudioHost::kBlocksPerChunk;

class RecorderEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start(env.env.tmp.filePath("dev"), kTimeoutMs));
    address = service.address;
    testing::useDevService(address);
    env.env.setOnline(true);
    setAppClock(&clock);
  }
  void TearDown() override {
    setAppClock(nullptr);
    RecordingLogService::setBackend({});
  }

  QJsonObject http(const QString& path, const QByteArray& postBody = {}) {
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(address + path));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    std::unique_ptr<QNetworkReply> reply(postBody.isEmpty() ? nam.get(req) : nam.post(req, postBody));
    EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }, kTimeoutMs));
    return QJsonDocument::fromJson(reply->readAll()).object();
  }

  // True while the recorder's socket is opening. Virtual time stands still
  // then: a reconnect's time-out must not overtake a real handshake.
  bool connecting() const {
    auto r = watched.lock();
    return r && r->wssController() && r->wssController()->wssState == VoiceWssStates::CONNECTING;
  }
  bool settleConnect() {
    return waitUntil([&] { return !connecting(); }, kTimeoutMs);
  }

  // Runs the loop until `done`, moving the fake clock on whenever something
  // waits on it (reconnection loop, END retries), within a real-time bound.
  bool runUntil(const std::function<bool()>& done) {
    return testing::runUntilOnClock(done, clock, [this] { return connecting(); });
  }

  FakeClock clock;
  RecorderEnvironment env;
  testing::DevServiceProcess service;
  QString address;
  std::weak_ptr<VoiceNoteRecorderController> watched;
};

TEST_F(RecorderEndToEndTest, TwoSocketDropsLoseNothingAndRepeatAtMostAChunkEach) {
  auto recorderService = std::make_shared<NotedService>();
  auto recorder = VoiceNoteRecorderController::create(recorderService);
  watched = recorder;
  ASSERT_EQ(http("/dev/audio-stream/faults", R"({"dropAfterMessages":60})").value("dropAfterMessages").toInt(), 60);
  testing::runTask(recorder->initializeRecorder());
  ASSERT_TRUE(waitUntil([&] { return recorder->isRecording; }, kTimeoutMs));
  const std::string sid = *recorder->sessionId();

  // The first connection took the first fault; the next one is armed now,
  // before any drop, so a reconnect however fast cannot slip past it.
  const QString sessionPath = QString("/dev/audio-stream/sessions/%1").arg(QString::fromStdString(sid));
  ASSERT_TRUE(waitUntil([&] { return http(sessionPath).value("connections").toInt() >= 1; }, kTimeoutMs));
  http("/dev/audio-stream/faults", R"({"dropAfterMessages":90})");

  int64_t produced = 0;
  auto play = [&](int blocks) {
    for (int b = 0; b < blocks; ++b) {
      ASSERT_TRUE(settleConnect());
      clock.advance(100);
      env.host->playBlock(dev::positionCodedPcm(produced, kSamplesPerBlock));
      produced += kSamplesPerBlock;
      for (int i = 0; i < 4; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      // Acknowledgements come back before the next block, as they would in
      // real time; a drop then swallows at most the last block's.
      waitUntil([&] { return recorder->framesInFlight() == 0 || !recorder->wssController()->isWebsocketConnected(); },
                2000);
    }
  };
  play(kChunks * ScriptedAudioHost::kBlocksPerChunk);
  play(2);  // a last, shorter chunk written at stop

  std::weak_ptr<VoiceNoteRecorderController> weak = recorder;
  startDetached(recorder->stopRecording(std::string("End to end")), "stop");
  recorder.reset();  // the stopped recorder lives on by itself until END
  ASSERT_TRUE(runUntil([&] { return recorderService->has("uploaded:" + sid); }));
  drainEvents(5);
  EXPECT_TRUE(weak.expired()) << "released after the END acknowledgement";

  const QJsonObject session = http(sessionPath);
  EXPECT_TRUE(session.value("ended").toBool());
  // Drops counted where they happen, in the service's own log: watching the
  // client's state between blocks misses a reconnect that is quick enough.
  const QString serviceLog = service.log();
  const int drops = serviceLog.count(QString("dropping connection of %1 ").arg(QString::fromStdString(sid)));
  EXPECT_EQ(drops, 2) << "the service dropped the socket twice while audio streamed";
  EXPECT_EQ(serviceLog.count(QString("session_created %1 ").arg(QString::fromStdString(sid))), 1)
      << "the session is created once; every later connection resumes it";
  EXPECT_GE(session.value("connections").toInt(), 3);
  const QJsonObject positions = session.value("positionCoded").toObject();
  EXPECT_EQ(positions.value("lastPosition").toInteger(), produced - 1);
  EXPECT_EQ(positions.value("missingSamples").toInteger(), 0) << "no sample lost";
  EXPECT_EQ(positions.value("uncodedSamples").toInteger(), 0);
  EXPECT_LE(positions.value("repeatedSamples").toInteger(), drops * kSamplesPerChunk)
      << "at most one chunk file's audio twice per drop, nothing twice at stop";

  EXPECT_EQ(SessionMetadataStorage::getSession(sid), nullptr);
  EXPECT_TRUE(UploadQueueStorage::getChunksForSession(sid).empty());
  EXPECT_FALSE(QDir(*session_paths::sessionChunkDir(sid)).exists());
}

}  // namespace
}  // namespace norvo
