// What the console says while the service is away and once it is back,
// through the recording service with the real recorder, a scripted audio
// host and the dev service process, stopped and started again on the same
// port and data folder. Reachability is the real probe against the service's
// own page, as in a development build. Lines that repeat while the
// connection stays down are said once, then with their counts; the changes
// (the loss, the reconnection, the end) are all there.

#include "common/counted_lines.h"
#include "common/dev_service.h"
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTimer>

#include "core/live_activity/recording_coordinator.h"
#include "core/recording/controller_session_recorder.h"
#include "core/recording/recording_session_service.h"
#include "data/services/pending_upload_session_manager.h"
#include "network_core/http_transport.h"
#include "position_code.h"
#include "recorder_test_support.h"
#include "support/event_bus.h"
#include "support/logging.h"
#include "support/tasks.h"
#include "watched_recording.h"

namespace norvo {
namespace {

using namespace recorder_test;
using testing::joined;
using testing::longest;
using testing::said;
using testing::Said;
using testing::waitUntil;

constexpr int kTimeoutMs = 20000;
constexpr int kSamplesPerBlock = ScriptedAudioHost::kBlockBytesMono / 2;

// How the client learns whether it is online while the service is away.
enum class Probe {
  // The service's own page, as in a development build: away with it.
  serviceItself,
  // Another page that keeps answering, as a release build's public page
  // does: online, and every reconnection fails at the socket.
  elsewhere,
};

class OutageConsoleTest : public ::testing::TestWithParam<Probe> {
 protected:
  void SetUp() override {
    dataDir = env.env.tmp.filePath("dev");
    ASSERT_TRUE(dev.start(dataDir, kTimeoutMs));
    port = QUrl(dev.address).port();
    if (GetParam() == Probe::serviceItself) {
      // Probed in real time: a probe must not time out on the test's fast
      // clock.
      ConnectivityMonitor::setTransport(std::make_shared<QtHttpTransport>(&realClock));
      ConnectivityMonitor::setProbeUrl(QUrl(dev.address + "/generate_204"));
    } else {
      env.env.setOnline(true);
    }
    testing::useDevService(dev.address, [] { return ConnectivityMonitor::checkOnline(); });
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
  bool socketConnected() const { return watch.socketConnected(); }
  bool connecting() const { return watch.connecting(); }
  bool runUntil(const std::function<bool()>& done) { return watch.runUntil(done); }
  bool runPaced(const std::function<bool()>& done, int realMs = 120000) { return watch.runPaced(done, realMs); }
  // One chunk file's worth of the signal, in 100 ms blocks.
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
  SystemClock realClock;
  RecorderEnvironment env;
  testing::DevServiceProcess dev;
  QString dataDir;
  int port = 0;
  PendingUploadSessionManager pending;
  RecordingCoordinator coordinator;
  EventBus bus;
  std::unique_ptr<RecordingSessionService> service;
  testing::WatchedRecording watch{clock, service};
};

TEST_P(OutageConsoleTest, TenSecondsWithoutTheServiceAndItsReturnPrintAFewLinesWithTheirCounts) {
  struct DefaultLevels {
    DefaultLevels() { QLoggingCategory::setFilterRules(QStringLiteral("norvo*.debug=false")); }
    ~DefaultLevels() { QLoggingCategory::setFilterRules(QString()); }
  } defaultLevels;
  LogCapture log;
  // The service is away from the start: ten seconds of recording, then a
  // stop, all while it is gone.
  dev.process.terminate();
  ASSERT_TRUE(dev.process.waitForFinished(kTimeoutMs));
  startDetached(service->startRecording(std::string("Outage")), "start");
  ASSERT_TRUE(runUntil([&] { return service->state.value().phase() == RecordingPhase::recording && !connecting(); }));
  const std::string sid = *service->state.value().sessionId();
  const auto starting = log.printedLines();
  log.clear();
  for (int segment = 1; segment <= 20; ++segment) playSegment(segment);
  const auto offline = log.printedLines();

  log.clear();
  startDetached(service->stopRecording(), "stop");
  ASSERT_TRUE(runUntil([&] { return service->state.value().phase() != RecordingPhase::recording; }));
  // Past a few reconnection and END retry periods while still away (less
  // than half a minute in all, so that nothing is said again meanwhile).
  const int64_t stoppedAt = clock.monotonicMs();
  ASSERT_TRUE(runPaced([&] { return clock.monotonicMs() - stoppedAt >= 15'000; }));
  const auto stopping = log.printedLines();

  // The service comes back on the same port and data folder: five seconds
  // from its return (or less, when the session is done by then), then the
  // rest until the session's log is uploaded.
  const QString uploadedLog = env.env.tmp.filePath("dev/uploaded_logs/") + QString::fromStdString(sid) + ".txt";
  auto done = [&] {
    return service->lastUploadedSessionId.value() == sid && QFile::exists(uploadedLog) && !controller();
  };
  log.clear();
  ASSERT_TRUE(dev.startOn(quint16(port), dataDir, kTimeoutMs));
  const int64_t backAt = clock.monotonicMs();
  ASSERT_TRUE(runPaced([&] { return clock.monotonicMs() - backAt >= 5'000 || done(); }));
  const auto back = log.printedLines();
  ASSERT_TRUE(runPaced(done));
  drainEvents(5);
  const auto after = log.printedLines();

  std::cout << "start while away: " << starting.size() << " lines\n" << joined(starting) << "offline 10 s: " << offline.size() << " lines\n" << joined(offline) << "stop while away: "
            << stopping.size() << " lines\n" << joined(stopping) << "first 5 s back: " << back.size() << " lines\n"
            << joined(back) << "back until uploaded: " << after.size() << " lines\n";

  EXPECT_LE(offline.size(), 10u) << joined(offline);
  EXPECT_LE(back.size(), 15u) << joined(back);
  // The pause is said once while the service is away, not for every chunk
  // file, and its count when it is back.
  const std::string pause = GetParam() == Probe::serviceItself ? "[NETWORK] No internet - pausing uploads"
                                                               : "[WS] Failed to reconnect WebSocket - pausing uploads";
  std::vector<std::string> away = offline;
  away.insert(away.end(), stopping.begin(), stopping.end());
  EXPECT_EQ(said(away, pause).lines, 1u) << joined(away);
  EXPECT_EQ(said(back, pause).lines, 1u) << joined(back);
  EXPECT_EQ(said(away, "Reconnection loop already running").lines, 1u) << joined(away);
  // The session's log file holds what explains it: the loss, the counts,
  // the reconnection, the end; not every attempt. Each run of the
  // reconnection loop counts its attempts: its first line and the counts of
  // the rest add up to the attempt number it reached.
  QFile uploaded(uploadedLog);
  ASSERT_TRUE(uploaded.open(QIODevice::ReadOnly));
  std::vector<std::vector<std::string>> loops;
  std::vector<std::string> file;
  for (const QByteArray& raw : uploaded.readAll().split('\n')) {
    const std::string l = raw.toStdString();
    file.push_back(l);
    if (l.find("[NETWORK] Starting reconnection loop") != std::string::npos) loops.emplace_back();
    if (l.find("[NETWORK] Reconnection attempt") != std::string::npos && !loops.empty()) loops.back().push_back(l);
  }
  static const QRegularExpression attemptNo(QStringLiteral("attempt=(\\d+)"));
  int64_t longest = 0;
  size_t attemptLines = 0;
  for (const auto& loop : loops) {
    int64_t reached = 0;
    for (const auto& l : loop)
      reached = std::max<int64_t>(reached, attemptNo.match(QString::fromStdString(l)).captured(1).toLongLong());
    EXPECT_EQ(said(loop, "Reconnection attempt").occurrences, reached) << joined(loop);
    longest = std::max(longest, reached);
    attemptLines += loop.size();
  }
  EXPECT_GE(longest, 3) << "25 s away, a tick every 5 s";
  EXPECT_LT(attemptLines, size_t(longest)) << joined(file);
  EXPECT_EQ(said(file, pause).lines, 2u) << "once, and its count at the reconnection\n" << joined(file);
  EXPECT_GE(said(file, "[WS] WebSocket session connected").lines, 1u) << "the connection once the service is back";
  for (const char* kept : {"[END] End event ACK received", "[SESSION] Recording Log Ended"})
    EXPECT_EQ(said(file, kept).lines, 1u) << kept;
}

// A service that is there but refuses the socket's upgrade, with a reason
// that differs at every attempt (a request number) or runs to thousands of
// characters: the refusal is said once with its reason cut short, then its
// attempts are counted whatever each one's reason says; the session's log
// file has the same lines and counts.
class RefusedSocketConsoleTest : public OutageConsoleTest {
 protected:
  QJsonObject setFaults(const QJsonObject& faults) {
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(dev.address + "/dev/audio-stream/faults"));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    std::unique_ptr<QNetworkReply> reply(nam.post(req, QJsonDocument(faults).toJson()));
    EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }, kTimeoutMs));
    return QJsonDocument::fromJson(reply->readAll()).object();
  }
  // Upgrades the service has refused so far.
  int refusals() const { return int(dev.log().count(QStringLiteral("refused upgrade "))); }
};

TEST_P(RefusedSocketConsoleTest, ARefusalIsSaidOnceWithItsReasonCutThenCountedWhateverTheReasonSays) {
  struct DefaultLevels {
    DefaultLevels() { QLoggingCategory::setFilterRules(QStringLiteral("norvo*.debug=false")); }
    ~DefaultLevels() { QLoggingCategory::setFilterRules(QString()); }
  } defaultLevels;
  startDetached(service->startRecording(std::string("Refused")), "start");
  ASSERT_TRUE(runUntil([&] { return service->state.value().phase() == RecordingPhase::recording && socketConnected(); }));
  const std::string sid = *service->state.value().sessionId();

  struct Reason {
    const char* what;
    QString reason;
    std::string fragment;  // in every line that quotes it
  };
  const std::vector<Reason> reasons = {{"a reason that varies", "Refused request #", "Refused request "},
                                       {"a long reason", QString(6000, 'x'), std::string(100, 'x')}};
  LogCapture log;
  std::vector<std::string> console;
  int64_t refusedInAll = 0;
  for (const Reason& r : reasons) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(setFaults({{"refuseUpgrade", 403}, {"refuseUpgradeReason", r.reason}}).value("refuseUpgrade").toInt(), 403);
    const int refusedBefore = refusals();
    log.clear();
    setFaults({{"dropNow", true}});
    const int64_t from = clock.monotonicMs();
    ASSERT_TRUE(runPaced([&] { return clock.monotonicMs() - from >= 40'000; }));
    const auto refused = log.printedLines();
    const Said quoted = said(refused, r.fragment);
    std::cout << r.what << ": " << refused.size() << " lines in 40 s, " << quoted.lines << " quoting the reason, "
              << refusals() - refusedBefore << " refusals, longest line " << longest(refused) << " characters\n"
              << joined(refused);
    EXPECT_GE(refusals() - refusedBefore, 4) << "a reconnection every 5 s";
    EXPECT_GE(quoted.lines, 1u) << "the reason is said";
    EXPECT_LE(quoted.lines, 2u) << "then counted, at most once every 30 s\n" << joined(refused);
    EXPECT_LE(longest(refused), 600u) << "the reason is cut to a few hundred characters";

    // Let in again: what was counted is said with the reconnection.
    setFaults({{"refuseUpgrade", 0}});
    ASSERT_TRUE(runPaced([&] { return socketConnected(); }));
    drainEvents(5);
    const auto lines = log.printedLines();
    const int refusedNow = refusals() - refusedBefore;
    refusedInAll += refusedNow;
    EXPECT_EQ(said(lines, r.fragment).occurrences, refusedNow) << "every refusal is in a line or a count\n" << joined(lines);
    EXPECT_LE(longest(lines), 600u);
    for (const auto& l : lines)
      if (l.find(r.fragment) != std::string::npos) console.push_back(l);
  }

  // The session's log file: the same lines, the same counts.
  const QString uploadedLog = env.env.tmp.filePath("dev/uploaded_logs/") + QString::fromStdString(sid) + ".txt";
  startDetached(service->stopRecording(), "stop");
  ASSERT_TRUE(runPaced([&] {
    return service->lastUploadedSessionId.value() == sid && QFile::exists(uploadedLog) && !controller();
  }));
  QFile uploaded(uploadedLog);
  ASSERT_TRUE(uploaded.open(QIODevice::ReadOnly));
  std::vector<std::string> file;
  for (const QByteArray& raw : uploaded.readAll().split('\n')) file.push_back(raw.toStdString());
  for (const Reason& r : reasons) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(said(file, r.fragment).lines, said(console, r.fragment).lines) << joined(file);
    EXPECT_EQ(said(file, r.fragment).occurrences, said(console, r.fragment).occurrences) << joined(file);
  }
  EXPECT_EQ(said(file, "Refused request ").occurrences + said(file, std::string(100, 'x')).occurrences, refusedInAll);
  EXPECT_LE(longest(file), 700u) << "its time stamp and tag, then the same line";
}

INSTANTIATE_TEST_SUITE_P(Probes, RefusedSocketConsoleTest, ::testing::Values(Probe::elsewhere),
                         [](const auto&) { return std::string("Elsewhere"); });

INSTANTIATE_TEST_SUITE_P(Probes, OutageConsoleTest, ::testing::Values(Probe::serviceItself, Probe::elsewhere),
                         [](const auto& info) {
                           return info.param == Probe::serviceItself ? std::string("ServiceItself")
                                                                      : std::string("Elsewhere");
                         });

}  // namespace
}  // namespace norvo
