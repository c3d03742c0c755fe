// The tray service against the real messenger and channels, with the host's
// two channel ends played by the test, a fake clock and in-memory plugins.

#include <gtest/gtest.h>

#include <QDateTime>

#include "common/test_support.h"
#include "core/desktop/desktop_tray_service.h"
#include "core/events.h"
#include "core/live_activity/recording_coordinator.h"
#include "core/notifications/local_notification_handler.h"
#include "core/notifications/notification_backend.h"
#include "core/recording/meeting_detection_service.h"
#include "core/recording/ports.h"
#include "network_core/meetings_repository.h"
#include "support/completer.h"
#include "toolkit/method_channel.h"

namespace norvo {
namespace {

using testing::drainEvents;
using testing::runTask;
using testing::waitUntil;

using Log = std::vector<std::string>;

// One call the engine made to a fake host channel: the method name and its arguments exactly as
// they arrived, so a test can inspect both later.
struct HostCall {
  std::string method;
  EncodableValue args;
};

// The host's end of one channel: records every call and answers success.
struct FakeHostChannel {
  // Registers on the host end of the link, so every method the engine invokes on this channel name
  // lands here. Each call is stored in order, and its method name is also appended to the shared
  // log when one is given. The alerts channel passes nullptr, so alerts are read only through
  // calls. "mainWindowEffectivelyVisible" is answered with visibleAnswer. Every other method gets
  // an empty success, or notImplemented once implemented is false.
  FakeHostChannel(BinaryMessenger* messenger, const char* name, Log* log) : channel(messenger, name) {
    // The handler captures this, so the fake must stay at its address for as long as the channel
    // can deliver calls.
    channel.setMethodCallHandler([this, log](const MethodCall& call, MethodReply reply) {
      calls.push_back({call.method, call.arguments});
      if (log) log->push_back(call.method);
      if (call.method == "mainWindowEffectivelyVisible")
        reply.success(visibleAnswer);
      else if (implemented)
        reply.success();
      else
        reply.notImplemented();
    });
  }
  // Filters the recorded calls by method name, keeping their arrival order; returns copies, so
  // later calls do not change the result.
  std::vector<HostCall> of(const std::string& method) const {
    std::vector<HostCall> out;
    for (const auto& c : calls)
      if (c.method == method) out.push_back(c);
    return out;
  }
  // Number of calls of one method since the last clearHost, which is how the tables below count
  // pushed maps and shows.
  int count(const std::string& method) const { return int(of(method).size()); }
  // Arguments of the latest call of `method` as a map. An empty map stands for "never called", so
  // a lookup into it finds nothing rather than reading a stale call.
  EncodableMap last(const std::string& method) const {
    auto all = of(method);
    return all.empty() ? EncodableMap{} : all.back().args.get<EncodableMap>();
  }
  // A call from the host to the engine with no reply handler; the tests drain events after each
  // send before checking its effect.
  void send(const std::string& method, EncodableValue args) { channel.invokeMethod(method, args, nullptr); }

  MethodChannel channel;
  // Every call since construction or the last clear, oldest first.
  std::vector<HostCall> calls;
  // What the engine gets back when it asks whether the main window is visible. A null value makes
  // isMainWindowEffectivelyVisible report false.
  EncodableValue visibleAnswer{true};
  // When false, every method except the visibility query is answered notImplemented, to model a
  // host that lacks the method.
  bool implemented = true;
};

// A main window that always reports visible, not minimised and focused. show, hide and focus go to
// the log. The close and event listeners the service installs are kept, so a test can fire window
// events by calling them, and can check after a quit that they were cleared.
struct FakeWindow final : WindowManagerPlugin {
  explicit FakeWindow(Log* log) : log(log) {}
  void show() override { log->push_back("window.show"); }
  void hide() override { log->push_back("window.hide"); }
  void focus() override { log->push_back("window.focus"); }
  bool isVisible() const override { return true; }
  bool isMinimized() const override { return false; }
  bool isFocused() const override { return true; }
  void restore() override {}
  QSize size() const override { return {}; }
  void setSize(QSize) override {}
  void setMinimumSize(QSize) override {}
  void setMaximumSize(QSize) override {}
  void setResizable(bool) override {}
  void setPosition(QPoint) override {}
  void setPreventClose(bool p) override { preventClose = p; }
  void setCloseListener(std::function<void()> l) override { closeListener = std::move(l); }
  void setEventListener(std::function<void(WindowEvent)> l) override { eventListener = std::move(l); }
  Log* log;
  bool preventClose = false;
  std::function<void()> closeListener;
  std::function<void(WindowEvent)> eventListener;
};

// A desktop without a notification server: toasts are off, but the
// handler's responses still reach its callbacks.
struct NoNotificationServer final : NotificationBackend {
  // Initialisation reports failure, so toasts stay off, while responses handed straight to the
  // handler still reach its callbacks.
  QCoro::Task<bool> initialize(NotificationSettings) override { co_return false; }
  QCoro::Task<> show(int32_t, std::string, std::string) override { co_return; }
  QCoro::Task<> cancel(int32_t) override { co_return; }
  void setActionListener(ActionListener) override {}
};

// Records every URL the service opens and reports each one as launched.
struct FakeLauncher final : UrlLauncherPlugin {
  bool launchUrl(const std::string& url) override {
    launched.push_back(url);
    return true;
  }
  std::vector<std::string> launched;
};

// Answers each fetch when the test says so, counting the fetches.
struct HeldMeetings final : MeetingsRepository {
  // Counts every upcoming fetch and keeps its limit and page. While hold is set, the fetch waits
  // on the current gate before answering. fail is checked only after that wait, so a held fetch
  // can still fail once released. Otherwise it answers with whatever upcoming holds at that
  // moment, not at call time.
  QCoro::Task<Meetings> fetchUpcomingMeetings(int limit, int page) override {
    ++upcomingFetches;
    lastLimit = limit;
    lastPage = page;
    if (hold) co_await gate->future();
    if (fail) throw std::runtime_error("offline");
    co_return Meetings{upcoming};
  }
  // Ongoing fetches are counted but never held or failed.
  QCoro::Task<std::vector<CalendarMeetingDo>> fetchOngoingMeetings() override {
    ++ongoingFetches;
    co_return ongoing;
  }
  // The gate is swapped for a fresh one before the old one completes. Fetches already waiting
  // resume, while one started later with hold still set waits for the next release instead of
  // passing an already completed gate.
  void release() {
    auto g = gate;
    gate = std::make_shared<Completer<bool>>();
    g->complete(true);
  }
  std::vector<CalendarMeetingDo> ongoing, upcoming;
  int upcomingFetches = 0, ongoingFetches = 0, lastLimit = 0, lastPage = 0;
  // Both flags are read inside each fetch, so flipping them affects fetches started afterwards.
  bool hold = false, fail = false;
  std::shared_ptr<Completer<bool>> gate = std::make_shared<Completer<bool>>();
};

// Logs each command the recording coordinator forwards (pause, resume, stop, discard) and
// completes at once; it never reports progress back, so recording state changes only through the
// coordinator calls in the tests.
struct FakeRecordingListener final : RecordingCoordinatorListener {
  explicit FakeRecordingListener(Log* log) : log(log) {}
  QCoro::Task<> pauseRecording() override {
    log->push_back("recording.pause");
    co_return;
  }
  QCoro::Task<> resumeRecording() override {
    log->push_back("recording.resume");
    co_return;
  }
  QCoro::Task<> stopRecording(bool, std::optional<std::string>) override {
    log->push_back("recording.stop");
    co_return;
  }
  QCoro::Task<> discardRecording() override {
    log->push_back("recording.discard");
    co_return;
  }
  Log* log;
};

// Milliseconds since the epoch as an ISO 8601 UTC string with milliseconds, the form the calendar
// records carry.
std::string iso(int64_t ms) {
  return QDateTime::fromMSecsSinceEpoch(ms).toOffsetFromUtc(0).toString(Qt::ISODateWithMs).toStdString();
}

// A calendar record starting at startMs. A nullopt endMs leaves the end unset, and groupMeetings
// leaves such a record out. The title defaults to "Sync" but can be passed as nullopt or any other
// string.
CalendarMeetingDo record(const std::string& id, int64_t startMs, std::optional<int64_t> endMs,
                         std::optional<std::string> link = std::nullopt, std::optional<std::string> title = "Sync") {
  CalendarMeetingDo r;
  r.id = id;
  r.title = std::move(title);
  r.startTime = iso(startMs);
  if (endMs) r.endTime = iso(*endMs);
  r.meetingLink = std::move(link);
  return r;
}

// The ids of tray meetings in their order, for comparing groups against expected lists.
std::vector<std::string> ids(const std::vector<TrayMeeting>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.id);
  return out;
}

// Local noon of a fixed day, so "today" has room either side.
int64_t localNoon() { return QDateTime(QDate(2026, 3, 10), QTime(12, 0)).toMSecsSinceEpoch(); }

// Wires one DesktopTrayService to real bridges over a messenger link, fake host channels, a
// FakeClock and in-memory fakes. Every hook the service calls (quit preparation, exit, web paths,
// detection focus) writes to `log`, so a test can read what happened and in what order. Members
// are built before the constructor body runs, so the service sees fully constructed dependencies.
class TrayServiceTest : public ::testing::Test {
 protected:
  TrayServiceTest() {
    // The coordinator forwards pause, resume, stop and discard to this listener; the destructor
    // unhooks it before the listener is destroyed.
    coordinator.listener = &recordingListener;
    meetings = std::make_shared<HeldMeetings>();
    // Meeting detection shares the engine end, the event bus, the coordinator and the clock with
    // the tray service, so its channel calls reach monitorHost and alertsHost.
    detection = std::make_shared<MeetingDetectionService>(link.engineEnd(), bus, coordinator, clock);
    // Detection asks this for the sign-in state, so a setValue on signedIn changes what it sees at
    // once.
    detection->isSignedIn = [this] { return signedIn.value(); };
    detection->focusMainWindow = [this]() -> QCoro::Task<> {
      log.push_back("detection.focus");
      co_return;
    };
    detection->openExternalUrl = [this](const std::string& url) { launcher.launched.push_back(url); };
    DesktopTrayService::Deps d;
    d.tray = &trayBridge;
    d.pill = &pillBridge;
    // The service asks for the window manager through this each time, so windowRegistered can
    // withhold it at start-up and hand it over later.
    d.window = [this]() -> WindowManagerPlugin* { return windowRegistered ? &window : nullptr; };
    d.urlLauncher = &launcher;
    d.detection = detection;
    d.bus = &bus;
    d.coordinator = &coordinator;
    d.notifications = &notifications;
    d.signedIn = &signedIn;
    // The service reads hasToken through this; a sign-out test clears it together with signedIn.
    d.hasUserAndToken = [this] { return hasToken; };
    // The repository is looked up per refresh, so tests change its lists and flags between
    // refreshes without re-creating the service.
    d.meetingsRepository = [this] { return meetings; };
    d.prepareForQuit = [this]() -> QCoro::Task<> {
      log.push_back("prepareForQuit");
      co_return;
    };
    d.recordedCalendarMeetingId = [this] { return recordedMeetingId; };
    // A logged line stands in for the exit, so a quit leaves the test process running.
    d.exitProcess = [this](int code) { log.push_back("exit " + std::to_string(code)); };
    d.appVersion = [] { return std::optional<std::string>("1.4.2"); };
    d.pushWebPath = [this](const std::string& p) { log.push_back("webPath " + p); };
    d.clock = &clock;
    service = std::make_unique<DesktopTrayService>(std::move(d));
    // Registers the service as the process-wide tray port; the destructor resets it to nullptr so
    // that no later code reaches a destroyed service.
    RecordingPorts::setTray(DesktopTrayService::trayPort(*service));
    service->levelNotifier = &level;
    // Each tray request event becomes a log line "event start title/meetingId", with "-" for a
    // missing title or id, so the action tables can check both at once.
    subs.push_back(bus.on<TrayStartRecordingRequestEvent>([this](const TrayStartRecordingRequestEvent& e) {
      log.push_back("event start " + e.title().value_or("-") + "/" + e.meetingId().value_or("-"));
    }));
    subs.push_back(bus.on<TrayRestartRecordingRequestEvent>([this](const TrayRestartRecordingRequestEvent& e) {
      log.push_back("event restart " + e.title().value_or("-"));
    }));
    subs.push_back(bus.on<RefreshMeetingsEvent>([this](const auto&) { log.push_back("event refresh"); }));
    subs.push_back(bus.on<DisclosureCancelRequestEvent>([this](const auto&) { log.push_back("event cancel"); }));
    subs.push_back(
        bus.on<DisclosureDismissCriticalRequestEvent>([this](const auto&) { log.push_back("event dismiss"); }));
  }
  // Runs before members are destroyed, clearing the global tray port and the coordinator's
  // listener while both objects are still alive.
  ~TrayServiceTest() override {
    RecordingPorts::setTray(nullptr);
    coordinator.listener = nullptr;
  }

  // Initialises the service to its end, then delivers the messages it sent so the host fakes have
  // recorded them.
  void start() {
    // runTask fails the test when initialisation throws or takes longer than its time limit.
    runTask(service->initialize());
    drainEvents();
  }
  void settle() { drainEvents(); }
  // What the host's meeting-app monitor reports.
  void detected(const std::string& bundleId, const std::string& name,
                std::optional<EncodableValue::Bytes> icon = std::nullopt) {
    // iconPng is added only when an icon is given; without it the host message has exactly two
    // keys.
    EncodableMap args{{"bundleId", bundleId}, {"appName", name}};
    if (icon) args.set("iconPng", *icon);
    monitorHost.send("onMeetingAppDetected", args);
    settle();
  }
  // A button of the host's meeting alert.
  void alertAction(const std::string& actionId, const std::string& bundleId, const std::string& meetingId,
                   const std::string& link = "") {
    // appName is always empty and meetingLink is added only when non-empty, so a case without a
    // link exercises the fallback to the meeting's own link.
    EncodableMap args{{"actionId", actionId}, {"bundleId", bundleId}, {"appName", ""}, {"meetingId", meetingId}};
    if (!link.empty()) args.set("meetingLink", link);
    alertsHost.send("onNotificationAction", args);
    settle();
  }
  // The pre-meeting alerts the host was asked to show, in order.
  std::vector<EncodableMap> alerts() const {
    // Reads the alerts channel, which clearHost does not clear, so this returns every alert since
    // construction; the tests compare running totals.
    std::vector<EncodableMap> out;
    for (const auto& c : alertsHost.of("showPreMeetingAlert")) out.push_back(c.args.get<EncodableMap>());
    return out;
  }
  // Clears only the tray and pill recordings and the log; monitor and alerts calls keep
  // accumulating across steps.
  void clearHost() {
    trayHost.calls.clear();
    pillHost.calls.clear();
    log.clear();
  }
  // Loads meetings through a refresh as the popover would.
  void load(std::vector<CalendarMeetingDo> ongoing, std::vector<CalendarMeetingDo> upcoming) {
    meetings->ongoing = std::move(ongoing);
    meetings->upcoming = std::move(upcoming);
    // Forced, so the 5 s debounce after the previous refresh cannot swallow this load.
    runTask(service->refreshMeetingsNow(true));
    settle();
  }

  Log log;
  // The fake clock starts at local noon of a fixed day, leaving room for meetings earlier and
  // later that day.
  FakeClock clock{localNoon()};
  MessengerLink link;
  // Bridges sit on the engine end; the FakeHostChannels on the host end answer what they send.
  TrayNativeMacosBridge trayBridge{link.engineEnd()};
  RecordingPillNativeBridge pillBridge{link.engineEnd()};
  FakeHostChannel trayHost{link.hostEnd(), "norvo/tray_native", &log};
  FakeHostChannel pillHost{link.hostEnd(), "norvo/recording_pill_native", &log};
  FakeHostChannel monitorHost{link.hostEnd(), MeetingDetectionService::kDetectionChannel, &log};
  // Given no log, so alerts never appear in the logs that the action tables compare.
  FakeHostChannel alertsHost{link.hostEnd(), MeetingDetectionService::kAlertsChannel, nullptr};
  FakeWindow window{&log};
  // Read by d.window on every use; false makes the window manager look absent.
  bool windowRegistered = true;
  FakeLauncher launcher;
  LocalNotificationHandler notifications{std::make_shared<NoNotificationServer>()};
  EventBus bus;
  RecordingCoordinator coordinator;
  FakeRecordingListener recordingListener{&log};
  // Starts signed in, so start-up shows the idle pill.
  ValueNotifier<bool> signedIn{true};
  ValueNotifier<double> level{0.0};
  bool hasToken = true;
  std::optional<std::string> recordedMeetingId;
  std::shared_ptr<HeldMeetings> meetings;
  std::shared_ptr<MeetingDetectionService> detection;
  std::unique_ptr<DesktopTrayService> service;
  std::vector<EventSubscription> subs;
};

// Builds bridges on a bare link, without the tray service, to test how they parse host messages.
TEST(TrayBridges, IncomingMessagesOfTheWrongShapeDoNothing) {
  MessengerLink link;
  TrayNativeMacosBridge tray(link.engineEnd());
  RecordingPillNativeBridge pill(link.engineEnd());
  FakeHostChannel trayHost(link.hostEnd(), "norvo/tray_native", nullptr);
  FakeHostChannel pillHost(link.hostEnd(), "norvo/recording_pill_native", nullptr);
  std::vector<std::string> keys;
  // The tray's callback receives the whole argument map; its size shows that nothing was added or
  // dropped.
  tray.onAction = [&](const std::string& k, const EncodableMap& args) {
    keys.push_back("tray " + k + " " + std::to_string(args.size()));
  };
  pill.onAction = [&](const std::string& k) { keys.push_back("pill " + k); };

  // Sent before any popover callback exists; this must neither crash nor record anything.
  trayHost.send("popoverOpened", {});  // no callback set: nothing happens
  // Each host sends a bare string, a map without "key", a map whose "key" is a number, then a
  // proper one; only the last may reach the callbacks.
  for (auto* host : {&trayHost, &pillHost}) {
    host->send("action", EncodableValue("pause_recording"));
    host->send("action", EncodableMap{{"other", "x"}});
    host->send("action", EncodableMap{{"key", int64_t(3)}});
    host->send("action", EncodableMap{{"key", "stop_recording"}});
  }
  drainEvents();
  // Exactly one entry per bridge proves the three malformed shapes were ignored on both.
  EXPECT_EQ(keys, (std::vector<std::string>{"tray stop_recording 1", "pill stop_recording"}));

  // A true entry sits before each malformed one, so a false result proves that the malformed map
  // itself set the value to false. A map whose "visible" is not a bool, or is missing, counts as
  // false. A value that is not a map leaves the state as it was, here true.
  const std::pair<EncodableValue, bool> visibility[] = {
      {EncodableMap{{"visible", true}}, true},   {EncodableMap{{"visible", "true"}}, false},
      {EncodableMap{{"visible", true}}, true},   {EncodableMap{{"visible", int64_t(1)}}, false},
      {EncodableMap{{"visible", true}}, true},   {EncodableMap{}, false},
      {EncodableMap{{"visible", true}}, true},   {EncodableValue(true), true},  // not a map: unchanged
  };
  for (const auto& [args, expected] : visibility) {
    pillHost.send("visibility", args);
    drainEvents();
    EXPECT_EQ(pill.pillVisible.value(), expected) << args.debugString();
  }

  // A null answer, rather than a bool, must come out as not visible.
  trayHost.visibleAnswer = EncodableValue();
  EXPECT_FALSE(runTask(tray.isMainWindowEffectivelyVisible()));
  // The pill host now answers notImplemented; the call must still complete without throwing, and
  // it is still made once.
  pillHost.implemented = false;
  runTask(pill.armCompletionToast());  // a host without the method: completes quietly
  EXPECT_EQ(pillHost.count("armCompletionToast"), 1);
}

// Start-up sends the tray's tooltip, the pill's strings and its idle show, and sets prevent-close
// on the window. A second initialize must send nothing at all.
TEST_F(TrayServiceTest, StartUpSendsTooltipStringsAndTheIdlePillAndIgnoresASecondCall) {
  start();
  EXPECT_EQ(trayHost.last("setTooltip"), (EncodableMap{{"tooltip", "Norvo"}}));
  ASSERT_EQ(pillHost.count("configureStrings"), 1);
  const auto strings = pillHost.last("configureStrings");
  // 13 strings are sent, in a fixed order starting with "discardTitle".
  EXPECT_EQ(strings.size(), 13u);
  EXPECT_EQ(strings.entries().front().first, EncodableValue("discardTitle"));
  EXPECT_EQ(*strings.find("completeSubtitle"),
            EncodableValue("Generating insights \u2014 we'll notify you when they're ready."));
  // Exactly one show: the pill stays on screen while signed in, even with no recording.
  EXPECT_EQ(pillHost.count("show"), 1);  // signed in: the idle pill stays on screen
  EXPECT_TRUE(window.preventClose);
  EXPECT_EQ(*trayHost.last("pushState").find("appVersion"), EncodableValue("1.4.2"));

  clearHost();
  runTask(service->initialize());
  drainEvents();
  EXPECT_TRUE(trayHost.calls.empty());
  EXPECT_TRUE(pillHost.calls.empty());
}

// The maps' keys and their values before, during and while paused in a recording, at 125 s of
// elapsed time.
TEST_F(TrayServiceTest, MapsBeforeRecordingWhileRecordingAndPausedAt125Seconds) {
  start();
  auto tray = trayHost.last("pushState");
  auto pill = pillHost.last("pushState");
  // The tray map's keys in the order they are built; the comparison checks that order as well as
  // membership.
  const std::vector<std::string> trayKeys{"isAuthenticated", "isRecording", "isPaused", "recordingStartedAtMs",
                                          "recordingPausedElapsedSeconds", "today", "tomorrow", "later", "next",
                                          "appVersion", "isPillVisible", "isMainWindowVisible", "disclosurePhase",
                                          "disclosureClipEndsAtMs", "activeCallApps"};
  std::vector<std::string> got;
  for (const auto& [k, v] : tray) got.push_back(k.get<std::string>());
  EXPECT_EQ(got, trayKeys);
  // The pill map has 12 entries while no call app is tracked; a tracked app with an icon makes it
  // 13.
  EXPECT_EQ(pill.size(), 12u);
  for (const auto* map : {&tray, &pill}) {
    EXPECT_EQ(*map->find("isRecording"), EncodableValue(false));
    EXPECT_TRUE(map->find("recordingStartedAtMs")->isNull());
    EXPECT_TRUE(map->find("recordingPausedElapsedSeconds")->isNull());
  }
  EXPECT_EQ(*pill.find("meetingTitle"), EncodableValue(""));
  EXPECT_EQ(*tray.find("disclosurePhase"), EncodableValue("idle"));
  EXPECT_EQ(*tray.find("isMainWindowVisible"), EncodableValue(true));

  // Running: the start lies the elapsed time back; no paused seconds.
  coordinator.onRecordingStarted(0);
  // The title is trimmed before it is shown: "  Weekly sync " becomes "Weekly sync".
  runTask(service->setRecordingTitle("  Weekly sync "));
  settle();
  // The clock now reads noon + 125 s. With 125 s reported, the start is now minus the elapsed
  // time: 12:00:00, which is localNoon.
  clock.advance(125'000);
  coordinator.onRecordingProgress(125);
  settle();
  const int64_t startedAt = localNoon();
  pill = pillHost.last("pushState");
  EXPECT_EQ(*pill.find("recordingStartedAtMs"), EncodableValue(startedAt));
  EXPECT_TRUE(pill.find("recordingPausedElapsedSeconds")->isNull());
  EXPECT_EQ(*pill.find("meetingTitle"), EncodableValue("Weekly sync"));
  EXPECT_EQ(trayHost.last("setTooltip"), (EncodableMap{{"tooltip", "Norvo \u00B7 recording"}}));

  // Paused at 125 s: the start is frozen, both maps carry the seconds.
  clock.advance(40'000);
  // 40 s later the pause reports 125 s. The start stays at localNoon rather than becoming now −
  // 125 s (noon + 40 s), and both maps carry the 125 paused seconds.
  coordinator.onRecordingPaused(125);
  settle();
  for (const auto& map : {trayHost.last("pushState"), pillHost.last("pushState")}) {
    EXPECT_EQ(*map.find("isPaused"), EncodableValue(true));
    EXPECT_EQ(*map.find("recordingPausedElapsedSeconds"), EncodableValue(int64_t(125)));
    EXPECT_EQ(*map.find("recordingStartedAtMs"), EncodableValue(startedAt));
  }

  // After the end the title is gone.
  coordinator.onRecordingEnded();
  settle();
  // Once the recording ends, the pill's title is empty again and the tooltip loses its recording
  // suffix.
  EXPECT_EQ(*pillHost.last("pushState").find("meetingTitle"), EncodableValue(""));
  EXPECT_EQ(trayHost.last("setTooltip"), (EncodableMap{{"tooltip", "Norvo"}}));
}

// The panels count now less the maps' start. When the wall clock is set
// while a recording runs, the start both maps carry moves with it at once,
// and the popover's tray map (otherwise sent only on a change) goes out
// again at the next report; a jitter of the clocks moves and sends nothing.
// A pause across a setting resumes from the paused seconds.
TEST_F(TrayServiceTest, TheStartInBothMapsFollowsASettingOfTheWallClock) {
  // countedMs is what a panel displays: clock now minus the map's start. Each case steps the wall
  // clock by stepMs between two one-second progress reports and says how many tray maps the next
  // report must send.
  start();
  coordinator.onRecordingStarted(0);
  settle();
  EncodableMap trayMap = trayHost.last("pushState");
  int64_t recordedMs = 0;
  auto countedMs = [&](const EncodableMap& map) {
    return clock.nowMs() - map.find("recordingStartedAtMs")->get<int64_t>();
  };
  const struct {
    const char* step;
    int64_t stepMs;
    int trayMaps;
  } cases[] = {
      {"an hour on", 3'600'000, 1}, {"jitter", 40, 0},       {"two hours back", -7'200'000, 1},
      {"jitter back", -60, 0},      {"a minute on", 60'000, 1}, {"none", 0, 0},
  };
  for (const auto& c : cases) {
    // One recorded second passes before the wall step, so the maps have a counted time to keep;
    // recordedMs follows in whole seconds.
    clock.advance(1000);
    recordedMs += 1000;
    coordinator.onRecordingProgress(recordedMs / 1000);
    settle();
    clearHost();
    // Moves the wall clock alone. With "an hour on" and 1000 ms recorded, the start must move on
    // by about an hour, so that countedMs stays about 1000.
    clock.setWallMs(clock.nowMs() + c.stepMs);
    // A map built before the next report already counts the recorded time.
    for (const auto& map : {service->buildPillState(), service->buildTrayState(true)})
      EXPECT_NEAR(double(countedMs(map)), double(recordedMs), double(kWallClockStepMs)) << c.step;
    clock.advance(1000);
    recordedMs += 1000;
    coordinator.onRecordingProgress(recordedMs / 1000);
    settle();
    // A tray map goes out only after a real setting; jitter of 40 or 60 ms is below
    // kWallClockStepMs and sends none.
    EXPECT_EQ(trayHost.count("pushState"), c.trayMaps) << c.step;
    // The pill map goes out on every report, and its count is exact: now minus start equals
    // recordedMs to the millisecond.
    EXPECT_EQ(pillHost.count("pushState"), 1) << c.step;
    EXPECT_EQ(countedMs(pillHost.last("pushState")), recordedMs) << c.step;
    // When no tray map was sent, the popover still holds the older one, which must still count
    // within tolerance.
    if (trayHost.count("pushState") > 0) trayMap = trayHost.last("pushState");
    EXPECT_NEAR(double(countedMs(trayMap)), double(recordedMs), double(kWallClockStepMs)) << c.step;
  }

  // Paused at the recorded seconds, then 30 s pass and the wall clock goes back an hour before a
  // progress report resumes the recording.
  coordinator.onRecordingPaused(recordedMs / 1000);
  settle();
  clock.advance(30'000);
  clock.setWallMs(clock.nowMs() - 3'600'000);
  coordinator.onRecordingProgress(recordedMs / 1000);
  settle();
  // After the resume both maps count exactly the recorded time: neither the 30 s paused nor the
  // hour of the setting is counted.
  for (const auto& map : {trayHost.last("pushState"), pillHost.last("pushState")}) {
    EXPECT_EQ(*map.find("isPaused"), EncodableValue(false));
    EXPECT_EQ(countedMs(map), recordedMs) << "resumed where the pause left off";
  }
}

// Each trigger, applied alone, must send exactly the listed numbers of tray maps, pill maps and
// pill shows.
TEST_F(TrayServiceTest, EachTriggerSendsItsMaps) {
  start();
  coordinator.onRecordingStarted(0);
  settle();
  // A disclosure that differs from idle; setting it a second time must send nothing because it is
  // equal.
  DisclosureState announcing = DisclosureState::idle();
  announcing.phase = DisclosurePhase::announcing;
  announcing.clipEndsAtMs = 42;

  struct Case {
    const char* trigger;
    std::function<void()> act;
    int trayMaps, pillMaps, shows;
  } cases[] = {
      // The first whole second after the start sets the popover's start
      // (reckoned when the start was handled) once; later ones only the pill's.
      {"first second counted", [&] { coordinator.onRecordingProgress(1); }, 1, 1, 0},
      {"progress report", [&] { coordinator.onRecordingProgress(3); }, 0, 1, 0},
      {"title change while recording", [&] { runTask(service->setRecordingTitle("Plan")); }, 0, 1, 0},
      {"same title with spaces", [&] { runTask(service->setRecordingTitle(" Plan  ")); }, 0, 0, 0},
      {"disclosure change", [&] { service->setDisclosure(announcing); }, 1, 1, 0},
      {"equal disclosure", [&] { service->setDisclosure(announcing); }, 0, 0, 0},
      {"pause", [&] { coordinator.onRecordingPaused(4); }, 1, 1, 0},
      {"resume", [&] { coordinator.onRecordingProgress(4); }, 1, 1, 0},
      {"call apps change", [&] { detection->activeCalls.setValue({{"zoom.exe", "Zoom", std::nullopt}}); }, 1, 1, 0},
      {"main window focused", [&] { window.eventListener(WindowEvent::focus); }, 1, 0, 0},
      {"main window unfocused", [&] { window.eventListener(WindowEvent::blur); }, 1, 0, 0},
      {"main window minimised", [&] { window.eventListener(WindowEvent::minimize); }, 1, 0, 0},
      {"main window restored", [&] { window.eventListener(WindowEvent::restore); }, 1, 0, 0},
      {"pill visibility", [&] { pillHost.send("visibility", EncodableMap{{"visible", true}}); }, 1, 0, 0},
      // The popover's own map, then the one of the meeting refresh it starts.
      {"popover opened", [&] { trayHost.send("popoverOpened", {}); }, 2, 0, 0},
      {"re-push timer", [&] { clock.advance(60'000); }, 1, 0, 0},
      {"open_pill", [&] { trayHost.send("action", EncodableMap{{"key", "open_pill"}}); }, 0, 1, 1},
      {"end", [&] { coordinator.onRecordingEnded(); }, 1, 1, 0},
      {"title while not recording", [&] { runTask(service->setRecordingTitle("Later")); }, 0, 0, 0},
      {"sign-out", [&] { signedIn.setValue(false); }, 1, 0, 0},
      {"sign-in", [&] { signedIn.setValue(true); }, 1, 1, 1},
      {"start", [&] { coordinator.onRecordingStarted(0); }, 1, 1, 1},
  };
  for (const auto& c : cases) {
    clock.advance(6'000);  // past the refresh debounce, short of the 60 s re-push
    settle();
    clearHost();
    // Every action runs after clearHost, so the counts cover only what this trigger sent.
    c.act();
    settle();
    EXPECT_EQ(trayHost.count("pushState"), c.trayMaps) << c.trigger;
    EXPECT_EQ(pillHost.count("pushState"), c.pillMaps) << c.trigger;
    EXPECT_EQ(pillHost.count("show"), c.shows) << c.trigger;
  }
  // The pill's last map is compact because the disclosure is still announcing.
  EXPECT_EQ(*pillHost.last("pushState").find("compactLayout"), EncodableValue(true));  // announcing is busy
}

// Signing out (with the token gone) hides the pill, empties the meeting groups, sends an
// unauthenticated tray map and stops detection's monitoring.
TEST_F(TrayServiceTest, SignOutHidesThePillAndEmptiesTheMeetings) {
  start();
  load({}, {record("m1", localNoon() + 3'600'000, localNoon() + 7'200'000)});
  ASSERT_EQ(service->meetings().today.size(), 1u);
  clearHost();
  hasToken = false;
  signedIn.setValue(false);
  settle();
  EXPECT_EQ(pillHost.count("hide"), 1);
  EXPECT_TRUE(service->meetings().today.empty());
  EXPECT_EQ(*trayHost.last("pushState").find("isAuthenticated"), EncodableValue(false));
  EXPECT_FALSE(detection->started());
  EXPECT_EQ(monitorHost.count("stopMonitoring"), 1);
}

// forgetSignedInUser empties the panels at once, and a refresh begun for the former user that
// finishes later must not bring its meetings back.
TEST_F(TrayServiceTest, ALogoutEmptiesThePanelsAndARefreshStillOnItsWayForTheFormerUserBringsNothingBack) {
  start();
  load({}, {record("a1", localNoon() + 3'600'000, localNoon() + 7'200'000, std::nullopt, "Alpha board review")});
  ASSERT_EQ(ids(service->meetings().today), std::vector<std::string>{"a1"});
  // A refresh for the former user is still waiting for the service.
  meetings->hold = true;
  meetings->upcoming = {record("a2", localNoon() + 3'600'000, localNoon() + 7'200'000, std::nullopt, "Alpha 1:1")};
  // The task stays held on the gate; it is run to its end only after the logout.
  auto late = service->refreshMeetingsNow(true);
  drainEvents();
  clearHost();

  // Called while the held refresh is still waiting for the repository.
  service->forgetSignedInUser();
  settle();
  // Lists are empty and "next" is null, rather than the former user's meeting.
  const auto emptied = trayHost.last("pushState");
  for (const char* list : {"today", "tomorrow", "later"})
    EXPECT_EQ(*emptied.find(list), EncodableValue(EncodableList{})) << list;
  EXPECT_EQ(*emptied.find("next"), EncodableValue());
  EXPECT_EQ(*pillHost.last("pushState").find("meetingTitle"), EncodableValue(""));
  EXPECT_FALSE(service->meetingTitleForId("a1"));

  // The held fetch now answers with "a2", which must be dropped.
  meetings->release();
  runTask(std::move(late));
  settle();
  EXPECT_TRUE(service->meetings().today.empty());
  EXPECT_FALSE(service->meetingTitleForId("a2"));
  // Every tray map sent since the logout has an empty today list, so a2 was never shown, not even
  // briefly.
  for (const auto& call : trayHost.of("pushState"))
    EXPECT_EQ(*call.args.get<EncodableMap>().find("today"), EncodableValue(EncodableList{}));

  // The next user's own refresh is not held back by the former one.
  meetings->hold = false;
  meetings->upcoming = {record("b1", localNoon() + 3'600'000, localNoon() + 7'200'000, std::nullopt, "Beta sync")};
  // Not forced and hold is off: a refresh for the next user must go through and show b1.
  runTask(service->refreshMeetingsNow());
  EXPECT_EQ(ids(service->meetings().today), std::vector<std::string>{"b1"});
}

// chooseCallApp picks the last tracked app when it is among the apps, otherwise the last app in
// the list, and nothing when the list is empty.
TEST(TrayCallApp, ChoiceOfCallAppAndItsMaps) {
  // Only the first app has icon bytes; the check here is on which id is chosen.
  const ActiveCallApp zoom{"zoom.exe", "Zoom", std::vector<uint8_t>{0x89, 'P', 'N', 'G'}};
  const ActiveCallApp teams{"ms-teams.exe", "Teams", std::nullopt};
  const struct {
    std::vector<ActiveCallApp> apps;
    std::optional<std::string> lastTracked;
    std::optional<std::string> chosen;
  } cases[] = {
      {{}, "zoom.exe", std::nullopt},
      {{zoom, teams}, "zoom.exe", "zoom.exe"},
      {{zoom, teams}, "slack.exe", "ms-teams.exe"},  // not among them: the last
      {{teams, zoom}, std::nullopt, "zoom.exe"},
  };
  // Compares ids only, treating no choice as nullopt.
  for (const auto& c : cases) {
    auto got = DesktopTrayService::chooseCallApp(c.apps, c.lastTracked);
    EXPECT_EQ(got ? std::optional<std::string>(got->id) : std::nullopt, c.chosen);
  }
}

// Apps reported by the monitor reach both maps: the pill shows the chosen one, and the tray lists
// them all, with an icon only where one was sent.
TEST_F(TrayServiceTest, PillAndTrayMapsCarryTheCallAppsMeetingDetectionTracks) {
  start();
  // The first app carries two icon bytes; its later report without an icon must keep them.
  detected("zoom.exe", "Zoom", EncodableValue::Bytes{1, 2});
  detected("ms-teams.exe", "Teams");
  detected("zoom.exe", "Zoom");  // tracked last again; keeps its place and its icon
  // The pill's map grows to 13 entries because the chosen app has an icon.
  auto pill = service->buildPillState();
  EXPECT_EQ(pill.size(), 13u);
  EXPECT_EQ(*pill.find("activeCallBundleId"), EncodableValue("zoom.exe"));
  EXPECT_EQ(*pill.find("activeCallIconPng"), EncodableValue(EncodableValue::Bytes{1, 2}));
  // Two apps are listed, in the order they were first detected, not the order of the last reports.
  auto calls = trayHost.last("pushState").find("activeCallApps")->get<EncodableList>();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(*calls[0].get<EncodableMap>().find("bundleId"), EncodableValue("zoom.exe"));
  EXPECT_EQ(calls[0].get<EncodableMap>().size(), 3u);
  // An entry without an icon has only two keys.
  EXPECT_EQ(calls[1].get<EncodableMap>().size(), 2u);  // no icon: two keys only

  // Tracking the second app again makes it the choice; it has no icon, so the pill is back to 12
  // entries.
  detected("ms-teams.exe", "Teams");
  pill = pillHost.last("pushState");
  EXPECT_EQ(pill.size(), 12u);
  EXPECT_EQ(*pill.find("activeCallAppName"), EncodableValue("Teams"));

  // The app that owns the recording is no longer offered.
  trayHost.send("action", EncodableMap{{"key", "record_detected:ms-teams.exe"}});
  // Once that app owns the recording, the tray lists only the other app and the pill falls back to
  // it.
  settle();
  EXPECT_EQ(service->buildTrayState(false).find("activeCallApps")->get<EncodableList>().size(), 1u);
  EXPECT_EQ(*service->buildPillState().find("activeCallBundleId"), EncodableValue("zoom.exe"));

  // Both apps end; afterwards the pill's id is null, the icon key is gone and the tray's list is
  // empty.
  for (const char* app : {"zoom.exe", "ms-teams.exe"}) monitorHost.send("onMeetingAppEnded", EncodableMap{{"bundleId", app}});
  settle();
  pill = pillHost.last("pushState");
  EXPECT_TRUE(pill.find("activeCallBundleId")->isNull());
  EXPECT_FALSE(pill.contains("activeCallIconPng"));
  EXPECT_EQ(trayHost.last("pushState").find("activeCallApps")->get<EncodableList>().size(), 0u);
}

// groupMeetings splits records into today, tomorrow and later around an injected now, at local
// midnight boundaries, and picks "next".
TEST(TrayMeetings, GroupingAroundAnInjectedNow) {
  const int64_t now = localNoon();
  const int64_t startOfToday = QDateTime(QDate(2026, 3, 10), QTime(0, 0)).toMSecsSinceEpoch();
  const int64_t startOfTomorrow = startOfToday + 86'400'000;
  const int64_t h = 3'600'000;
  auto untitled = record("u", now + h, now + 2 * h);
  untitled.title = "";
  auto noId = record("", now + h, now + 2 * h);
  // Ongoing records arrive out of start order; today lists them sorted by start (on1 before on2).
  const std::vector<CalendarMeetingDo> ongoing{record("on2", now - h, now + h), record("on1", now - 2 * h, now + h)};
  const std::vector<CalendarMeetingDo> upcoming{
      record("later", startOfTomorrow + 86'400'000, startOfTomorrow + 86'400'000 + h),
      record("tomorrow0", startOfTomorrow, startOfTomorrow + h),  // the boundary belongs to tomorrow
      record("lastToday", startOfTomorrow - 1, startOfTomorrow + h),
      record("ended", startOfToday - 2 * h, startOfToday - h),  // in no group
      record("inProgress", now - 10 * 60'000, now + h),          // not listed ongoing: today, not ongoing
      record("noEnd", now + h, std::nullopt),                    // missing end: left out
      untitled,
      noId,
  };
  // Records without an end or without an id, and records that ended before today, appear in no
  // group.
  auto g = DesktopTrayService::groupMeetings(ongoing, upcoming, now);
  // Ongoing first, then today's upcoming by start: inProgress (10 min ago), u (in an hour),
  // lastToday (a millisecond before midnight).
  EXPECT_EQ(ids(g.today), (std::vector<std::string>{"on1", "on2", "inProgress", "u", "lastToday"}));
  EXPECT_EQ(ids(g.tomorrow), (std::vector<std::string>{"tomorrow0"}));
  EXPECT_EQ(ids(g.later), (std::vector<std::string>{"later"}));
  ASSERT_TRUE(g.next);
  // With ongoing records, next is the first of them in the given order, not the earliest start.
  EXPECT_EQ(g.next->id, "on2");  // the first ongoing in the backend's order
  // An empty title is listed as "Untitled meeting".
  EXPECT_EQ(g.today[3].title, "Untitled meeting");

  // Without ongoing records, next is the upcoming record with the earliest start that has not
  // ended, here inProgress.
  auto withoutOngoing = DesktopTrayService::groupMeetings({}, upcoming, now);
  ASSERT_TRUE(withoutOngoing.next);
  EXPECT_EQ(withoutOngoing.next->id, "inProgress");  // earliest start among those not ended

  // The JSON form of a meeting has 8 keys, with attendees as an empty list when there are none.
  auto meeting = DesktopTrayService::meetingJson(g.today[0]);
  EXPECT_EQ(meeting.size(), 8u);
  EXPECT_EQ(*meeting.find("attendees"), EncodableValue(EncodableList{}));
}

// Refreshes started while one is in flight share that one, and an unforced refresh within 5 s of
// the last completion fetches nothing.
TEST_F(TrayServiceTest, RefreshesAreCoalescedAndDebounced) {
  start();
  // Start-up fetched once already; counts below are relative to that.
  const int baseline = meetings->upcomingFetches;  // start-up's own snapshot
  meetings->hold = true;
  auto first = service->refreshMeetingsNow();
  // Joins the held fetch even though forced, so only one fetch starts.
  auto second = service->refreshMeetingsNow(true);  // joins the one in flight, forced or not
  drainEvents();
  EXPECT_EQ(meetings->upcomingFetches, baseline + 1);
  // The upcoming fetch asks for page 1 with 25 meetings.
  EXPECT_EQ(meetings->lastLimit, 25);
  EXPECT_EQ(meetings->lastPage, 1);
  meetings->release();
  runTask(std::move(first));
  runTask(std::move(second));

  EXPECT_EQ(meetings->upcomingFetches, baseline + 1);
  meetings->hold = false;

  // 3 s after the completion: an unforced refresh is skipped.
  clock.advance(3'000);
  runTask(service->refreshMeetingsNow());
  EXPECT_EQ(meetings->upcomingFetches, baseline + 1);  // within 5 s of the last completion
  // A forced refresh ignores the 5 s window.
  runTask(service->refreshMeetingsNow(true));
  EXPECT_EQ(meetings->upcomingFetches, baseline + 2);  // forced
  // 5 s after the forced refresh completed, an unforced one fetches again.
  clock.advance(5'000);
  runTask(service->refreshMeetingsNow());
  EXPECT_EQ(meetings->upcomingFetches, baseline + 3);
}

// A refresh that throws leaves the groups from the last successful load in place.
TEST_F(TrayServiceTest, AFailedRefreshKeepsTheGroups) {
  start();
  load({}, {record("m1", localNoon() + 3'600'000, localNoon() + 7'200'000)});
  meetings->fail = true;
  // Past the 5 s debounce, so the failing fetch really runs.
  clock.advance(6'000);
  runTask(service->refreshMeetingsNow());
  EXPECT_EQ(ids(service->meetings().today), std::vector<std::string>{"m1"});
}

// Alerts due at load time are shown at once: the meeting 20 s away gets both its 10-minute alert
// and its starting-soon alert, the one 5 min away gets its 10-minute alert, and the meeting
// already started gets none.
TEST_F(TrayServiceTest, AlertPlanningFiveMinutesTwentySecondsAndAlreadyStarted) {
  start();
  const int64_t now = localNoon();
  load({}, {record("in5min", now + 5 * 60'000, now + 65 * 60'000, "https://meet.example/a", "Design"),
            record("in20s", now + 20'000, now + 30 * 60'000, std::nullopt, "Standup"),
            record("started", now - 60'000, now + 10 * 60'000)});
  // Both due alerts of the 20 s meeting and the 10-minute alert of the 5 min one run at once.
  auto shown = alerts();
  // Three alerts, with both of the nearest meeting's first; their order shows each alert's place
  // in the plan.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(*shown[0].find("meetingId"), EncodableValue("in20s"));
  EXPECT_EQ(*shown[0].find("title"), EncodableValue("Meeting starting in 10 min"));
  EXPECT_EQ(*shown[1].find("meetingId"), EncodableValue("in20s"));
  EXPECT_EQ(*shown[1].find("title"), EncodableValue("Meeting starting soon"));
  // Not recording: the starting-soon alert offers a single "Record Audio" button and no primary
  // action id.
  EXPECT_EQ(*shown[1].find("buttonLabel"), EncodableValue("Record Audio"));
  EXPECT_EQ(*shown[1].find("showButton"), EncodableValue(true));
  EXPECT_FALSE(shown[1].contains("primaryActionId"));
  EXPECT_EQ(*shown[2].find("meetingId"), EncodableValue("in5min"));
  EXPECT_EQ(*shown[2].find("title"), EncodableValue("Meeting starting in 10 min"));
  // The subtitle is the start's local time, noon plus 5 min, and bigText is the title.
  EXPECT_EQ(*shown[2].find("subtitle"), EncodableValue("12:05 PM"));
  EXPECT_EQ(*shown[2].find("bigText"), EncodableValue("Design"));
  EXPECT_EQ(*shown[2].find("meetingLink"), EncodableValue("https://meet.example/a"));
  EXPECT_EQ(*shown[2].find("showButton"), EncodableValue(false));

  // A paused recording counts as recording for the starting-soon alert.
  coordinator.onRecordingStarted(0);
  // A recording paused at 10 s: the next starting-soon alert must treat it as recording.
  coordinator.onRecordingPaused(10);
  settle();
  // The clock reads now + 4 min 29 s, 31 s before the 5-minute meeting; its starting-soon alert is
  // not yet due.
  clock.advance(4 * 60'000 + 29'000);
  settle();
  ASSERT_EQ(alerts().size(), 3u);
  // Now 30 s before the start, the point at which the starting-soon alert comes.
  clock.advance(1'000);  // 30 s before the start
  settle();
  shown = alerts();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(*shown[3].find("title"), EncodableValue("Meeting starting soon"));
  // While recording, the subtitle adds a note and the alert offers end-and-record or
  // keep-recording.
  EXPECT_EQ(*shown[3].find("subtitle"), EncodableValue("12:05 PM \u00B7 You're currently recording."));
  EXPECT_EQ(*shown[3].find("primaryActionId"), EncodableValue("PRE_MEETING_END_AND_RECORD"));
  EXPECT_EQ(*shown[3].find("secondaryActionId"), EncodableValue("PRE_MEETING_KEEP_RECORDING"));

  // The meeting already started shows no pre-meeting alert, but its end
  // reminder comes a minute before its end while recording.
  clock.advance(now + 9 * 60'000 - clock.nowMs());
  settle();
  shown = alerts();
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(*shown[4].find("title"), EncodableValue("Meeting ending soon"));
  // This end reminder carries an empty meeting id.
  EXPECT_EQ(*shown[4].find("meetingId"), EncodableValue(""));

  // Nothing is shown twice when the same lists arrive again.
  clock.advance(6'000);
  // Past the debounce; the same lists arrive again and must not plan any alert anew.
  runTask(service->refreshMeetingsNow());
  settle();
  EXPECT_EQ(alerts().size(), 5u);
}

// Loading lists without a meeting drops its planned alerts; two hours on, past its start, none has
// been shown.
TEST_F(TrayServiceTest, AMeetingThatLeavesTheListsLosesItsPlannedAlerts) {
  start();
  const int64_t now = localNoon();
  load({}, {record("m", now + 3'600'000, now + 7'200'000)});
  load({}, {});
  clock.advance(2 * 3'600'000);
  settle();
  EXPECT_TRUE(alerts().empty());
}

// isOpenableMeetingLink admits http and https URLs with a host, in any letter case, and the listed
// meeting app schemes only when something follows the scheme. Every other scheme, a bare path, an
// empty host and the empty string are refused.
TEST(TrayLinks, OnlyWebAndMeetingAppLinksMayBeOpened) {
  const std::pair<const char*, bool> cases[] = {
      {"https://meet.example/abc-def", true},
      {"http://zoom.example/j/1?pwd=x", true},
      {"HTTPS://Meet.Example/x", true},
      {"zoommtg://zoom.example/join?confno=123&pwd=x", true},
      {"ZoomMtg://zoom.example/join?confno=1", true},
      {"zoomus://zoom.example/join?confno=1", true},
      {"msteams:/l/meetup-join/19%3ameeting_x%40thread.v2/0", true},
      {"slack://open?team=T1", true},
      {"zoommtg:", false},
      {"msteams://", false},
      {"mailto:ann@example.com", false},
      {"ms-settings:privacy", false},
      {"ftp://files.example/x", false},
      {"zoommtgx://zoom.example/join", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<script>1</script>", false},
      {"/etc/passwd", false},
      {"etc/passwd", false},
      {"https:///nohost", false},
      {"", false},
  };
  // Each link is named in the failure message.
  for (const auto& [link, ok] : cases) EXPECT_EQ(isOpenableMeetingLink(link), ok) << link;
}

// Every action key the tray popover can send, with the log lines and launched URLs it must
// produce, and nothing else.
TEST_F(TrayServiceTest, ActionKeyTable) {
  start();
  const int64_t now = localNoon();
  load({record("live", now - 60'000, now + 3'600'000, "https://meet.example/live", "Live one")},
       {record("soon", now + 3'600'000, now + 7'200'000, "https://meet.example/soon", "Untitled meeting"),
        record("evil", now + 3'600'000, now + 7'200'000, "file:///etc/passwd"),
        record("script", now + 3'600'000, now + 7'200'000, "javascript:alert(1)"),
        record("path", now + 3'600'000, now + 7'200'000, "/etc/passwd"),
        record("app", now + 3'600'000, now + 7'200'000, "zoommtg://zoom.example/join?confno=9&pwd=ab"),
        record("mail", now + 3'600'000, now + 7'200'000, "mailto:ann@example.com")});
  // The recorded meeting; joining it also changes who owns the recording, checked in a test below.
  recordedMeetingId = "soon";

  const struct {
    std::string key;
    Log expectedLog;
    std::vector<std::string> launched;
  } cases[] = {
      {"join:soon", {}, {"https://meet.example/soon"}},
      {"join:live", {}, {"https://meet.example/live"}},  // not the recorded meeting: no note
      {"join:missing", {}, {}},
      {"join:evil", {}, {}},
      {"join:script", {}, {}},
      {"join:path", {}, {}},
      {"join:app", {}, {"zoommtg://zoom.example/join?confno=9&pwd=ab"}},  // the app's own scheme
      {"join:mail", {}, {}},
      {"record:live", {"event start Live one/live"}, {}},
      {"record:soon", {"event start -/soon"}, {}},  // "Untitled meeting" is no title
      {"record:gone", {"event start -/gone"}, {}},
      {"record_detected:zoom.exe", {"event start -/-"}, {}},
      {"meeting:live", {}, {"https://meet.example/live"}},
      {"meeting:soon", {"window.show", "window.focus", "webPath /meetings/soon"}, {}},
      {"meeting:gone", {"window.show", "window.focus"}, {}},
      {"open_main", {"window.show", "window.focus"}, {}},
      {"open_norvo", {}, {}},  // a pill key; from the tray it matches nothing
      {"open_all_meetings", {"window.show", "window.focus", "webPath /meetings"}, {}},
      {"open_settings", {"window.show", "window.focus", "webPath /profile"}, {}},
      {"start_recording", {"event start -/-"}, {}},
      {"pause_recording", {"recording.pause"}, {}},
      {"resume_recording", {"recording.resume"}, {}},
      {"stop_recording", {"armCompletionToast", "recording.stop"}, {}},
      {"discard_recording", {"recording.discard"}, {}},
      {"discard_recording_confirmed", {"recording.discard"}, {}},
      {"cancel_announcement", {"event cancel"}, {}},
      {"dismiss_disclosure_critical", {"event dismiss"}, {}},
      {"join_next", {}, {"https://meet.example/live"}},
      {"refresh_meetings", {"event refresh"}, {}},
      {"no_such_key", {}, {}},
      {"JOIN:live", {}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    clearHost();
    launcher.launched.clear();
    trayHost.send("action", EncodableMap{{"key", c.key}});
    settle();
    Log got;
    // Host calls that can come at any time, such as visibility queries and tooltips, are filtered
    // out so that only the key's own effects are compared.
    for (const auto& l : log)
      if (l != "mainWindowEffectivelyVisible" && l != "setTooltip") got.push_back(l);
    EXPECT_EQ(got, c.expectedLog) << c.key;
    EXPECT_EQ(launcher.launched, c.launched) << c.key;
  }

  // From the pill "open_norvo" opens the main window.
  clearHost();
  // The same key from the pill does open the main window.
  pillHost.send("action", EncodableMap{{"key", "open_norvo"}});
  settle();
  EXPECT_EQ(log, (Log{"window.show", "window.focus"}));
}

// After the recorded meeting is joined, the next call app to turn up owns the recording. Joining
// any other meeting leaves ownership alone.
TEST_F(TrayServiceTest, JoiningTheRecordedMeetingLetsTheNextCallAppOwnTheRecording) {
  start();
  const int64_t now = localNoon();
  load({}, {record("rec", now + 600'000, now + 3'600'000, "https://meet.example/rec"),
            record("other", now + 600'000, now + 3'600'000, "https://meet.example/other")});
  recordedMeetingId = "rec";
  // Joining another meeting leaves the next call app alone.
  trayHost.send("action", EncodableMap{{"key", "join:other"}});
  // After joining a different meeting, a detected app does not become the owner.
  detected("zoom.exe", "Zoom");
  EXPECT_FALSE(detection->ownerAppId());
  // This join is of the recorded meeting, so the app detected next takes ownership.
  trayHost.send("action", EncodableMap{{"key", "join:rec"}});
  detected("ms-teams.exe", "Teams");
  EXPECT_EQ(detection->ownerAppId(), std::optional<std::string>("ms-teams.exe"));
  EXPECT_EQ(launcher.launched, (std::vector<std::string>{"https://meet.example/other", "https://meet.example/rec"}));
}

// Detection's alert actions and its app reports reach the tray through hooks the service
// installed: link opening, titled recording requests, and refreshes.
TEST_F(TrayServiceTest, MeetingDetectionReachesTheTrayThroughItsHooks) {
  start();
  const int64_t now = localNoon();
  load({record("live", now - 60'000, now + 3'600'000, "https://zoom.example/live", "Live one")},
       {record("m", now + 3'600'000, now + 7'200'000, "https://meet.example/m", " Review ")});
  // Past the start-up grace, a newly detected app triggers a meeting refresh.
  clock.advance(MeetingDetectionService::kStartupGraceMs);

  const struct {
    const char* what;
    std::function<void()> act;
    Log log;
    std::vector<std::string> launched;
  } cases[] = {
      // The alert's "join and take notes": the meeting's own link, a recording
      // titled after it, and the next call app owns it.
      {"PRE_MEETING_TAKE_NOTES", [&] { alertAction("PRE_MEETING_TAKE_NOTES", "", "m"); },
       {"event start Review/m"}, {"https://meet.example/m"}},
      {"PRE_MEETING_TAKE_NOTES with its own link",
       [&] { alertAction("PRE_MEETING_TAKE_NOTES", "", "m", "https://meet.example/moved"); },
       {"event start Review/m"}, {"https://meet.example/moved"}},
      // A link from the invitation that is no web link is not opened; the
      // recording is still asked for.
      {"PRE_MEETING_TAKE_NOTES with a file link",
       [&] { alertAction("PRE_MEETING_TAKE_NOTES", "", "m", "file:///etc/passwd"); },
       {"event start Review/m"}, {}},
      {"TAKE_NOTES takes the meeting's title", [&] { alertAction("TAKE_NOTES", "zoom.exe", "live"); },
       {"event start Live one/live"}, {}},
      {"END_AND_START_RECORDING takes the ongoing candidate's title",
       [&] { alertAction("END_AND_START_RECORDING", "zoom.exe", ""); }, {"event restart Live one"}, {}},
      // Past the start-up grace a new call app refreshes the meetings first.
      {"detected app", [&] { detected("ms-teams.exe", "Teams"); }, {}, {}},
  };
  for (const auto& c : cases) {
    // Past the 5 s debounce, so the refresh a detection may start really fetches.
    clock.advance(6'000);
    settle();
    clearHost();
    launcher.launched.clear();
    const int fetches = meetings->upcomingFetches;
    c.act();
    Log got;
    // Only the "event " lines are compared; window and host calls are left out here.
    for (const auto& l : log)
      if (l.rfind("event ", 0) == 0) got.push_back(l);
    EXPECT_EQ(got, c.log) << c.what;
    EXPECT_EQ(launcher.launched, c.launched) << c.what;
    // Only the "detected app" case adds a fetch; the bool converts to 1 for that case.
    EXPECT_EQ(meetings->upcomingFetches, fetches + (std::string(c.what) == "detected app")) << c.what;
  }
  // The last detected app also gets the host's meeting-detected alert, with exactly its id and
  // name.
  EXPECT_EQ(alertsHost.last("showMeetingDetected"),
            (EncodableMap{{"bundleId", "ms-teams.exe"}, {"appName", "Teams"}}));

  // After a join the recording belongs to the next call app that turns up.
  alertAction("PRE_MEETING_TAKE_NOTES", "", "m");
  // After the take-notes join, the next detected app becomes the owner.
  detected("slack.exe", "Slack");
  EXPECT_EQ(detection->ownerAppId(), std::optional<std::string>("slack.exe"));

  // Disposed: the tray answers no more, but detection may still refresh.
  runTask(service->dispose());
  clearHost();
  launcher.launched.clear();
  // Opens nothing and asks for no recording.
  alertAction("PRE_MEETING_TAKE_NOTES", "", "m");
  alertAction("TAKE_NOTES", "zoom.exe", "live");
  EXPECT_TRUE(launcher.launched.empty());
  // TAKE_NOTES still asks for a recording, but without the title the tray used to supply.
  EXPECT_EQ(log, (Log{"event start -/live"}));
  // The refresh hook stays set after disposal.
  EXPECT_TRUE(detection->refreshMeetingsHook);
}

// The longest prefix of `text` that is whole UTF-8 and at most `bytes` long,
// found character by character.
std::string wholeCharactersWithin(const std::string& text, size_t bytes) {
  // Walks characters rather than bytes, so the cut never splits one. For "x" followed by two-byte
  // characters and a limit of 1024, that gives x and 511 of them, 1023 bytes; the next would make
  // 1025.
  std::string out;
  // Decoding only bytes + 8 keeps the 2 MB strings cheap while still covering any character that
  // crosses the limit.
  const QString chars = QString::fromUtf8(text.substr(0, bytes + 8));
  for (qsizetype i = 0; i < chars.size(); ++i) {
    // A surrogate pair is one character, taken as a unit of 2 chars.
    const qsizetype n = chars.at(i).isHighSurrogate() ? 2 : 1;
    const std::string next = chars.mid(i, n).toStdString();
    if (out.size() + next.size() > bytes) break;
    out += next;
    i += n - 1;
  }
  return out;
}

// Titles of 2 MB arrive through the service's JSON. Everywhere a title goes (tray map, alert,
// lookups, recording requests), it must be cut to at most 1024 bytes on a character boundary.
TEST_F(TrayServiceTest, TwoMegabyteTitlesFromTheServiceReachTheMapsAlertsAndRecordingTitlesCut) {
  start();
  clock.advance(MeetingDetectionService::kStartupGraceMs);
  const int64_t now = clock.nowMs();
  // 2 MB of one character after a prefix that puts the 1024-byte limit
  // inside a character.
  const struct {
    const char* what;
    const char* prefix;
    // The prefix length shifts the byte count so that the 1024-byte limit falls inside a character
    // of each width.
    const char* unit;
  } cases[] = {{"ASCII", "", "a"}, {"2-byte", "x", "\u00e9"}, {"3-byte", "xy", "\u20ac"},
               {"4-byte", "xyz", "\U0001F600"}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string title = c.prefix;
    while (title.size() < (2u << 20)) title += c.unit;
    // The expected cut, computed independently of the service.
    const std::string expected = wholeCharactersWithin(title, 1024);
    // The cut loses at most a few bytes, so an empty or much shorter title cannot pass.
    ASSERT_GT(expected.size(), 1020u);
    // As the service answers: an ongoing meeting, and one in five minutes
    // that gets its 10-minute alert at once.
    const std::string soon = "soon-" + std::to_string(++round);
    // Built through fromJson, the path the service's answers take, so any cut has to happen after
    // parsing.
    auto answer = [&](const std::string& id, int64_t startMs) {
      return CalendarMeetingDo::fromJson(Json{{"id", id},
                                              {"summary", title},
                                              {"start_time", iso(startMs)},
                                              {"end_time", iso(startMs + 3'600'000)},
                                              {"meeting_link", "https://zoom.us/j/1"},
                                              {"meeting_type", "zoom"}});
    };
    // Past the debounce, so each round's load fetches anew.
    clock.advance(6'000);
    clearHost();
    // The upcoming meeting has a new id each round, so its 10-minute alert is planned again rather
    // than counted as already shown.
    load({answer("live", now - 60'000)}, {answer(soon, clock.nowMs() + 5 * 60'000)});

    // The tray map, the alert and the lookups carry the cut title.
    const EncodableMap state = trayHost.last("pushState");
    // Both meetings fall on today: the ongoing one and the one five minutes away.
    const auto& today = state.find("today")->get<EncodableList>();
    ASSERT_EQ(today.size(), 2u);
    for (const auto& m : today) EXPECT_EQ(*m.get<EncodableMap>().find("title"), EncodableValue(expected));
    ASSERT_FALSE(alerts().empty());
    EXPECT_EQ(*alerts().back().find("bigText"), EncodableValue(expected));
    EXPECT_EQ(service->meetingTitleForId("live"), expected);
    // Only the ongoing meeting is a candidate for the app.
    const auto candidates = service->ongoingMeetingCandidatesForBundle("zoom.exe");
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].title, expected);

    // Each way a meeting becomes a recording asks for it under the cut
    // title: the row's record key, "Join & take notes" from the alert, and
    // meeting detection's title lookup.
    log.clear();
    // Three routes to a recording, each of which must carry the cut title.
    trayHost.send("action", EncodableMap{{"key", "record:live"}});
    alertAction("PRE_MEETING_TAKE_NOTES", "", "live");
    alertAction("TAKE_NOTES", "zoom.exe", "live");
    settle();
    Log starts;
    for (const auto& l : log)
      if (l.rfind("event start ", 0) == 0) starts.push_back(l);
    // Three identical start requests, one per route.
    EXPECT_EQ(starts, Log(3, "event start " + expected + "/live"));
  }
}

// Toast responses go through the notification handler to the tray, and stop doing so once the tray
// is disposed.
TEST_F(TrayServiceTest, ToastResponsesReachTheTrayUntilItIsDisposed) {
  start();
  const int64_t now = localNoon();
  load({}, {record("m", now + 3'600'000, now + 7'200'000, "https://meet.example/m", "Review")});
  // The recording toast's id; the id after it stands for any other toast, which must do nothing.
  const int32_t recordingToast = LocalNotificationHandler::kRecordingNotificationId;
  const struct {
    int32_t id;
    const char* action;
    const char* payload;
    Log log;
    std::vector<std::string> launched;
  } cases[] = {
      {0, "TAKE_NOTES", "m|https://meet.example/from-toast", {"event start Review/m"}, {"https://meet.example/from-toast"}},
      {0, "TAKE_NOTES", "m", {"event start Review/m"}, {"https://meet.example/m"}},
      {0, "TAKE_NOTES", "m|file:///etc/passwd", {"event start Review/m"}, {}},
      {recordingToast, "default", "", {"window.show", "window.focus", "event start -/-"}, {}},
      {recordingToast + 1, "default", "", {}, {}},
  };
  auto run = [&](bool disposed) {
    for (const auto& c : cases) {
      clearHost();
      launcher.launched.clear();
      // Delivers the response directly, as the handler would on a toast click, since this backend
      // shows no toasts.
      notifications._onNotificationResponse(c.id, c.action, c.payload);
      settle();
      Log got;
      for (const auto& l : log)
        if (l.rfind("event ", 0) == 0 || l.rfind("window.", 0) == 0) got.push_back(l);
      // After disposal every case must log and launch nothing.
      EXPECT_EQ(got, disposed ? Log{} : c.log) << c.action << " " << c.payload << (disposed ? " (disposed)" : "");
      EXPECT_EQ(launcher.launched, disposed ? std::vector<std::string>{} : c.launched) << c.payload;
    }
  };
  run(false);
  runTask(service->dispose());
  run(true);
}

// A quit from the tray stops monitoring, disposes the tray host, prepares and exits with 0 in that
// order, and leaves a running recording untouched.
TEST_F(TrayServiceTest, QuitDisposesRemovesTheTrayPreparesAndExitsWithoutStoppingTheRecording) {
  start();
  coordinator.onRecordingStarted(0);
  settle();
  clearHost();
  trayHost.send("action", EncodableMap{{"key", "quit"}});
  // The quit finishes asynchronously; its last step is the logged exit.
  ASSERT_TRUE(waitUntil([&] { return !log.empty() && log.back() == "exit 0"; }));
  EXPECT_EQ(log, (Log{"stopMonitoring", "disposeTray", "prepareForQuit", "exit 0"}));
  // Both window listeners are cleared and the service is no longer initialised.
  EXPECT_FALSE(window.closeListener);
  EXPECT_FALSE(window.eventListener);
  EXPECT_FALSE(service->initialized());
  EXPECT_TRUE(coordinator.isRecording);  // neither stopped nor discarded
  // No timer is left on the fake clock.
  EXPECT_EQ(clock.activeTimers(), 0);    // the re-push timer is gone
}

// A close of the main window only hides it; the service stays initialised.
TEST_F(TrayServiceTest, ClosingTheMainWindowHidesItAndTheAppRuns) {
  start();
  ASSERT_TRUE(window.closeListener);
  clearHost();
  window.closeListener();
  EXPECT_EQ(log, (Log{"window.hide"}));
  EXPECT_TRUE(service->initialized());
}

// With no window manager at start-up, the tray and pill still start. The first action needing the
// window installs prevent-close and both listeners.
TEST_F(TrayServiceTest, AWindowManagerMissingAtStartUpIsInstalledAtItsFirstUse) {
  windowRegistered = false;
  start();
  // The pill still shows even without a window manager.
  EXPECT_EQ(pillHost.count("show"), 1);  // tray and pill work without it
  EXPECT_FALSE(window.closeListener);
  windowRegistered = true;
  // The first use after the manager appears.
  trayHost.send("action", EncodableMap{{"key", "open_main"}});
  settle();
  EXPECT_TRUE(window.preventClose);
  ASSERT_TRUE(window.closeListener);
  ASSERT_TRUE(window.eventListener);
}

// While the popover is open, level changes reach the tray at most once per 100 ms; after it
// closes, none do.
TEST_F(TrayServiceTest, LevelRelayThrottlesToOneSendPerHundredMillisecondsWhileOpen) {
  start();
  trayHost.send("popoverOpened", {});
  settle();
  // Ten updates 30 ms apart. The first goes out at 30 ms, the next one at least 100 ms later is at
  // 150, then 270, so three sends.
  for (int i = 1; i <= 10; ++i) {  // every 30 ms for 300 ms
    clock.advance(30);
    level.setValue(i / 100.0);
  }
  settle();
  EXPECT_EQ(trayHost.count("pushLevel"), 3);  // at 30, 150 and 270 ms
  trayHost.send("popoverClosed", {});
  settle();
  // After the close, a level change even 500 ms later sends nothing.
  clock.advance(500);
  level.setValue(0.9);
  settle();
  EXPECT_EQ(trayHost.count("pushLevel"), 3);
}

}  // namespace
}  // namespace norvo
