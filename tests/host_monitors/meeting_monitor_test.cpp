// The meeting-app monitor: which recording streams count, the comparison of
// scans, and the channel over a scripted sound server.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "host_audio/audio_test_support.h"
#include "meeting_monitor/meeting_app_monitor.h"
#include "platform_task_queue.h"

namespace norvo::meeting_monitor {
namespace {

using audio::testing::AppEnd;
using audio::testing::PumpUntil;

TEST(MeetingMonitor, WhichStreamsCount) {
  const std::uint32_t own = 50;
  const std::vector<CaptureSession> sessions{
      {100, "zoom", false, false},             // counts, by /proc's binary
      {101, "zoom", true, false},              // records a monitor
      {102, "zoom", false, true},              // paused
      {own, "norvo", false, false},            // this process
      {std::nullopt, "slack", false, false},   // no process id
      {0, "slack", false, false},              // no real process id
      {103, "", false, false},                 // no binary anywhere
      {104, "Spotify", false, false},          // excluded in any letter case
      {105, "rhythmbox", false, false},        // a music player
      {109, "pw-record", false, false},        // a sound recorder
      {110, "pavucontrol", false, false},      // a volume control's level meter
      {111, "gnome-shell", false, false},      // the desktop shell
      {106, "norvo", false, false},            // another copy of the host
      {107, "teams-for-linux", false, false},  // gone from /proc: the reported binary
      {108, "ignored", false, false},          // /proc knows better
  };
  const auto binaryOf = [](std::uint32_t pid) -> std::string {
    switch (pid) {
      case 100: return "zoom";
      case 108: return "chromium";
      default: return "";
    }
  };
  EXPECT_EQ(CapturingAppsOf(sessions, own, binaryOf),
            (std::vector<CapturingApp>{{100, "zoom.exe"}, {107, "ms-teams.exe"}, {108, "chrome.exe"}}));
}

TEST(MeetingMonitor, ScanComparison) {
  struct Case {
    const char* what;
    std::vector<CapturingApp> previous, current;
    bool first;
    bool changed;
    std::vector<CapturingApp> detected, ended;
  };
  const CapturingApp zoom{1, "zoom.exe"}, zoomAgain{2, "zoom.exe"}, slack{3, "slack.exe"};
  const Case cases[] = {
      {"first scan, something captures", {}, {zoom}, true, true, {}, {}},
      {"first scan, nothing captures", {}, {}, true, false, {}, {}},
      {"appears", {zoom}, {zoom, slack}, false, false, {slack}, {}},
      {"vanishes", {zoom, slack}, {slack}, false, false, {}, {zoom}},
      {"restarts under a new pid", {zoom}, {zoomAgain}, false, false, {zoomAgain}, {zoom}},
      {"two sessions of one new pid", {}, {slack, slack}, false, false, {slack, slack}, {}},
      {"no change", {zoom, slack}, {slack, zoom}, false, false, {}, {}},
  };
  for (const auto& c : cases) {
    const ScanChanges r = CompareScans(c.previous, c.current, c.first);
    EXPECT_EQ(r.capturingAppsChanged, c.changed) << c.what;
    EXPECT_EQ(r.detected, c.detected) << c.what;
    EXPECT_EQ(r.ended, c.ended) << c.what;
  }
}

TEST(MeetingMonitor, DisplayNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"zoom.exe", "Zoom"}, {"ms-teams.exe", "Ms-teams"}, {"Teams.EXE", "Teams"},
      {"a.exe", "A"},       {".exe", ".exe"},             {"parecord", "Parecord"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(DisplayNameOf(id), name) << id;
}

// A sound server whose answers the test hands out one scan at a time. A scan
// that gets no answer within a moment counts as failed.
class ScriptedSessions final : public CaptureSessionSource {
 public:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::optional<std::vector<CaptureSession>>> answers;
    int asked = 0;
  };
  explicit ScriptedSessions(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::optional<std::vector<CaptureSession>> List() override {
    std::unique_lock lock(state_->m);
    ++state_->asked;
    state_->cv.notify_all();
    if (!state_->cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return !state_->answers.empty(); }))
      return std::nullopt;
    auto answer = std::move(state_->answers.front());
    state_->answers.pop_front();
    return answer;
  }
  std::unique_ptr<audio::DeviceSubscription> Watch(std::function<void()>) override { return nullptr; }

 private:
  std::shared_ptr<State> state_;
};

struct MonitorFixture : ::testing::Test {
  MessengerLink link;
  PlatformTaskPump pump;
  PlatformTaskQueue queue{&pump};
  std::shared_ptr<ScriptedSessions::State> server = std::make_shared<ScriptedSessions::State>();
  std::unique_ptr<MeetingAppMonitor> monitor;
  std::unique_ptr<AppEnd> app;

  void SetUp() override {
    pump.SetQueue(&queue);
    MeetingAppMonitor::Options o;
    o.source = std::make_unique<ScriptedSessions>(server);
    o.scanPeriod = std::chrono::milliseconds(1);
    o.ownPid = 1;
    o.binaryOf = [](std::uint32_t) { return std::string(); };
    monitor = std::make_unique<MeetingAppMonitor>(link.hostEnd(), std::move(o),
                                                  [this](std::function<void()> task) { queue.Post(std::move(task)); });
    app = std::make_unique<AppEnd>(link.engineEnd(), kMeetingDetectionChannel);
  }
  void TearDown() override { monitor.reset(); }

  // Answers the next scan and waits until the monitor has taken it in and
  // asks again, then lets its events arrive.
  void Scan(std::optional<std::vector<CaptureSession>> answer) {
    int asked = 0;
    {
      std::unique_lock lock(server->m);
      server->cv.wait(lock, [&] { return server->asked > 0; });
      asked = server->asked;
      server->answers.push_back(std::move(answer));
      server->cv.notify_all();
    }
    ASSERT_TRUE(PumpUntil([&] {
      std::lock_guard lock(server->m);
      return server->asked > asked + 1;
    }));
    PumpUntil([] { return false; }, std::chrono::milliseconds(20));
  }
  std::size_t EventCount() const {
    return app->Count("onCapturingAppsChanged") + app->Count("onMeetingAppDetected") + app->Count("onMeetingAppEnded");
  }
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    for (const auto& e : app->Named("onMeetingAppDetected")) out.push_back("+" + *e.args.stringField("bundleId"));
    for (const auto& e : app->Named("onMeetingAppEnded")) out.push_back("-" + *e.args.stringField("bundleId"));
    return out;
  }
};

const EncodableValue kSuccess = EncodableMap{{"success", true}};

TEST_F(MonitorFixture, ReportsAppsThatStartAndStopCapturing) {
  EXPECT_EQ(app->Call("stopMonitoring").value, kSuccess);
  EXPECT_EQ(app->Call("getCapturingApps").value, EncodableValue(EncodableList{}));
  EXPECT_EQ(app->Call("startMonitoring").value, kSuccess);
  EXPECT_EQ(app->Call("startMonitoring").value, kSuccess);

  // A call already running: only the first-scan event.
  Scan(std::vector<CaptureSession>{{10, "zoom"}, {10, "zoom"}});
  EXPECT_EQ(EventCount(), 1u);
  EXPECT_EQ(app->Count("onCapturingAppsChanged"), 1u);
  EXPECT_TRUE(app->Named("onCapturingAppsChanged")[0].args.isNull());
  EXPECT_EQ(app->Call("getCapturingApps").value, EncodableValue(EncodableList{"zoom.exe"}));

  // A failed scan changes nothing.
  Scan(std::nullopt);
  EXPECT_EQ(EventCount(), 1u);
  EXPECT_EQ(app->Call("getCapturingApps").value, EncodableValue(EncodableList{"zoom.exe"}));

  Scan(std::vector<CaptureSession>{{10, "zoom"}, {11, "slack"}, {12, "spotify"}});
  Scan(std::vector<CaptureSession>{{11, "slack"}, {13, "zoom"}});
  EXPECT_EQ(Methods(), (std::vector<std::string>{"+slack.exe", "+zoom.exe", "-zoom.exe"}));
  EXPECT_EQ(app->Named("onMeetingAppDetected")[0].args,
            EncodableValue(EncodableMap{{"bundleId", "slack.exe"}, {"appName", "Slack"}}));
  EXPECT_EQ(app->Named("onMeetingAppEnded")[0].args, EncodableValue(EncodableMap{{"bundleId", "zoom.exe"}}));
  EXPECT_EQ(app->Call("getCapturingApps").value, EncodableValue(EncodableList{"slack.exe", "zoom.exe"}));

  // Stopped: the list empties; the next start begins with a first scan again.
  EXPECT_EQ(app->Call("stopMonitoring").value, kSuccess);
  EXPECT_EQ(app->Call("getCapturingApps").value, EncodableValue(EncodableList{}));
  app->Clear();
  // The old scan thread gives up its last question and ends.
  PumpUntil([] { return false; }, std::chrono::milliseconds(60));
  {
    std::lock_guard lock(server->m);
    server->asked = 0;
  }
  EXPECT_EQ(app->Call("startMonitoring").value, kSuccess);
  Scan(std::vector<CaptureSession>{{11, "slack"}});
  Scan(std::vector<CaptureSession>{});
  EXPECT_EQ(app->Count("onCapturingAppsChanged"), 1u);
  EXPECT_EQ(Methods(), (std::vector<std::string>{"-slack.exe"}));
  EXPECT_EQ(app->Call("anotherMethod").kind, MethodResult::Kind::notImplemented);
}

}  // namespace
}  // namespace norvo::meeting_monitor
