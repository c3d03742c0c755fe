// The meeting-app monitor on a real PulseAudio server: a recording program
// started by the test (a copy of pacat recording, named like a meeting app's binary)
// is reported when it starts and when it stops; one that records a sink's
// monitor never is; a server that goes away and comes back is picked up again.

#include <gtest/gtest.h>

#include <QFile>
#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "audio/pulse_audio_backend.h"
#include "host_audio/audio_test_support.h"
#include "host_monitors/counted_capture_source.h"
#include "meeting_monitor/meeting_app_monitor.h"
#include "platform_task_queue.h"

namespace norvo::meeting_monitor {
namespace {

using audio::testing::AppEnd;
using audio::testing::PumpUntil;

struct PulseMonitorFixture : ::testing::Test {
  QTemporaryDir dir;
  MessengerLink link;
  PlatformTaskPump pump;
  PlatformTaskQueue queue{&pump};
  CountedSource* source = nullptr;
  std::unique_ptr<MeetingAppMonitor> monitor;
  std::unique_ptr<AppEnd> app;
  std::vector<std::unique_ptr<QProcess>> programs;
  QString script = QStringLiteral(NORVO_SOURCE_DIR "/scripts/pulse-test-env");
  QString ownServer;  // a private server this test started, stopped at the end whatever happened

  void SetUp() override {
    const QString parecord = QStandardPaths::findExecutable("parecord");
    if (parecord.isEmpty()) GTEST_SKIP() << "parecord is missing";
    // Copies, not links: the server and /proc name a program by its binary.
    for (const char* name : {"zoom", "slack"}) ASSERT_TRUE(QFile::copy(parecord, dir.filePath(name)));
    pump.SetQueue(&queue);
  }
  void TearDown() override {
    for (auto& p : programs) {
      p->kill();
      p->waitForFinished(5000);
    }
    monitor.reset();
    if (!ownServer.isEmpty()) QProcess::execute(script, {"stop", ownServer});
  }

  void StartMonitor() {
    auto counted = std::make_unique<CountedSource>(MakePulseCaptureSessions(std::make_shared<audio::PulseAudioBackend>()));
    source = counted.get();
    MeetingAppMonitor::Options o;
    o.source = std::move(counted);
    // What is checked is what a scan finds, not how often scans run: a short
    // period keeps the waits short.
    o.scanPeriod = std::chrono::milliseconds(100);
    monitor = std::make_unique<MeetingAppMonitor>(link.hostEnd(), std::move(o),
                                                  [this](std::function<void()> task) { queue.Post(std::move(task)); });
    app = std::make_unique<AppEnd>(link.engineEnd(), kMeetingDetectionChannel);
    app->Call("startMonitoring");
    ASSERT_TRUE(PumpUntil([&] { return source->answered.load() > 0; }));
  }

  QProcess* Record(const char* binary, QStringList args = {}) {
    auto p = std::make_unique<QProcess>();
    p->setStandardOutputFile(QProcess::nullDevice());
    p->start(dir.filePath(binary), args << "--record" << "--raw");
    EXPECT_TRUE(p->waitForStarted());
    programs.push_back(std::move(p));
    return programs.back().get();
  }

  bool Capturing(const std::string& id) {
    const auto list = app->Call("getCapturingApps").value;
    for (const auto& v : list.get<EncodableList>())
      if (v == EncodableValue(id)) return true;
    return false;
  }
  std::size_t EventsFor(const std::string& method, const std::string& id) const {
    std::size_t n = 0;
    for (const auto& e : app->Named(method))
      if (e.args.stringField("bundleId") == id) ++n;
    return n;
  }
};

TEST_F(PulseMonitorFixture, ARecordingProgramComesAndGoesAMonitorReaderNeverCounts) {
  if (!audio::PulseAudioBackend::ServerReachable()) GTEST_SKIP() << "no PulseAudio server (see scripts/pulse-test-env)";
  StartMonitor();
  Record("slack", {"--device=norvo_speaker.monitor"});
  QProcess* zoom = Record("zoom");

  ASSERT_TRUE(PumpUntil([&] { return EventsFor("onMeetingAppDetected", "zoom.exe") == 1; }));
  const auto detected = app->Named("onMeetingAppDetected");
  for (const auto& e : detected) {
    if (e.args.stringField("bundleId") == "zoom.exe") {
      EXPECT_EQ(e.args.stringField("appName"), "Zoom");
    }
  }
  EXPECT_TRUE(Capturing("zoom.exe"));

  zoom->kill();
  zoom->waitForFinished(5000);
  ASSERT_TRUE(PumpUntil([&] { return EventsFor("onMeetingAppEnded", "zoom.exe") == 1; }));
  EXPECT_FALSE(Capturing("zoom.exe"));
  EXPECT_FALSE(Capturing("slack.exe"));
  EXPECT_EQ(EventsFor("onMeetingAppDetected", "slack.exe"), 0u);
}

TEST_F(PulseMonitorFixture, AServerThatGoesAwayAndComesBackIsScannedAgain) {
  const QString serverDir = dir.filePath("server");
  const auto startServer = [&] {
    ownServer = serverDir;
    QProcess p;
    // Owned by this process: a crashed test takes the daemon with it.
    p.start(script, {"start", serverDir, QString::number(QCoreApplication::applicationPid())});
    return p.waitForFinished(20000) && p.exitCode() == 0;
  };
  if (QStandardPaths::findExecutable("pulseaudio").isEmpty() || !startServer()) GTEST_SKIP() << "no private PulseAudio";
  // This test's own server; the suite's shared one is left alone.
  qputenv("PULSE_SERVER", ("unix:" + serverDir + "/pulse/native").toUtf8());
  StartMonitor();
  QProcess* first = Record("zoom");
  ASSERT_TRUE(PumpUntil([&] { return EventsFor("onMeetingAppDetected", "zoom.exe") == 1; }));

  QProcess::execute(script, {"stop", serverDir});
  first->waitForFinished(5000);
  const int asked = source->answered.load();
  // Scans go on against the missing server and report nothing.
  ASSERT_TRUE(PumpUntil([&] { return source->answered.load() > asked + 1; }));
  EXPECT_EQ(EventsFor("onMeetingAppEnded", "zoom.exe"), 0u);

  ASSERT_TRUE(startServer());
  Record("zoom");
  ASSERT_TRUE(PumpUntil([&] { return EventsFor("onMeetingAppDetected", "zoom.exe") == 2; }));
  EXPECT_EQ(EventsFor("onMeetingAppEnded", "zoom.exe"), 1u);
}

}  // namespace
}  // namespace norvo::meeting_monitor
