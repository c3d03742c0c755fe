// One live recording against the dev service process: the scripted host plays
// numbered half-second segments, the service drops the socket twice while
// they stream, and after END the WAV the service wrote must hold every
// segment, in order, none of them twice.

#include "common/dev_service.h"
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QtEndian>

#include "data/services/chunk_upload_manager.h"
#include "recorder_test_support.h"
#include "support/tasks.h"

namespace norvo {
namespace {

using namespace recorder_test;
using testing::waitUntil;

constexpr int kTimeoutMs = 20000;
constexpr int kSegments = 40;         // 20 s of audio
constexpr int kSamplesPerSegment = 12000;

int16_t segmentValue(int segment) { return static_cast<int16_t>(segment * 37); }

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

TEST_F(RecorderEndToEndTest, TwoSocketDropsLoseAndRepeatNoHalfSecondOfAudio) {
  auto recorderService = std::make_shared<NotedService>();
  auto recorder = VoiceNoteRecorderController::create(recorderService);
  watched = recorder;
  ASSERT_EQ(http("/dev/audio-stream/faults", R"({"dropAfterMessages":60})").value("dropAfterMessages").toInt(), 60);
  testing::runTask(recorder->initializeRecorder());
  ASSERT_TRUE(waitUntil([&] { return recorder->isRecording; }, kTimeoutMs));
  const std::string sid = *recorder->sessionId();

  bool wasConnected = false;
  int drops = 0;
  auto play = [&](int segment, int blocks) {
    for (int b = 0; b < blocks; ++b) {
      ASSERT_TRUE(settleConnect());
      clock.advance(100);
      env.host->playBlock(pcmBlock(segmentValue(segment)));
      for (int i = 0; i < 4; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      const bool connected = recorder->wssController() && recorder->wssController()->isWebsocketConnected();
      if (wasConnected && !connected && ++drops == 1)
        http("/dev/audio-stream/faults", R"({"dropAfterMessages":90})");  // arms the next connection
      wasConnected = connected;
    }
  };
  for (int s = 1; s <= kSegments; ++s) play(s, ScriptedAudioHost::kBlocksPerChunk);
  play(kSegments + 1, 2);  // a last, shorter chunk written at stop
  EXPECT_GE(drops, 2) << "the service dropped the socket twice while audio streamed";

  std::weak_ptr<VoiceNoteRecorderController> weak = recorder;
  startDetached(recorder->stopRecording(std::string("End to end")), "stop");
  recorder.reset();  // the stopped recorder lives on by itself until END
  ASSERT_TRUE(runUntil([&] { return recorderService->has("uploaded:" + sid); }));
  drainEvents(5);
  EXPECT_TRUE(weak.expired()) << "released after the END acknowledgement";

  const QJsonObject session = http(QString("/dev/audio-stream/sessions/%1").arg(QString::fromStdString(sid)));
  EXPECT_TRUE(session.value("ended").toBool());
  EXPECT_GE(session.value("connections").toInt(), 3);
  QFile wav(session.value("wav").toString());
  ASSERT_TRUE(wav.open(QIODevice::ReadOnly));
  const QByteArray bytes = wav.readAll();
  ASSERT_GT(bytes.size(), 44);

  // Runs of equal samples, one per segment.
  std::vector<std::pair<int16_t, int>> runs;
  for (qsizetype i = 44; i + 1 < bytes.size(); i += 2) {
    const int16_t v = qFromLittleEndian<qint16>(bytes.constData() + i);
    if (runs.empty() || runs.back().first != v)
      runs.emplace_back(v, 1);
    else
      ++runs.back().second;
  }
  std::vector<int16_t> order;
  for (const auto& r : runs) order.push_back(r.first);
  std::vector<int16_t> expected;
  for (int s = 1; s <= kSegments + 1; ++s) expected.push_back(segmentValue(s));
  ASSERT_EQ(order, expected) << "every segment, in order, none twice";
  // A segment is whole everywhere; only where the socket dropped may part of
  // it come twice: frames acknowledged before the drop, then its chunk file
  // (the chunk cannot tell which of its frames arrived). Never a whole
  // segment twice.
  int overlapping = 0;
  for (int s = 0; s < kSegments; ++s) {
    EXPECT_GE(runs[s].second, kSamplesPerSegment) << "segment " << s + 1;
    EXPECT_LT(runs[s].second, 2 * kSamplesPerSegment) << "segment " << s + 1;
    overlapping += runs[s].second > kSamplesPerSegment;
  }
  EXPECT_LE(overlapping, drops);
  const int lastSamples = 2 * kSamplesPerSegment / ScriptedAudioHost::kBlocksPerChunk;
  EXPECT_GE(runs.back().second, lastSamples);
  EXPECT_LT(runs.back().second, 2 * lastSamples);

  EXPECT_EQ(SessionMetadataStorage::getSession(sid), nullptr);
  EXPECT_TRUE(UploadQueueStorage::getChunksForSession(sid).empty());
  EXPECT_FALSE(QDir(*session_paths::sessionChunkDir(sid)).exists());
}

}  // namespace
}  // namespace norvo
