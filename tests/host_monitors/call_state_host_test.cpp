// The call-state channel end to end over an in-memory tree: the method
// table, jobs answered from the GUI thread, watching, and shutdown with jobs
// in flight.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "call_state/call_state_host.h"
#include "counting_tree.h"
#include "host_audio/audio_test_support.h"
#include "platform/atspi_accessibility_tree.h"
#include "platform/memory_accessibility_tree.h"

namespace norvo::call_state {
namespace {

using audio::testing::AppEnd;
using audio::testing::PumpUntil;
using platform::ControlType;

struct CallStateFixture : ::testing::Test {
  MessengerLink link;
  std::shared_ptr<platform::MemoryAccessibilityTree> tree = std::make_shared<platform::MemoryAccessibilityTree>();
  std::shared_ptr<platform::MemoryElement> zoomButton, slackButton;
  std::shared_ptr<std::atomic<int>> lookups = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<CallStateHost> host;
  std::unique_ptr<AppEnd> app;

  void SetUp() override {
    tree->AddProcess(10, "zoom.exe");
    tree->AddProcess(20, "slack.exe");
    zoomButton = tree->AddWindow(10, "Zoom Meeting")->Add(ControlType::Button, "Mute my audio");
    slackButton = tree->AddWindow(20, "Huddle")->Add(ControlType::Button, "Mute microphone");
    // Pressing renames the button, as the programs do.
    for (auto* b : {&zoomButton, &slackButton}) {
      (*b)->SetOnPress([](platform::MemoryElement& e) {
        const std::string name = e.Name().value_or("");
        e.SetName(name.starts_with("Unmute") ? "Mute" + name.substr(6) : "Unmute" + name.substr(4));
        return true;
      });
    }
    CallStateHost::Options o;
    o.treeFactory = [this] { return std::make_unique<platform::testing::CountingTree>(tree, lookups); };
    o.sleep = [](std::chrono::milliseconds) {};
    o.watchInterval = std::chrono::milliseconds(5);
    host = std::make_unique<CallStateHost>(link.hostEnd(), nullptr, std::move(o));
    app = std::make_unique<AppEnd>(link.engineEnd(), kCallStateChannel);
  }
  void TearDown() override { host.reset(); }
};

TEST_F(CallStateFixture, MethodTable) {
  EXPECT_EQ(app->Call("supportedApps").value,
            EncodableValue(EncodableList{"brave.exe", "chrome.exe", "ms-teams.exe", "msedge.exe", "slack.exe",
                                         "whatsapp.exe", "zoom.exe"}));
  EXPECT_EQ(app->Call("isAccessibilityTrusted").value, EncodableValue(true));
  EXPECT_EQ(app->Call("requestAccessibility").value, EncodableValue(true));
  EXPECT_EQ(app->Call("ensureAccessibility").value, EncodableValue(EncodableMap{{"trusted", true}, {"proceed", true}}));

  const auto prepared = app->Call("prepare", EncodableMap{{"appId", "zoom.exe"}});
  EXPECT_EQ(prepared.kind, MethodResult::Kind::success);
  EXPECT_TRUE(prepared.value.isNull());

  // Mixed-case ids use the lower-case rule; the state is a bare text.
  EXPECT_EQ(app->Call("readMuteState", EncodableMap{{"appId", "Zoom.EXE"}}).value, EncodableValue("unmuted"));
  for (const EncodableValue& args : {EncodableValue(), EncodableValue("zoom.exe"), EncodableValue(EncodableMap{{"appId", 7}}),
                                     EncodableValue(EncodableMap{{"appId", "teams.exe"}})})
    EXPECT_EQ(app->Call("readMuteState", args).value, EncodableValue("unknown")) << args.debugString();

  // "muted" missing or not a bool: mute.
  EXPECT_EQ(app->Call("setMute", EncodableMap{{"appId", "zoom.exe"}, {"muted", "no"}}).value,
            EncodableValue(EncodableMap{{"ok", true}, {"state", "muted"}}));
  EXPECT_EQ(zoomButton->Name(), "Unmute my audio");
  EXPECT_EQ(app->Call("setMute", EncodableMap{{"appId", "zoom.exe"}}).value,
            EncodableValue(EncodableMap{{"ok", true}, {"state", "muted"}}));
  EXPECT_EQ(zoomButton->presses(), 1);
  EXPECT_EQ(app->Call("setMute", EncodableMap{{"appId", "zoom.exe"}, {"muted", false}}).value,
            EncodableValue(EncodableMap{{"ok", true}, {"state", "unmuted"}}));
  EXPECT_EQ(app->Call("setMute", EncodableMap{{"appId", "whatsapp.exe"}, {"muted", true}}).value,
            EncodableValue(EncodableMap{{"ok", false}, {"state", "unknown"}}));

  for (const char* m : {"selectInputDevice", "startMonitoring"})
    EXPECT_EQ(app->Call(m).kind, MethodResult::Kind::notImplemented) << m;
  // Asked at every quit; with nothing ever pinned it is done at once.
  EXPECT_EQ(app->Call("restorePinnedApps").kind, MethodResult::Kind::success);
}

TEST_F(CallStateFixture, BurstOfReadsGetsOneAnswerEach) {
  slackButton->SetName("Unmute microphone");
  app->CallLater("readMuteState", EncodableMap{{"appId", "zoom.exe"}});
  app->CallLater("readMuteState", EncodableMap{{"appId", "slack.exe"}});
  app->CallLater("readMuteState", EncodableMap{{"appId", "chrome.exe"}});
  ASSERT_TRUE(PumpUntil([&] { return app->answers.size() == 3; }));
  std::multiset<std::string> states;
  for (const auto& a : app->answers) states.insert(a.value.get<std::string>());
  EXPECT_EQ(states, (std::multiset<std::string>{"muted", "unmuted", "unknown"}));
}

TEST_F(CallStateFixture, WatchingReportsChangesOfTheLastWatchedAppOnly) {
  EXPECT_TRUE(app->Call("startWatching", EncodableMap{{"appId", "zoom.exe"}}).value.isNull());
  const int before = lookups->load();
  EXPECT_TRUE(app->Call("startWatching", EncodableMap{{"appId", "SLACK.exe"}}).value.isNull());
  // The new watcher's first reading (which reports nothing) is done once its
  // second has begun; the stopped one may still finish one reading.
  ASSERT_TRUE(PumpUntil([&] { return lookups->load() >= before + 3; }));
  zoomButton->SetName("Unmute my audio");
  slackButton->SetName("Unmute microphone");
  ASSERT_TRUE(app->WaitFor("muteChanged"));
  PumpUntil([] { return false; }, std::chrono::milliseconds(50));
  ASSERT_EQ(app->Count("muteChanged"), 1u);
  EXPECT_EQ(app->Named("muteChanged")[0].args, EncodableValue(EncodableMap{{"appId", "slack.exe"}, {"state", "muted"}}));

  slackButton->SetName("Settings");
  ASSERT_TRUE(app->WaitFor("muteChanged", 2));
  EXPECT_EQ(app->Named("muteChanged")[1].args, EncodableValue(EncodableMap{{"appId", "slack.exe"}, {"state", "unknown"}}));

  EXPECT_TRUE(app->Call("stopWatching").value.isNull());
  slackButton->SetName("Mute microphone");
  PumpUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(app->Count("muteChanged"), 2u);
}

// A tree whose reads wait until the test lets them go.
class HeldTree final : public platform::AccessibilityTree {
 public:
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> entered{false};
  bool released = false;
  std::vector<platform::TopLevelWindow> Windows() override {
    std::unique_lock lock(m);
    entered.store(true);
    cv.wait(lock, [this] { return released; });
    return {};
  }
  std::vector<std::uint32_t> ProcessIdsOf(const std::string&) override { return {1}; }
};

TEST(CallStateShutdown, HostGoingAwayJoinsTheJobsInFlight) {
  MessengerLink link;
  auto held = std::make_shared<HeldTree>();
  CallStateHost::Options o;
  o.treeFactory = platform::SharedTreeFactory(held);
  auto host = std::make_unique<CallStateHost>(link.hostEnd(), nullptr, std::move(o));
  AppEnd app(link.engineEnd(), kCallStateChannel);
  app.CallLater("readMuteState", EncodableMap{{"appId", "zoom.exe"}});
  app.CallLater("setMute", EncodableMap{{"appId", "zoom.exe"}});
  ASSERT_TRUE(PumpUntil([&] { return held->entered.load(); }));
  {
    std::lock_guard lock(held->m);
    held->released = true;
  }
  held->cv.notify_all();
  // The jobs finish while the host is being destroyed; the destructor waits
  // for them, so none posts into a host that is gone (the sanitizer preset
  // sees it when one does).
  host.reset();
  PumpUntil([] { return false; }, std::chrono::milliseconds(20));
  for (const auto& answer : app.answers) EXPECT_NE(answer.kind, MethodResult::Kind::error);
}

}  // namespace
}  // namespace norvo::call_state

namespace norvo::call_state {
namespace {

// Without a session bus the AT-SPI tree is empty: every request gets its
// default answer and nothing waits for a bus.
TEST(CallStateWithoutBus, AnswersTheDefaults) {
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  qunsetenv("XDG_RUNTIME_DIR");
  EXPECT_TRUE(platform::AtspiAccessibilityTree().Windows().empty());
  MessengerLink link;
  CallStateHost host(link.hostEnd(), nullptr, {});
  AppEnd app(link.engineEnd(), kCallStateChannel);
  EXPECT_EQ(app.Call("readMuteState", EncodableMap{{"appId", "zoom.exe"}}).value, EncodableValue("unknown"));
  EXPECT_EQ(app.Call("setMute", EncodableMap{{"appId", "zoom.exe"}}).value,
            EncodableValue(EncodableMap{{"ok", false}, {"state", "unknown"}}));
}

}  // namespace
}  // namespace norvo::call_state
