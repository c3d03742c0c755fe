// The detection rules, the tracked calls and the host questions of the
// meeting detection service, fed by a host peer on a fake clock.

#include "detection_test_support.h"
#include "support/logging.h"

namespace norvo {
namespace {

using namespace detection_test;
using testing::drainEvents;
using testing::runTask;

std::vector<std::string> methods(const HostPeer& host) { return host.alertMethods(); }

TEST_F(DetectionTest, StartupGraceAndCooldownHoldBackRepeatedSightings) {
  LogCapture log;
  startService();
  EXPECT_EQ(host.monitorCalls, std::vector<std::string>{"startMonitoring"});
  EXPECT_TRUE(log.contains("🪧 MeetingDetectionService started"));

  clock.advance(29'000);
  host.detected("zoom.exe", "Zoom");
  EXPECT_TRUE(host.alerts.empty());
  EXPECT_TRUE(log.contains("🪧 Ignoring zoom.exe — within startup grace"));

  clock.advance(2'000);  // 31 s after start: another app is offered
  host.detected("slack.exe", "Slack");
  ASSERT_EQ(methods(host), std::vector<std::string>{"showMeetingDetected"});
  EXPECT_EQ(host.alerts[0].arguments,
            EncodableValue(EncodableMap{{"bundleId", "slack.exe"}, {"appName", "Slack"}}));

  clock.advance(8'000);  // zoom again, 10 s after its first sighting
  host.detected("zoom.exe", "Zoom");
  clock.advance(19'999);  // 29.999 s after its sighting: still cooling down
  host.detected("zoom.exe", "Zoom");
  EXPECT_EQ(host.alerts.size(), 1u);
  clock.advance(1);  // exactly 30 s passes
  host.detected("zoom.exe", "Zoom");
  EXPECT_EQ(host.alerts.size(), 2u);

  // An app that stopped capturing is not held back when it returns.
  host.ended("slack.exe");
  host.detected("slack.exe", "Slack");
  EXPECT_EQ(host.alerts.size(), 3u);

  // A second start is a no-op; every new start opens a new grace.
  runTask(service.start());
  EXPECT_EQ(host.monitorCalls.size(), 1u);
  runTask(service.stop());
  EXPECT_EQ(host.monitorCalls.back(), "stopMonitoring");
  startService();
  host.ended("teams.exe");
  host.detected("teams.exe", "Teams");
  EXPECT_EQ(host.alerts.size(), 3u);
}

TEST_F(DetectionTest, QuietPeriodAfterARecordingLeavesNoCooldownBehind) {
  startPastGrace();
  bus.fire(LiveRecordingStopEvent());
  drainEvents();
  clock.advance(9'999);
  LogCapture log;
  host.detected("zoom.exe", "Zoom");
  EXPECT_TRUE(host.alerts.empty());
  EXPECT_TRUE(log.contains("🪧 Ignoring zoom.exe — a recording just ended"));
  clock.advance(1);
  host.detected("zoom.exe", "Zoom");
  EXPECT_EQ(methods(host), std::vector<std::string>{"showMeetingDetected"});

  // A discard counts as an end as well.
  clock.advance(60'000);
  bus.fire(LiveRecordingCancelEvent());
  drainEvents();
  host.detected("slack.exe", "Slack");
  EXPECT_EQ(host.alerts.size(), 1u);
}

TEST_F(DetectionTest, SignedOutSuppressesEveryAlert) {
  startPastGrace();
  signedIn = false;
  LogCapture log;
  host.detected("zoom.exe", "Zoom");
  EXPECT_TRUE(host.alerts.empty());
  EXPECT_TRUE(log.contains("🪧 Meeting detected but user is logged out — suppressing popup"));
  // Still tracked for the tray.
  ASSERT_EQ(service.activeCalls.value().size(), 1u);
}

TEST_F(DetectionTest, WhileRecordingANewAppOffersASwitch) {
  startPastGrace();
  coordinator.isRecording = true;
  bool refreshed = false;
  service.refreshMeetingsHook = [&]() -> QCoro::Task<> {
    refreshed = true;
    co_return;
  };
  host.detected("slack.exe", "Slack");
  ASSERT_EQ(methods(host), std::vector<std::string>{"showSwitchRecordingAlert"});
  EXPECT_EQ(host.alerts[0].arguments,
            EncodableValue(EncodableMap{{"bundleId", "slack.exe"},
                                        {"appName", "Slack"},
                                        {"title", "New meeting detected"},
                                        {"subtitle", "You're currently recording."},
                                        {"buttonLabel", "End recording"},
                                        {"secondaryButtonLabel", "End recording & start new recording"}}));
  EXPECT_FALSE(refreshed) << "the meeting list is refreshed only before a meeting-detected alert";

  // A failing popup is logged and nothing more.
  host.alertsFail = true;
  coordinator.isRecording = false;
  LogCapture log;
  host.detected("zoom.exe", "Zoom");
  EXPECT_TRUE(refreshed);
  EXPECT_TRUE(log.contains("MeetingDetection: show notification failed: PlatformException(HOST, popup gone)"));
}

TEST_F(DetectionTest, OwnerReleaseStopsTheRecordingUnlessTheOwnerReturns) {
  startPastGrace();
  runTask(service.startRecordingForApp("zoom.exe"));
  EXPECT_EQ(service.ownerAppId(), "zoom.exe");
  coordinator.isRecording = true;

  // Back within 5 s: no stop, no alert.
  host.ended("zoom.exe");
  clock.advance(3'000);
  host.detected("zoom.exe", "Zoom");
  clock.advance(10'000);
  EXPECT_EQ(stopCounter.stops, 0);
  EXPECT_TRUE(host.alerts.empty());

  // Gone for good while paused: stopped all the same, window brought forward.
  coordinator.isPaused = true;
  LogCapture log;
  host.ended("zoom.exe");
  clock.advance(4'999);
  EXPECT_EQ(stopCounter.stops, 0);
  clock.advance(1);
  drainEvents();
  EXPECT_EQ(stopCounter.stops, 1);
  EXPECT_EQ(focuses, 1);
  EXPECT_FALSE(service.ownerAppId());
  EXPECT_TRUE(log.contains("🛑 Meeting app released mic — auto-stopping recording"));

  // A non-owner leaving, or the owner leaving with no recording, stops nothing.
  runTask(service.startRecordingForApp("zoom.exe"));
  host.ended("slack.exe");
  coordinator.isRecording = false;
  host.ended("zoom.exe");
  clock.advance(10'000);
  EXPECT_EQ(stopCounter.stops, 1);
}

TEST_F(DetectionTest, AdoptionWindowsMakeTheNextAppTheOwnerSilently) {
  startService();  // adoption comes before the start-up grace
  service.notePreMeetingRecordingStarted();
  clock.advance(119'000);
  LogCapture log;
  host.detected("zoom.exe", "Zoom");
  EXPECT_EQ(service.ownerAppId(), "zoom.exe");
  EXPECT_TRUE(host.alerts.empty());
  EXPECT_TRUE(log.contains("🪧 zoom.exe adopted as the pre-meeting recording owner"));
  ASSERT_EQ(service.activeCalls.value().size(), 1u);
  EXPECT_TRUE(service.eligibleActiveCallApps().empty()) << "the owner is not offered for recording";

  // Joining the recorded meeting does nothing while an owner is known.
  service.noteJoiningRecordedMeeting();
  host.detected("slack.exe", "Slack");
  EXPECT_EQ(service.ownerAppId(), "zoom.exe");
  EXPECT_EQ(methods(host), std::vector<std::string>{"showMeetingDetected"});

  // The end of the recording clears owner and window; the next window expires.
  bus.fire(LiveRecordingStopEvent());
  drainEvents();
  EXPECT_FALSE(service.ownerAppId());
  service.notePreMeetingRecordingStarted();  // also lifts the quiet period
  clock.advance(120'000);
  host.detected("teams.exe", "Teams");
  EXPECT_FALSE(service.ownerAppId());
  EXPECT_EQ(host.alerts.size(), 2u);
  service.noteJoiningRecordedMeeting();
  clock.advance(299'000);
  host.detected("meet.exe", "Meet");
  EXPECT_EQ(service.ownerAppId(), "meet.exe");
}

TEST_F(DetectionTest, ActiveCallsKeepOrderIconsAndTheLastTrackedApp) {
  startService();
  host.detected("zoom.exe", "Zoom");
  host.detected("slack.exe", "");  // no name: the id's last part
  const EncodableValue::Bytes png{0x89, 'P', 'N', 'G'};
  host.detected("Teams.helper.renderer", "Teams Helper", png);
  EXPECT_EQ(service.lastTrackedAppId(), "Teams");
  host.detected("Teams.helper.gpu", "Teams Helper");  // no icon this time: the held one stays
  EXPECT_EQ(service.activeCalls.value().back().iconPng, png);

  const auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& app : service.activeCalls.value()) out.push_back(app.id + "=" + app.name);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"zoom.exe=Zoom", "slack.exe=exe", "Teams=Teams Helper"}));

  // Re-tracking keeps the place; ending the last tracked moves the marker back.
  host.detected("zoom.exe", "Zoom Meetings");
  EXPECT_EQ(ids().front(), "zoom.exe=Zoom Meetings");
  EXPECT_EQ(service.lastTrackedAppId(), "zoom.exe");
  host.ended("zoom.exe");
  EXPECT_EQ(service.lastTrackedAppId(), "Teams");
  host.ended("Teams.Helper");
  host.ended("slack.exe");
  EXPECT_FALSE(service.lastTrackedAppId());
  EXPECT_TRUE(service.activeCalls.value().empty());
  host.ended("never.exe");  // unknown: nothing
}

TEST(MeetingDetectionNames, CanonicalIdsAndFriendlyNames) {
  struct Case {
    const char* id;
    const char* canonical;
  } cases[] = {
      {"com.microsoft.teams2.helper", "com.microsoft.teams2"},
      {"us.zoom.xos.HELPER.Renderer", "us.zoom.xos"},
      {".helper.app", ".helper.app"},
      {"com.apple.WebKit.GPU", "com.apple.Safari"},
      {"com.apple.SafariViewService", "com.apple.Safari"},
      {"zoom.exe", "zoom.exe"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MeetingDetectionService::canonicalBundle(c.id), c.canonical) << c.id;

  MessengerLink link;
  EventBus bus;
  RecordingCoordinator coordinator;
  MeetingDetectionService service(link.engineEnd(), bus, coordinator);
  EXPECT_EQ(service.friendlyName("com.microsoft.teams2"), "Microsoft Teams");
  EXPECT_EQ(service.friendlyName("com.hnc.Discord"), "Discord");
  EXPECT_EQ(service.friendlyName("com.hnc.discord"), "com.hnc.discord") << "ids match exactly";
  EXPECT_EQ(service.friendlyName("com.microsoft.teams2.helper"), "com.microsoft.teams2.helper")
      << "the id is not made canonical first";
}

TEST_F(DetectionTest, CapturingAppsAreDistinctCanonicalAndNeverFail) {
  host.capturingReply = EncodableList{"zoom.exe", "", "zoom.exe", "a.helper", "slack.exe", "a"};
  EXPECT_EQ(runTask(service.capturingApps()), (std::vector<std::string>{"zoom.exe", "a", "slack.exe"}));
  host.capturingReply = EncodableValue();
  EXPECT_TRUE(runTask(service.capturingApps()).empty());

  host.monitorFails = true;
  LogCapture log;
  EXPECT_TRUE(runTask(service.capturingApps()).empty());
  EXPECT_TRUE(log.contains("MeetingDetection: getCapturingApps failed: PlatformException(HOST, no sound server)"));
  startService();
  EXPECT_TRUE(log.contains("MeetingDetection: startMonitoring failed: PlatformException(HOST, no sound server)"));
  EXPECT_TRUE(service.started());
}

}  // namespace
}  // namespace norvo
