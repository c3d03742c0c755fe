// The wall clock set an hour on and back during a recording, through the
// recording service with the real recorder on the scripted host (offline)
// and the real tray service: the page's start time and the tray and pill
// maps keep counting the recorded time, also across a pause; the start is
// published again once per setting, not every second.

#include <gtest/gtest.h>

#include <utility>

#include "core/desktop/desktop_tray_service.h"
#include "core/live_activity/recording_coordinator.h"
#include "core/recording/controller_session_recorder.h"
#include "core/recording/recording_session_service.h"
#include "data/services/pending_upload_session_manager.h"
#include "recorder_test_support.h"
#include "support/event_bus.h"
#include "support/tasks.h"
#include "toolkit/method_channel.h"

namespace norvo {
namespace {

using namespace recorder_test;
using testing::runTask;
using testing::waitUntil;

// The host's end of a panel channel: answers every call (or holds its
// answers while `holding`), keeps the maps.
struct PanelHost {
  PanelHost(BinaryMessenger* messenger, const char* name) : channel(messenger, name) {
    channel.setMethodCallHandler([this](const MethodCall& call, MethodReply reply) {
      if (call.method == "pushState") maps.push_back(call.arguments.get<EncodableMap>());
      const EncodableValue answer = call.method == "mainWindowEffectivelyVisible" ? EncodableValue(true)
                                                                                   : EncodableValue();
      if (holding)
        held.emplace_back(reply, answer);
      else
        reply.success(answer);
    });
  }
  void release() {
    holding = false;
    for (auto& [reply, answer] : std::exchange(held, {})) reply.success(answer);
  }
  MethodChannel channel;
  std::vector<EncodableMap> maps;
  bool holding = false;
  std::vector<std::pair<MethodReply, EncodableValue>> held;
};

class RecordingClockStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setAppClock(&clock);
    setDefaultLiveSocketEnvironment(RecorderEnvironment::unreachableSocket());
    env.env.setOnline(false);
    DesktopTrayService::Deps deps;
    deps.tray = &trayBridge;
    deps.pill = &pillBridge;
    deps.clock = &clock;
    tray = std::make_unique<DesktopTrayService>(std::move(deps));
    RecordingPorts::setTray(DesktopTrayService::trayPort(*tray));
    service = std::make_unique<RecordingSessionService>(ControllerSessionRecorder::factory(), pending, coordinator,
                                                        bus);
    published = service->state.addListener([this](const RecordingState&) { ++publishes; });
  }
  void TearDown() override {
    service->state.removeListener(published);
    service.reset();
    drainEvents(5);
    RecordingPorts::setTray(nullptr);
    tray.reset();
    setAppClock(nullptr);
  }

  std::shared_ptr<VoiceNoteRecorderController> controller() const {
    auto r = std::dynamic_pointer_cast<ControllerSessionRecorder>(service->recorder());
    return r ? r->controller() : nullptr;
  }
  // One block of audio, 0.1 s long, arriving as its last sample is taken.
  void play() {
    clock.advance(100);
    env.host->playBlock(pcmBlock(100));
    drainEvents();
  }
  void advance(int64_t ms) {
    for (int64_t done = 0; done < ms; done += 500) {
      clock.advance(std::min<int64_t>(500, ms - done));
      drainEvents();
    }
  }
  void setWall(int64_t stepMs) { clock.setWallMs(clock.nowMs() + stepMs); }
  // What each view counts: wall now less the start it was given.
  int64_t pageCountsMs() const { return clock.nowMs() - service->state.value().startedAtMs().value_or(clock.nowMs()); }
  int64_t countedMs(const PanelHost& host) const {
    return clock.nowMs() - host.maps.back().find("recordingStartedAtMs")->get<int64_t>();
  }

  FakeClock clock;
  RecorderEnvironment env;
  MessengerLink panels;
  TrayNativeMacosBridge trayBridge{panels.engineEnd()};
  RecordingPillNativeBridge pillBridge{panels.engineEnd()};
  PanelHost trayHost{panels.hostEnd(), "norvo/tray_native"};
  PanelHost pillHost{panels.hostEnd(), "norvo/recording_pill_native"};
  std::unique_ptr<DesktopTrayService> tray;
  PendingUploadSessionManager pending;
  RecordingCoordinator coordinator;
  EventBus bus;
  std::unique_ptr<RecordingSessionService> service;
  int publishes = 0;
  ValueNotifier<RecordingState>::ListenerId published{};
};

TEST_F(RecordingClockStepTest, ThePageTrayAndPillCountTheRecordedTimeAcrossSettingsOfTheWallClock) {
  startDetached(service->startRecording(std::string("Standup")), "start");
  drainEvents(3);
  clock.advance(PendingUploadSessionManager::kPauseSettleMs);
  ASSERT_TRUE(waitUntil([&] { return controller() && controller()->isRecording && env.host->recording; }));
  play();
  const int64_t firstSampleMono = clock.monotonicMs() - 100;
  auto recordedMs = [&] { return clock.monotonicMs() - firstSampleMono; };
  advance(2500);
  ASSERT_EQ(service->state.value().phase(), RecordingPhase::recording);
  EXPECT_EQ(pageCountsMs(), recordedMs());
  EXPECT_EQ(countedMs(pillHost), recordedMs());
  // The tray map went out when the capture started, a block before its
  // first sample, and again with the start of the first whole second.
  EXPECT_EQ(countedMs(trayHost), recordedMs());

  const struct {
    const char* step;
    int64_t stepMs;
  } steps[] = {{"an hour on", 3'600'000}, {"two hours back", -7'200'000}, {"an hour on again", 3'600'000}};
  for (const auto& s : steps) {
    const int64_t seconds = controller()->elapsed.count();
    const int before = publishes;
    setWall(s.stepMs);
    advance(1000);
    EXPECT_EQ(controller()->elapsed.count(), seconds + 1) << s.step << ": the tick counts monotonic time";
    EXPECT_EQ(publishes, before + 1) << s.step << ": the moved start is published once";
    EXPECT_EQ(pageCountsMs(), recordedMs()) << s.step;
    EXPECT_EQ(countedMs(pillHost), recordedMs()) << s.step;
    EXPECT_EQ(countedMs(trayHost), recordedMs()) << s.step << ": the popover's map went out again";
    // Then the start stands still again: nothing is published per second.
    advance(3000);
    EXPECT_EQ(publishes, before + 1) << s.step;
    EXPECT_EQ(pageCountsMs(), recordedMs()) << s.step;
    EXPECT_EQ(controller()->elapsed.count(), seconds + 4) << s.step;
  }

  // A pause with a setting in it: the resumed recording counts on from the
  // paused seconds, whatever the wall clock did meanwhile.
  runTask(service->pauseRecording());
  drainEvents();
  const int64_t pausedSeconds = controller()->elapsed.count();
  EXPECT_EQ(service->state.value().phase(), RecordingPhase::paused);
  EXPECT_EQ(service->state.value().startedAtMs(), std::nullopt);
  EXPECT_EQ(service->state.value().pausedElapsedSeconds(), pausedSeconds);
  EXPECT_EQ(*pillHost.maps.back().find("recordingPausedElapsedSeconds"), EncodableValue(pausedSeconds));
  advance(30'000);
  setWall(-3'600'000);
  advance(10'000);
  // The host's answers about the popover wait until the first block after
  // the resume is in, as on a loaded machine: its map then goes out with a
  // start reckoned a block late, until the first whole second sets it right.
  trayHost.holding = true;
  runTask(service->resumeRecording());
  ASSERT_TRUE(waitUntil([&] { return !env.host->paused && !controller()->isPaused; }));
  play();
  trayHost.release();
  drainEvents();
  EXPECT_EQ(controller()->elapsed.count(), pausedSeconds);
  EXPECT_EQ(pageCountsMs(), pausedSeconds * 1000 + 100);
  advance(900);
  EXPECT_EQ(controller()->elapsed.count(), pausedSeconds + 1);
  EXPECT_EQ(pageCountsMs(), (pausedSeconds + 1) * 1000);
  EXPECT_EQ(countedMs(pillHost), (pausedSeconds + 1) * 1000);
  EXPECT_EQ(countedMs(trayHost), (pausedSeconds + 1) * 1000);
  setWall(3'600'000);
  advance(1000);
  EXPECT_EQ(pageCountsMs(), (pausedSeconds + 2) * 1000);
  EXPECT_EQ(countedMs(pillHost), (pausedSeconds + 2) * 1000);
  EXPECT_EQ(countedMs(trayHost), (pausedSeconds + 2) * 1000);
}

}  // namespace
}  // namespace norvo
