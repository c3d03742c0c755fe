/*
 * Unit tests for start-up, run inside the test's event loop. They cover the bootstrap step runner
 * and the list of steps it is given, delivery on the global event bus, the main window's size and
 * placement, and runMainBody mounting the root view or failing. They also cover the panel entry
 * points announcing "ready", the analytics stubs, and three singleton services giving up their
 * channels when ended. FakeWindowManager and FakeDisplay stand in for the host's plugins, and
 * FakeEngineContext carries them. Any test that attaches a context to AppEngine detaches it before
 * the context goes out of scope.
 */
#include <algorithm>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QEventLoop>
#include <QTimer>
#include <functional>
#include <map>

#include "app_test_util.h"
#include "common/fake_engine_context.h"
#include "core/analytics/app_analytics.h"
#include "core/app_engine.h"
#include "core/app_entry.h"
#include "core/bootstrap.h"
#include "core/desktop/tray_native_macos_bridge.h"
#include "core/recording/disclosure/channel_mute_controller.h"
#include "core/desktop/desktop_window_mode.h"
#include "core/events.h"
#include "core/global_members.h"
#include "core/my_app.h"
#include "module/composition_root.h"
#include "toolkit/method_channel.h"
#include "ui_kit/ui_kit_scope.h"

namespace norvo {
namespace {

using test::drainEvents;
using test::TempConfigTest;
using test::waitUntil;

// ---- bootstrap runner ----

TEST(Bootstrap, StepsRunInOrderAndTheFirstFailureStopsTheRest) {
  // Records which step bodies actually ran, in order, so the test can check both ordering and the
  // early stop.
  std::vector<std::string> ran;
  std::vector<BootstrapStep> steps = {
      {"first",
       [&]() -> QCoro::Task<> {
         // Suspends for a turn of the loop: "second" must still wait for it.
         QTimer timer;
         // A single-shot 0 ms timer fires on the next turn of the loop, so "first" finishes only
         // after a real suspension.
         timer.setSingleShot(true);
         timer.start(0);
         co_await qCoro(&timer, &QTimer::timeout);
         ran.push_back("first");
       }},
      {"second",
       [&]() -> QCoro::Task<> {
         ran.push_back("second");
         // The co_return below is what makes this lambda a coroutine; the throw surfaces when the
         // runner awaits it.
         throw std::runtime_error("store cannot open");
         co_return;
       }},
      {"third",
       [&]() -> QCoro::Task<> {
         ran.push_back("third");
         co_return;
       }},
  };
  try {
    // runTask drives the coroutine to its end, and the BootstrapError raised inside is expected to
    // come out of this call.
    test::runTask(runBootstrapSteps(std::move(steps)));
    FAIL() << "expected the run to fail";
  } catch (const BootstrapError& e) {
    EXPECT_EQ(e.step(), "second");
    // The message is the failing step's name, a colon, then the cause's text.
    EXPECT_STREQ(e.what(), "second: store cannot open");
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

TEST(Bootstrap, TheStartUpStepsOpenTheSessionStoreFirst) {
  std::vector<std::string> names;
  // The names must match this exact order, so moving a step in bootstrapSteps breaks this test.
  for (const auto& s : bootstrapSteps()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"AppModel.init", "initDependencies", "UploadQueueStorage.initialize",
                                             "SessionMetadataStorage.initialize", "VoiceNoteDataStorage.initialize",
                                             "SessionDurationStorage.initialize",
                                             "ChunkUploadManager.repairInterruptedWipes",
                                             "RecordingLogService.initializeStorage",
                                             "RecordingLogService.uploadPendingLogs",
                                             "NativeAudioRecordingService.initialize",
                                             "AudioInterruptionService.initialize",
                                             "RecordingSessionService.initialize"}));
}

// ---- event bus with the app's events ----

TEST(AppEvents, AnEventFiredBeforeAnyListenerIsLost) {
  auto& bus = GlobalMembers::eventBus();
  // Fired while nothing listens. drainEvents gives any delivery the chance to happen before the
  // listener below subscribes.
  bus.fire(TrayStartRecordingRequestEvent(std::string("early")));
  drainEvents();
  int received = 0;
  auto sub = bus.on<TrayStartRecordingRequestEvent>([&](const auto&) { ++received; });
  drainEvents();
  // The early event was dropped; it was not held for a listener that came later.
  EXPECT_EQ(received, 0);
}

TEST(AppEvents, EventsArriveInFiringOrderAfterTheFiringCodeReturned) {
  auto& bus = GlobalMembers::eventBus();
  std::vector<std::string> got;
  auto sub = bus.on<TrayStartRecordingRequestEvent>(
      [&](const TrayStartRecordingRequestEvent& e) { got.push_back(e.title().value_or("") + "/" + e.meetingId().value_or("")); });
  bus.fire(TrayStartRecordingRequestEvent(std::string("Standup"), std::string("m1")));
  bus.fire(TrayStartRecordingRequestEvent());
  // fire only queues the event; listeners run later, from the event loop.
  EXPECT_TRUE(got.empty());  // nothing delivered inside fire
  ASSERT_TRUE(waitUntil([&] { return got.size() == 2; }));
  // The event with no arguments has neither title nor meeting id, so value_or turns it into "/".
  EXPECT_EQ(got, (std::vector<std::string>{"Standup/m1", "/"}));
}

TEST(AppEvents, ListenersReceiveOnlyTheirOwnClass) {
  auto& bus = GlobalMembers::eventBus();
  int refresh = 0, dashboard = 0;
  std::string acked;
  auto s1 = bus.on<RefreshMeetingsEvent>([&](const auto&) { ++refresh; });
  auto s2 = bus.on<DashboardUpdatedEvent>([&](const auto&) { ++dashboard; });
  auto s3 = bus.on<LiveRecordingEndAckEvent>([&](const LiveRecordingEndAckEvent& e) { acked = e.sessionId(); });
  bus.fire(RefreshMeetingsEvent{});
  bus.fire(DashboardUpdatedEvent{});
  bus.fire(DashboardUpdatedEvent{});
  bus.fire(LiveRecordingEndAckEvent("s9"));
  // Events arrive in firing order, so once the last one (the ack) is in, the three before it have
  // been delivered too.
  ASSERT_TRUE(waitUntil([&] { return !acked.empty(); }));
  EXPECT_EQ(refresh, 1);
  EXPECT_EQ(dashboard, 2);
  EXPECT_EQ(acked, "s9");
}

// ---- window set-up and the main body ----

class FakeWindowManager : public WindowManagerPlugin {
 public:
  // Records show, hide, focus and each setSize, in call order; the other setters only store their
  // value for later checks.
  std::vector<std::string> calls;
  void show() override { calls.push_back("show"); }
  void hide() override { calls.push_back("hide"); }
  void focus() override { calls.push_back("focus"); }
  // Reports a window that is always visible, not minimised and focused.
  bool isVisible() const override { return true; }
  bool isMinimized() const override { return false; }
  bool isFocused() const override { return true; }
  void restore() override {}
  QSize size() const override { return size_; }
  void setSize(QSize s) override {
    size_ = s;
    calls.push_back("size " + std::to_string(s.width()) + "x" + std::to_string(s.height()));
  }
  void setMinimumSize(QSize s) override { minimum = s; }
  void setMaximumSize(QSize s) override { maximum = s; }
  void setResizable(bool r) override { resizable = r; }
  void setPosition(QPoint p) override { position = p; }
  void setPreventClose(bool) override {}
  void setCloseListener(std::function<void()>) override {}
  void setEventListener(std::function<void(WindowEvent)>) override {}
  QSize minimum, maximum;
  QPoint position;
  bool resizable = false;

 private:
  QSize size_;
};

class FakeDisplay : public DisplayPlugin {
 public:
  // Left empty, this means the display reports no visible area.
  std::optional<QRect> visible;
  QRect whole{0, 0, 1920, 1080};
  std::optional<QRect> primaryVisibleArea() const override { return visible; }
  QRect primaryArea() const override { return whole; }
};

using testing::FakeEngineContext;

TEST(DesktopWindowModeTest, SizesAndCentresTheWindowInTheVisibleArea) {
  const struct {
    QRect area;
    QRect expected;
  } cases[] = {
      {{0, 0, 1920, 1080}, {448, 160, 1024, 760}},
      {{1920, 40, 1280, 1000}, {1920 + 128, 40 + 120, 1024, 760}},
      // A display smaller than the minimum: the window fits the display.
      {{0, 0, 900, 600}, {0, 0, 900, 600}},
  };
  // The window is 1024x760, centred in the area. On 1920x1080: (1920-1024)/2 = 448 and
  // (1080-760)/2 = 160. In the second area the offsets are 128 and 120, added to its origin
  // (1920,40). An area smaller than that size gets the whole area.
  for (const auto& c : cases) EXPECT_EQ(DesktopWindowMode::shellGeometry(c.area), c.expected) << c.area.width();

  FakeWindowManager window;
  FakeDisplay display;  // no visible area reported: the whole display is used
  // applyShell falls back to the whole 1920x1080 display, so the position is the same (448,160) as
  // the first case.
  EXPECT_EQ(test::runTask(DesktopWindowMode::applyShell(window, display)), QSize(1024, 760));
  EXPECT_EQ(window.position, QPoint(448, 160));
  EXPECT_EQ(window.minimum, QSize(1000, 640));
  EXPECT_EQ(window.maximum, QSize(100000, 100000));
  EXPECT_TRUE(window.resizable);
}

class MainBodyTest : public TempConfigTest {
 protected:
  void TearDown() override {
    // The contexts in these tests are locals, so the engine must not keep a pointer to one after
    // the test ends.
    AppEngine::attach(nullptr);
    TempConfigTest::TearDown();
  }
};

TEST_F(MainBodyTest, MountsTheRootViewAndNudgesTheSizeOnceAfterTheFirstFrame) {
  FakeWindowManager window;
  FakeDisplay display;
  display.visible = QRect(0, 0, 1920, 1040);
  FakeEngineContext context;
  context.plugins[WindowManagerPlugin::kPluginName] = &window;
  context.plugins[DisplayPlugin::kPluginName] = &display;
  // The context is attached before runMainBody, which reads the window plugins from it.
  AppEngine::attach(&context);

  test::runTask(runMainBody(&context));

  auto* scope = qobject_cast<UIKitScope*>(context.root);
  ASSERT_NE(scope, nullptr);
  auto* app = qobject_cast<MyApp*>(scope->child());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->windowTitle(), "Norvo");
  EXPECT_NE(UIKitScope::maybeOf(app), nullptr);
  // Right after runMainBody returns, only the initial size has been set.
  EXPECT_EQ(window.calls, std::vector<std::string>{"size 1024x760"});  // the nudge waits for the first frame

  // After the first frame: show, focus, a 1 px cut in height, then the original size again.
  ASSERT_TRUE(waitUntil([&] { return window.calls.size() >= 5; }));
  drainEvents();
  EXPECT_EQ(window.calls,
            (std::vector<std::string>{"size 1024x760", "show", "focus", "size 1024x759", "size 1024x760"}));
}

TEST_F(MainBodyTest, AStartUpThatCannotReachAWindowEndsTheProcessWithOne) {
  // With no window plugins, runMainBody cannot reach a window and start-up fails.
  FakeEngineContext context;  // the host registered no window plugins
  AppEngine::attach(&context);
  ::testing::internal::CaptureStderr();
  auto task = runMainBody(&context);
  QEventLoop loop;
  // A 2 s guard ends the loop with 99, so a hang shows up as a wrong exit code instead of a stuck
  // test.
  QTimer::singleShot(2000, &loop, [&] { loop.exit(99); });
  const int code = loop.exec();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  // The loop ending with 1 means runMainBody's task has already finished.
  EXPECT_TRUE(task.isReady());
  EXPECT_NE(err.find("norvo: start-up failed: "), std::string::npos) << err;
  EXPECT_EQ(context.root, nullptr);
}

TEST(PanelEntryPoints, StartAViewThatAnnouncesItselfOnItsOwnChannel) {
  // Each entry point is paired with the channel on which it should announce itself.
  const std::pair<EngineEntryPoint, const char*> entries[] = {
      {&meetingDetectedPopupMain, "com.norvoai/meeting_popup"},
      {&trayPopoverMain, "norvo/tray_popover"},
      {&recordingPillMain, "norvo/recording_pill"},
  };
  for (const auto& [entry, channel] : entries) {
    // The link joins the engine's messenger end to the host end that the MethodChannel below
    // listens on.
    MessengerLink link;
    FakeEngineContext context;
    context.messengerEnd = link.engineEnd();
    std::vector<std::string> heard;
    MethodChannel host(link.hostEnd(), channel);
    host.setMethodCallHandler([&](const MethodCall& call, MethodReply reply) {
      heard.push_back(call.method);
      reply.success();
    });
    // The entry point returns 0 at once. Its "ready" message arrives only once drainEvents has run
    // the loop.
    EXPECT_EQ(entry(&context), 0) << channel;
    EXPECT_NE(context.root, nullptr) << channel;
    drainEvents();
    // "ready" first and once; the popup follows it with its measured height.
    ASSERT_FALSE(heard.empty()) << channel;
    EXPECT_EQ(heard.front(), "ready") << channel;
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "ready"), 1) << channel;
  }
  // Without a context, the entry point returns 1.
  EXPECT_EQ(trayPopoverMain(nullptr), 1);
}

TEST(AppAnalyticsTest, AcceptsEverythingAndNeverFails) {
  // The values mix a string, an integer, an empty monostate and a bool.
  EXPECT_NO_THROW(test::runTask(AppAnalytics::logEvent({{"endpoint", std::string("/x")},
                                                         {"status_code", int64_t{500}},
                                                         {"absent", std::monostate{}},
                                                         {"flag", true}})));
  EXPECT_NO_THROW(test::runTask(AppAnalytics::logScreenView()));
  EXPECT_NO_THROW(test::runTask(AppAnalytics::setUserProperty()));
}

// The services that answer the host on the main engine's messenger let go of
// their channels when the composition root ends them, while the messenger
// still exists; nothing is left for a static destructor to do after the
// engine is gone.
TEST(ModuleLifetime, EndingAServiceUnregistersItsChannelWhileTheMessengerExists) {
  // make creates the service's singleton, which registers its channel; end ends that singleton.
  struct Case {
    const char* channel;
    const char* method;
    std::function<void()> make;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"norvo/tray_native", "popoverOpened", [] { TrayNativeMacosBridge::instance(); },
       [] { TrayNativeMacosBridge::endInstance(); }},
      {"norvo/recording_pill_native", "visibility", [] { RecordingPillNativeBridge::instance(); },
       [] { RecordingPillNativeBridge::endInstance(); }},
      {"com.norvoai/call_state", "muteChanged", [] { ChannelMuteController::instance(); },
       [] { ChannelMuteController::endInstance(); }},
  };
  for (const auto& c : cases) {
    MessengerLink link;
    testing::FakeEngineContext context;
    context.messengerEnd = link.engineEnd();
    AppEngine::attach(&context);
    c.make();
    MethodChannel host(link.hostEnd(), c.channel);
    // While the service is alive, its handler answers the call with success.
    EXPECT_EQ(test::runTask(host.invokeMethod(c.method, EncodableMap{{"visible", false}})).kind,
              MethodResult::Kind::success)
        << c.channel;
    c.end();
    // After end, nothing answers on the channel, yet the messenger is still alive.
    EXPECT_EQ(test::runTask(host.invokeMethod(c.method, EncodableMap{{"visible", false}})).kind,
              MethodResult::Kind::notImplemented)
        << c.channel;
    // Detached before link and context are destroyed at the end of this loop pass.
    AppEngine::attach(nullptr);
  }
}

}  // namespace
}  // namespace norvo
