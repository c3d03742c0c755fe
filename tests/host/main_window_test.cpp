#include "main_window.h"

#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLibrary>
#include <optional>

#include "audio/audio_recorder_host.h"
#include "audio/pulse_audio_backend.h"
#include "host_events.h"
#include "platform_task_queue.h"
#include "plugins/deep_link_service.h"
#include "plugins/window_manager_service.h"

namespace norvo {
namespace {

struct DpiCase {
  double dpi;
  QRect expected;
};

TEST(ScaleToDpiTest, ScalesOriginAndSizeTruncatingTowardZero) {
  const DpiCase cases[] = {
      {96, QRect(10, 10, 1280, 720)},
      {144, QRect(15, 15, 1920, 1080)},
      {120, QRect(12, 12, 1600, 900)},
      {100, QRect(10, 10, 1333, 750)},  // 10.41, 1333.33
  };
  for (const auto& c : cases)
    EXPECT_EQ(ScaleToDpi(QPoint(10, 10), QSize(1280, 720), c.dpi), c.expected) << "dpi " << c.dpi;
  EXPECT_EQ(ScaleToDpi(QPoint(-10, -10), QSize(0, 0), 120), QRect(-12, -12, 0, 0));
}

class FakePowerEvents : public PowerEvents {
 public:
  void Start(std::function<void()> suspend, std::function<void()> resume) override {
    onSuspend = std::move(suspend);
    onResume = std::move(resume);
  }
  std::function<void()> onSuspend, onResume;
};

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

TEST(MainWindowCreateTest, FailsWhenTheEngineCannotRun) {
  struct Case {
    EngineProject project;
    const char* error;
  };
  EngineProject missing = TestProject();
  missing.appLibraryPath = QStringLiteral("/nonexistent/data/app.so");
  const Case cases[] = {
      {missing, "app module not found: /nonexistent/data/app.so"},
      {TestProject("failing_main"), "failed with 7"},
      {TestProject("no_such_entry"), "entry point no_such_entry not found"},
  };
  for (const auto& c : cases) {
    MainWindow window(c.project, std::make_unique<FakePowerEvents>());
    EXPECT_FALSE(window.CreateAt(QStringLiteral("norvo"), QPoint(10, 10), QSize(1280, 720)));
    EXPECT_TRUE(window.LastError().contains(QLatin1String(c.error))) << qPrintable(window.LastError());
    EXPECT_EQ(window.MainEngine(), nullptr);
  }
}

TEST_F(MainWindowTest, PreventCloseRefusesTheCloseAndCallsTheListener) {
  int closes = 0;
  window_->WindowManager()->setPreventClose(true);
  window_->WindowManager()->setCloseListener([&] { ++closes; });
  window_->show();
  EXPECT_FALSE(window_->close());
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(window_->IsCreated());
  EXPECT_NE(window_->MainEngine(), nullptr);

  window_->WindowManager()->setPreventClose(false);
  EXPECT_TRUE(window_->close());
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(window_->IsCreated());
  EXPECT_EQ(window_->MainEngine(), nullptr);  // engine and view released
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
    window_->showNormal();
    c.prepare(window_.get());
    window_->HandleHandOff("viroreve://open");
    EXPECT_TRUE(window_->isVisible()) << c.name;
    EXPECT_FALSE(window_->isMinimized()) << c.name;
    EXPECT_EQ(window_->isMaximized(), c.maximised) << c.name;
  }
  window_->HandleHandOff("");  // a launch without a link only brings the window back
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
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(links.initialLink().has_value());
}

TEST_F(MainWindowTest, PowerEventsReachTheSinkHooks) {
  power_->onSuspend();  // empty hooks drop the event
  int suspends = 0, resumes = 0;
  window_->PowerSink().onSystemSuspend = [&] { ++suspends; };
  window_->PowerSink().onSystemResume = [&] { ++resumes; };
  power_->onSuspend();
  power_->onResume();
  power_->onResume();
  EXPECT_EQ(suspends, 1);
  EXPECT_EQ(resumes, 2);
}

// Calls a method on the app's end of the window's engine and waits for the
// answer.
MethodResult CallAsApp(BinaryMessenger* app, const std::string& channel, const std::string& method,
                       EncodableValue args = {}) {
  MethodChannel ch(app, channel);
  std::optional<MethodResult> result;
  ch.invokeMethod(method, args, [&](const MethodResult& r) { result = r; });
  QElapsedTimer timer;
  timer.start();
  while (!result && timer.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return result.value_or(MethodResult{});
}

TEST_F(MainWindowTest, AnswersAudioRecordingAndStopsItWhenTheEngineGoes) {
  QLibrary module(QStringLiteral(HOST_TEST_APP_PATH));
  auto appMessenger = reinterpret_cast<BinaryMessenger* (*)()>(module.resolve("fake_app_messenger"));
  ASSERT_NE(appMessenger, nullptr);
  BinaryMessenger* app = appMessenger();
  ASSERT_NE(app, nullptr);
  auto* host = audio::AudioRecorderHost::Instance();
  ASSERT_NE(host, nullptr);

  const MethodResult state = CallAsApp(app, audio::kAudioRecordingChannel, "getServiceState");
  ASSERT_EQ(state.kind, MethodResult::Kind::success);
  EXPECT_EQ(state.value, EncodableValue(EncodableMap{{"isRunning", false}, {"isPaused", false}, {"sessionId", nullptr}}));

  if (!audio::PulseAudioBackend::ServerReachable()) GTEST_SKIP() << "no PulseAudio server (see scripts/pulse-test-env)";
  const MethodResult started = CallAsApp(app, audio::kAudioRecordingChannel, "startRecording",
                                         EncodableMap{{"sessionId", "0123456789abcdef01234567"}});
  ASSERT_EQ(started.value.stringField("message").value_or(""), "started");
  ASSERT_TRUE(host->recording());
  // The capture threads are posting events for the engine.
  MethodChannel events(app, audio::kAudioRecordingChannel);
  int frames = 0;
  events.setMethodCallHandler([&](const MethodCall& call, MethodReply reply) {
    if (call.method == "onAudioData") ++frames;
    reply.success();
  });
  QElapsedTimer timer;
  timer.start();
  while (frames < 2 && timer.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  ASSERT_GE(frames, 2);
  events.setMethodCallHandler({});

  window_->close();
  ASSERT_EQ(window_->MainEngine(), nullptr);
  EXPECT_FALSE(host->recording());
  // Whatever was still queued for the gone engine finds nobody to send to.
  QCoreApplication::sendPostedEvents();
  DrainPlatformTasks();
  host->OnSystemSuspend();
  EXPECT_FALSE(host->paused());
}

TEST_F(MainWindowTest, DrainsTheHostQueueOnItsEventAndKeepsTheEvent) {
  PlatformTaskQueue queue(window_.get());
  SetHostTaskQueue(&queue);
  int ran = 0;
  PostPlatformTask([&] { ++ran; });
  QCoreApplication::sendPostedEvents(window_.get(), kPlatformTaskEvent);
  EXPECT_EQ(ran, 1);

  QEvent wake(static_cast<QEvent::Type>(kPlatformTaskEvent));
  wake.ignore();
  EXPECT_TRUE(QCoreApplication::sendEvent(window_.get(), &wake));
  QEvent dispatch(static_cast<QEvent::Type>(kCallStateDispatchEvent));
  EXPECT_TRUE(QCoreApplication::sendEvent(window_.get(), &dispatch));
  SetHostTaskQueue(nullptr);
}

}  // namespace
}  // namespace norvo
