// Meeting detection fed by the real host monitor on the private PulseAudio
// server: a recording program named like a meeting app's binary appears, is
// tracked and offered through the meeting popup, and is untracked when it ends.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "audio/pulse_audio_backend.h"
#include "common/test_support.h"
#include "core/live_activity/recording_coordinator.h"
#include "core/recording/meeting_detection_service.h"
#include "host_audio/audio_test_support.h"
#include "host_monitors/counted_capture_source.h"
#include "meeting_monitor/meeting_app_monitor.h"
#include "platform_task_queue.h"

namespace norvo {
namespace {

using audio::testing::PumpUntil;

TEST(MeetingDetectionOnPulse, ARecordingProgramIsTrackedAndOfferedThroughThePopup) {
  const QString parecord = QStandardPaths::findExecutable("parecord");
  if (parecord.isEmpty()) GTEST_SKIP() << "parecord is missing";
  if (!audio::PulseAudioBackend::ServerReachable()) GTEST_SKIP() << "no PulseAudio server (see scripts/pulse-test-env)";
  QTemporaryDir dir;
  // A copy, not a link: the server and /proc name a program by its binary.
  ASSERT_TRUE(QFile::copy(parecord, dir.filePath("zoom")));

  MessengerLink link;
  PlatformTaskPump pump;
  PlatformTaskQueue queue{&pump};
  pump.SetQueue(&queue);
  auto counted = std::make_unique<meeting_monitor::CountedSource>(
      meeting_monitor::MakePulseCaptureSessions(std::make_shared<audio::PulseAudioBackend>()));
  auto* source = counted.get();
  meeting_monitor::MeetingAppMonitor::Options options;
  options.source = std::move(counted);
  meeting_monitor::MeetingAppMonitor monitor(link.hostEnd(), std::move(options),
                                             [&](std::function<void()> task) { queue.Post(std::move(task)); });
  std::vector<MethodCall> popup;
  HandledChannel popupChannel(link.hostEnd(), MeetingDetectionService::kAlertsChannel,
                              [&](const MethodCall& call, MethodReply reply) {
                                popup.push_back(call);
                                reply.success(EncodableMap{{"success", true}});
                              });

  FakeClock clock;
  EventBus bus;
  RecordingCoordinator coordinator;
  MeetingDetectionService service(link.engineEnd(), bus, coordinator, clock);
  service.isSignedIn = [] { return true; };
  testing::runTask(service.start());
  // The first scan reports nobody as newly capturing: start the program after it.
  ASSERT_TRUE(PumpUntil([&] { return source->answered.load() > 0; }));
  clock.advance(MeetingDetectionService::kStartupGraceMs);

  QProcess zoom;
  zoom.setStandardOutputFile(QProcess::nullDevice());
  zoom.start(dir.filePath("zoom"), {"--record", "--raw"});
  ASSERT_TRUE(zoom.waitForStarted());
  const auto offered = [&] {
    for (const auto& call : popup)
      if (call.method == "showMeetingDetected" && call.arguments.stringField("bundleId") == "zoom.exe") return true;
    return false;
  };
  EXPECT_TRUE(PumpUntil(offered));
  for (const auto& call : popup)
    if (call.method == "showMeetingDetected") {
      EXPECT_EQ(call.arguments.stringField("appName"), "Zoom");
    }
  const auto tracked = [&] {
    for (const auto& app : service.activeCalls.value())
      if (app.id == "zoom.exe") return true;
    return false;
  };
  EXPECT_TRUE(tracked());
  const auto capturing = testing::runTask(service.capturingApps());
  EXPECT_NE(std::find(capturing.begin(), capturing.end(), "zoom.exe"), capturing.end());

  zoom.kill();
  zoom.waitForFinished(5000);
  EXPECT_TRUE(PumpUntil([&] { return !tracked(); }));
  testing::runTask(service.stop());
}

}  // namespace
}  // namespace norvo
