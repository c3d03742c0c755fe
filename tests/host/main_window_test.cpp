/*
 * Exercises MainWindow as the host builds it: a hidden main window whose engine runs the test app
 * module, plus three hidden panels that each run their own engine from the same module. The
 * fixture hands the window a FakePowerEvents and keeps a raw pointer to it, so tests can fire
 * suspend and resume by hand. Other tests drive the window through show, minimise, maximise, close
 * and hand-off, and check what reaches the window manager, deep-link and power hooks. The audio
 * and task-queue tests check that work queued for an engine is handled or dropped once that engine
 * is gone.
 */
#include "main_window.h"

#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QTest>

#include "audio/audio_recorder_host.h"
#include "audio/pulse_audio_backend.h"
#include "host/panel_test_support.h"
#include "host_events.h"
#include "panels/meeting_detected_popup_window.h"
#include "panels/recording_pill_window.h"
#include "panels/tray_popover_window.h"
#include "platform_task_queue.h"
#include "plugins/deep_link_service.h"
#include "plugins/window_manager_service.h"

namespace norvo {
namespace {

// One row of the ScaleToDpi table: the DPI and the rectangle expected for origin (10, 10) and size
// 1280x720.
struct DpiCase {
  double dpi;
  QRect expected;
};

TEST(ScaleToDpiTest, ScalesOriginAndSizeTruncatingTowardZero) {
  // The factor is dpi / 96: 144 gives 1.5 (10 to 15, 1280 to 1920), 120 gives 1.25, and 100 gives
  // 10.41 and 1333.33, cut to 10 and 1333.
  const DpiCase cases[] = {
      {96, QRect(10, 10, 1280, 720)},
      {144, QRect(15, 15, 1920, 1080)},
      {120, QRect(12, 12, 1600, 900)},
      {100, QRect(10, 10, 1333, 750)},  // 10.41, 1333.33
  };
  for (const auto& c : cases)
    EXPECT_EQ(ScaleToDpi(QPoint(10, 10), QSize(1280, 720), c.dpi), c.expected) << "dpi " << c.dpi;
  // -10 * 1.25 = -12.5 becomes -12, not the -13 that rounding down would give; a zero size stays
  // zero.
  EXPECT_EQ(ScaleToDpi(QPoint(-10, -10), QSize(0, 0), 120), QRect(-12, -12, 0, 0));
}

// Keeps the two callbacks it is started with so tests can call them; the power test calls
// onSuspend straight away, so it relies on Start having run by the time the fixture's window is
// created.
class FakePowerEvents : public PowerEvents {
 public:
  void Start(std::function<void()> suspend, std::function<void()> resume) override {
    onSuspend = std::move(suspend);
    onResume = std::move(resume);
  }
  std::function<void()> onSuspend, onResume;
};

// With an empty entry the host picks its default entry, which the first fixture test shows to be
// the one that sets the root named fake-root.
EngineProject TestProject(std::string entry = {}) {
  EngineProject project;
  project.appLibraryPath = QStringLiteral(HOST_TEST_APP_PATH);
  project.entryPoint = std::move(entry);
  return project;
}

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto power = std::make_unique<FakePowerEvents>();
    // The raw pointer is taken before ownership moves into the window and stays valid as long as
    // window_ does.
    power_ = power.get();
    window_ = std::make_unique<MainWindow>(TestProject(), std::move(power));
    ASSERT_TRUE(window_->CreateAt(QStringLiteral("norvo"), QPoint(10, 10), QSize(1280, 720)))
        << qPrintable(window_->LastError());
  }

  FakePowerEvents* power_ = nullptr;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowTest, CreatesHiddenWindowHostingTheEngineView) {
  EXPECT_FALSE(window_->isVisible());
  EXPECT_EQ(window_->windowTitle(), QStringLiteral("norvo"));
  EXPECT_EQ(window_->geometry(), QRect(10, 10, 1280, 720));
  ASSERT_NE(window_->MainEngine(), nullptr);
  EngineView* view = window_->MainEngine()->view();
  ASSERT_EQ(window_->ChildContent(), view);
  EXPECT_EQ(view->parentWidget(), window_.get());
  EXPECT_EQ(view->geometry(), window_->rect());
  // The module's entry ran with the plugins already registered.
  ASSERT_NE(view->root(), nullptr);
  EXPECT_EQ(view->root()->objectName(), QStringLiteral("fake-root"));

  window_->resize(800, 600);
  window_->show();  // a hidden window gets its resize when shown
  EXPECT_EQ(view->geometry(), QRect(0, 0, 800, 600));
}

// Each row gives a panel getter, its expected title, size at the origin, the entry its engine
// runs, and whether it may take focus.
TEST_F(MainWindowTest, CreatesTheThreeHiddenPanelsEachWithItsOwnEngine) {
  struct Case {
    PanelWindow* panel;
    const char* title;
    QSize size;
    const char* entry;
    bool activates;
  };
  const Case cases[] = {
      {window_->MeetingPopup(), "Norvo Meeting", QSize(380, 220), "meetingDetectedPopupMain", false},
      {window_->TrayPopover(), "Norvo Tray", QSize(320, 480), "trayPopoverMain", true},
      {window_->RecordingPill(), "Norvo Pill", QSize(56, 214), "recordingPillMain", false},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.panel, nullptr) << c.title;
    EXPECT_TRUE(c.panel->IsCreated()) << c.title;
    EXPECT_FALSE(c.panel->isVisible()) << c.title;
    EXPECT_EQ(c.panel->windowTitle(), QString::fromLatin1(c.title));
    EXPECT_EQ(c.panel->geometry(), QRect(QPoint(0, 0), c.size)) << c.title;
    const Qt::WindowFlags flags = c.panel->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::Tool) && flags.testFlag(Qt::FramelessWindowHint) &&
                flags.testFlag(Qt::WindowStaysOnTopHint))
        << c.title;
    // Only the tray popover may take focus; the other two panels refuse it.
    EXPECT_EQ(flags.testFlag(Qt::WindowDoesNotAcceptFocus), !c.activates) << c.title;
    ASSERT_NE(c.panel->PanelEngine(), nullptr) << c.title;
    // Each panel talks over its own messenger, not the main engine's.
    EXPECT_NE(c.panel->Messenger(), window_->MainEngine()->messenger()) << c.title;
    ASSERT_NE(c.panel->PanelEngine()->view()->root(), nullptr) << c.title;
    EXPECT_EQ(c.panel->PanelEngine()->view()->root()->objectName(), QString::fromLatin1(c.entry));
  }
  EXPECT_TRUE(window_->RecordingPill()->property("NORVO_PILL_WINDOW").toBool());

  // Closing the main window takes the panels down before its engine.
  window_->show();
  // After the close, the panel getters return nullptr.
  EXPECT_TRUE(window_->close());
  EXPECT_EQ(window_->RecordingPill(), nullptr);
  EXPECT_EQ(window_->MeetingPopup(), nullptr);
}

TEST_F(MainWindowTest, MinimisingAndActivatingMakeTheRequestedPillShowOrHide) {
  testing::UseTestSettings();
  // Acts as the app's main engine on the pill's channel, so the test can ask for the pill the way
  // the app does.
  testing::ChannelEnd app(testing::EngineEnd("norvo_app_main"), kRecordingPillNativeChannel);
  RecordingPillWindow* pill = window_->RecordingPill();
  window_->show();
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  // The app asks for the pill while the main window is active.
  app.Call("show");
  EXPECT_FALSE(pill->IsVisible());  // kept out of the way of the main window

  window_->showMinimized();
  // Minimising the main window shows the pill that was asked for; restoring and activating hides
  // it again.
  EXPECT_TRUE(pill->IsVisible());
  window_->showNormal();
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  EXPECT_FALSE(pill->IsVisible());
}

TEST(MainWindowCreateTest, FailsWhenTheEngineCannotRun) {
  struct Case {
    EngineProject project;
    const char* error;
  };
  EngineProject missing = TestProject();
  missing.appLibraryPath = QStringLiteral("/nonexistent/data/app.so");
  // Three ways to fail: a missing module, an entry that returns nonzero, and an entry the module
  // lacks; each must name its cause in LastError.
  const Case cases[] = {
      {missing, "app module not found: /nonexistent/data/app.so"},
      {TestProject("failing_main"), "failed with 7"},
      {TestProject("no_such_entry"), "entry point no_such_entry not found"},
  };
  for (const auto& c : cases) {
    MainWindow window(c.project, std::make_unique<FakePowerEvents>());
    EXPECT_FALSE(window.CreateAt(QStringLiteral("norvo"), QPoint(10, 10), QSize(1280, 720)));
    EXPECT_TRUE(window.LastError().contains(QLatin1String(c.error))) << qPrintable(window.LastError());
    // A failed create keeps no engine.
    EXPECT_EQ(window.MainEngine(), nullptr);
  }
}

TEST_F(MainWindowTest, PreventCloseRefusesTheCloseAndCallsTheListener) {
  int closes = 0;
  window_->WindowManager()->setPreventClose(true);
  window_->WindowManager()->setCloseListener([&] { ++closes; });
  window_->show();
  EXPECT_FALSE(window_->close());
  // The listener is called once for each refused close, and the window and engine stay.
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(window_->IsCreated());
  EXPECT_NE(window_->MainEngine(), nullptr);

  window_->WindowManager()->setPreventClose(false);
  EXPECT_TRUE(window_->close());
  // An allowed close does not call the listener.
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(window_->IsCreated());
  EXPECT_EQ(window_->MainEngine(), nullptr);  // engine and view released
}

TEST_F(MainWindowTest, FocusBlurMinimiseAndRestoreReachTheEventListener) {
  std::vector<WindowEvent> events;
  window_->WindowManager()->setEventListener([&](WindowEvent e) { events.push_back(e); });
  window_->show();
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  // The first activation yields a single focus event.
  EXPECT_EQ(events, std::vector<WindowEvent>{WindowEvent::focus});

  struct Case {
    const char* name;
    void (*act)(QWidget*);
    std::vector<WindowEvent> expected;
  };
  // A state change is reported only on entering or leaving minimised: a second minimise reports
  // nothing, and leaving minimised for maximised counts as a restore.
  const Case cases[] = {
      {"minimised", [](QWidget* w) { w->showMinimized(); }, {WindowEvent::minimize}},
      {"minimised again", [](QWidget* w) { w->showMinimized(); }, {}},
      {"restored", [](QWidget* w) { w->showNormal(); }, {WindowEvent::restore}},
      // Maximising is no way into or out of minimised.
      {"maximised", [](QWidget* w) { w->showMaximized(); }, {}},
      {"minimised from maximised", [](QWidget* w) { w->showMinimized(); }, {WindowEvent::minimize}},
      {"back to maximised", [](QWidget* w) { w->showMaximized(); }, {WindowEvent::restore}},
  };
  for (const auto& c : cases) {
    events.clear();
    c.act(window_.get());
    // Delivers the queued state change before the events are checked.
    QCoreApplication::processEvents();
    // Activation follows the window manager's own timing; only the state
    // changes are counted here.
    std::erase_if(events, [](WindowEvent e) { return e == WindowEvent::focus || e == WindowEvent::blur; });
    EXPECT_EQ(events, c.expected) << c.name;
  }

  // Another window taking the focus blurs the main window.
  window_->showNormal();
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  events.clear();
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  EXPECT_EQ(events, std::vector<WindowEvent>{WindowEvent::blur});

  // An empty listener stops delivery: the later activation adds nothing to events, which still
  // hold only the blur.
  window_->WindowManager()->setEventListener({});
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  EXPECT_EQ(events, std::vector<WindowEvent>{WindowEvent::blur});
}

TEST_F(MainWindowTest, HandOffBringsTheWindowBackAndDeliversTheLink) {
  struct Case {
    const char* name;
    void (*prepare)(QWidget*);
    bool maximised;
  };
  const Case cases[] = {
      {"hidden", [](QWidget* w) { w->hide(); }, false},
      {"minimised", [](QWidget* w) { w->showMinimized(); }, false},
      {"maximised", [](QWidget* w) { w->showMaximized(); }, true},
      {"minimised from maximised", [](QWidget* w) { w->showMaximized(); w->showMinimized(); }, true},
  };
  std::vector<std::string> links;
  window_->DeepLinks()->setLinkListener([&](const std::string& link) { links.push_back(link); });
  for (const auto& c : cases) {
    // Each case starts from a normal window, so every prepare step begins from the same state.
    window_->showNormal();
    c.prepare(window_.get());
    window_->HandleHandOff("viroreve://open");
    EXPECT_TRUE(window_->isVisible()) << c.name;
    EXPECT_FALSE(window_->isMinimized()) << c.name;
    // The hand-off brings the window back out of hidden or minimised and keeps it maximised if it
    // was maximised before minimising.
    EXPECT_EQ(window_->isMaximized(), c.maximised) << c.name;
  }
  window_->HandleHandOff("");  // a launch without a link only brings the window back
  // Exactly one link per case arrived, and none for the empty hand-off.
  EXPECT_EQ(links, std::vector<std::string>(std::size(cases), "viroreve://open"));
}

TEST(DeepLinkServiceTest, LinksBeforeTheAppListensAreKeptInOrder) {
  DeepLinkService links;
  links.Deliver("a");
  links.Deliver("");
  links.Deliver("b");
  std::vector<std::string> got;
  links.setLinkListener([&](const std::string& link) { got.push_back(link); });
  links.Deliver("c");
  // Links delivered before the listener is set are held and passed on in order when it is set; the
  // empty one is dropped.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  // A service built without arguments has no initial link.
  EXPECT_FALSE(links.initialLink().has_value());
}

TEST(DeepLinkServiceTest, OnlyLinksWithoutControlCharactersReachTheApp) {
  // Launched with the link as its first argument, or handed it later: the
  // same rule. A raw line break would let a link forge lines of the log.
  const struct {
    std::string link;
    bool reaches;
  } cases[] = {
      {"viroreve://x/meetings/42?a=1&b=%0A", true},
      {"viroreve://x/meetings/42\n[DeepLink] forged", false},
      {"viroreve://x/\r", false},
      {std::string("viroreve://x/\0y", 15), false},
      {"viroreve://x/\x7f", false},
      {"viroreve://x/\t", false},
      {"viroreve://x/caf\xc3\xa9", true},
      {"", false},
  };
  for (const auto& c : cases) {
    // The pointer difference gives the case's index for failure messages.
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    // The link is the first launch argument; the second is not used.
    DeepLinkService launched({c.link, "ignored"});
    EXPECT_EQ(launched.initialLink(), c.reaches ? std::optional(c.link) : std::nullopt);
    DeepLinkService later;
    std::vector<std::string> got;
    later.setLinkListener([&](const std::string& link) { got.push_back(link); });
    later.Deliver(c.link);
    // The same rule applies to a link delivered after launch as to the launch argument.
    EXPECT_EQ(got.size(), c.reaches ? 1u : 0u);
  }
}

TEST_F(MainWindowTest, PowerEventsReachTheSinkHooks) {
  power_->onSuspend();  // empty hooks drop the event
  int suspends = 0, resumes = 0;
  // Each hook counts its own event: one suspend and two resumes reach them after they are set.
  window_->PowerSink().onSystemSuspend = [&] { ++suspends; };
  window_->PowerSink().onSystemResume = [&] { ++resumes; };
  power_->onSuspend();
  power_->onResume();
  power_->onResume();
  EXPECT_EQ(suspends, 1);
  EXPECT_EQ(resumes, 2);
}

TEST_F(MainWindowTest, AnswersAudioRecordingAndStopsItWhenTheEngineGoes) {
  // The host's single recorder; it must already exist once the main window is created.
  auto* host = audio::AudioRecorderHost::Instance();
  ASSERT_NE(host, nullptr);
  {
    testing::ChannelEnd app(testing::EngineEnd("norvo_app_main"), audio::kAudioRecordingChannel);
    // Before any recording, the state reads as not running, not paused, with a null session id.
    EXPECT_EQ(app.Call("getServiceState").value,
              EncodableValue(EncodableMap{{"isRunning", false}, {"isPaused", false}, {"sessionId", nullptr}}));

    // Anything after this needs a running PulseAudio server, so the test stops here without one.
    if (!audio::PulseAudioBackend::ServerReachable()) GTEST_SKIP() << "no PulseAudio server (see scripts/pulse-test-env)";
    const MethodResult started = app.Call("startRecording", EncodableMap{{"sessionId", "0123456789abcdef01234567"}});
    ASSERT_EQ(started.value.stringField("message").value_or(""), "started");
    ASSERT_TRUE(host->recording());
    // The capture threads are posting events for the engine.
    ASSERT_TRUE(testing::waitUntil([&] { return app.Count("onAudioData") >= 2; }, 10000));
  }

  // Closing the window destroys the main engine, which must also stop the recording.
  window_->close();
  ASSERT_EQ(window_->MainEngine(), nullptr);
  EXPECT_FALSE(host->recording());
  // Whatever was still queued for the gone engine finds nobody to send to.
  QCoreApplication::sendPostedEvents();
  DrainPlatformTasks();
  // A suspend after the recording has stopped must not leave the host paused.
  host->OnSystemSuspend();
  EXPECT_FALSE(host->paused());
}

TEST_F(MainWindowTest, DrainsTheHostQueueOnItsEventAndKeepsTheEvent) {
  // The queue is bound to the window and installed as the host's queue, so posted tasks are run
  // when the window receives its platform-task event.
  PlatformTaskQueue queue(window_.get());
  SetHostTaskQueue(&queue);
  int ran = 0;
  PostPlatformTask([&] { ++ran; });
  // Delivers only the platform-task events posted to the window, which runs the queued task once.
  QCoreApplication::sendPostedEvents(window_.get(), kPlatformTaskEvent);
  EXPECT_EQ(ran, 1);

  QEvent wake(static_cast<QEvent::Type>(kPlatformTaskEvent));
  // The event starts out ignored, so sendEvent returning true shows the window accepted it itself.
  wake.ignore();
  EXPECT_TRUE(QCoreApplication::sendEvent(window_.get(), &wake));
  QEvent dispatch(static_cast<QEvent::Type>(kCallStateDispatchEvent));
  EXPECT_TRUE(QCoreApplication::sendEvent(window_.get(), &dispatch));
  // The queue is a local destroyed at the end of the test, so the global pointer is cleared before
  // that.
  SetHostTaskQueue(nullptr);
}

}  // namespace
}  // namespace norvo
