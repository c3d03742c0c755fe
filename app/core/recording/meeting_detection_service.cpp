/*
 * Turns the host monitor's microphone reports into tracked calls, popup alerts and automatic
 * recording stops. start() installs handlers on both channels, subscribes to recording stop and
 * cancel events, then asks the host to begin monitoring. Each detection report updates
 * activeCalls; a newly capturing app then passes through the sign-in, owner, adoption, quiet,
 * grace and cooldown rules before an alert is requested. Alert buttons come back through
 * _handleNotification and become bus events, coordinator calls or consent answers. The shared
 * _alive flag lets timers, bus callbacks and detached coroutines see that the service was
 * destroyed.
 */
#include "core/recording/meeting_detection_service.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "core/app_engine.h"
#include "core/app_model.h"
#include "core/events.h"
#include "core/global_members.h"
#include "core/live_activity/recording_coordinator.h"
#include "support/logging.h"
#include "support/module_owned.h"
#include "support/tasks.h"
#include "support/text.h"
#include "toolkit/method_channel.h"
#include "toolkit/plugins.h"

namespace norvo {
namespace {

// Names of well-known meeting apps by their exact id.
constexpr std::array<std::pair<const char*, const char*>, 15> kDisplayNames{{
    {"com.google.Chrome", "Chrome"},
    {"com.apple.Safari", "Safari"},
    {"com.microsoft.edgemac", "Microsoft Edge"},
    {"org.mozilla.firefox", "Firefox"},
    {"us.zoom.xos", "Zoom"},
    {"com.microsoft.teams", "Microsoft Teams"},
    {"com.microsoft.teams2", "Microsoft Teams"},
    {"com.tinyspeck.slackmacgap", "Slack"},
    {"com.hnc.Discord", "Discord"},
    {"com.brave.Browser", "Brave"},
    {"company.thebrowser.Browser", "Arc"},
    {"com.cisco.webexmeetingsapp", "Webex"},
    {"com.skype.skype", "Skype"},
    {"com.apple.facetime", "FaceTime"},
    {"net.whatsapp.WhatsApp", "WhatsApp"},
}};

// Linear, exact and case-sensitive match against the table; for example "us.zoom.xos" gives "Zoom"
// and "US.ZOOM.XOS" gives nothing.
std::optional<std::string> tableName(const std::string& id) {
  for (const auto& [key, name] : kDisplayNames)
    if (id == key) return std::string(name);
  return std::nullopt;
}

// Picks a name in three steps: the table entry for the canonical id, then the host's name unless
// it is empty or just repeats the reported id, then the last dotted segment. For example
// "com.example.Meet" reported with name "com.example.Meet" gives "Meet"; an id without a dot is
// returned whole.
std::string displayNameFor(const std::string& canonicalId, const std::string& reportedId,
                           const std::string& reportedName) {
  if (auto name = tableName(canonicalId)) return *name;
  if (!reportedName.empty() && reportedName != reportedId) return reportedName;
  const auto dot = canonicalId.rfind('.');
  return dot == std::string::npos ? canonicalId : canonicalId.substr(dot + 1);
}

// An absent value reads as the empty string, which callers treat as "not given".
std::string textArg(const EncodableValue& args, const std::string& key) {
  return args.stringField(key).value_or("");
}

std::optional<std::string> nonEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Needs both the logged-in flag and a non-empty access token.
bool sessionSignedIn() {
  try {
    if (!AppModel::isLoggedInNotifier().value()) return false;
    const auto token = AppModel::getAppToken();
    return token && token->accessToken && !token->accessToken->empty();
  } catch (const std::exception&) {
    return false;  // no session store yet: nobody is signed in
  }
}

// Throws when there is no window plugin, so the caller that awaits it sees the failure.
QCoro::Task<> showAndFocusMainWindow() {
  auto* window = AppEngine::plugin<WindowManagerPlugin>();
  if (!window) throw std::runtime_error("no main window");
  window->show();
  window->focus();
  co_return;
}

// Without a URL launcher plugin the link is silently not opened.
void openInBrowser(const std::string& url) {
  if (auto* launcher = AppEngine::plugin<UrlLauncherPlugin>()) launcher->launchUrl(url);
}

}  // namespace

namespace {
// The slot is allocated once and never deleted, so static destruction never tears it down.
ModuleOwned<MeetingDetectionService>& detectionSlot() {
  static auto* slot = new ModuleOwned<MeetingDetectionService>();
  return *slot;
}
}  // namespace

// Without an engine context the service is built with no messenger, so every host request is
// logged as failing.
std::shared_ptr<MeetingDetectionService> MeetingDetectionService::instance() {
  return detectionSlot().shared([] {
    return std::make_shared<MeetingDetectionService>(AppEngine::context() ? AppEngine::context()->messenger() : nullptr,
                                                     GlobalMembers::eventBus(), RecordingCoordinator::instance());
  });
}

void MeetingDetectionService::endInstance() { detectionSlot().end(); }

MeetingDetectionService::MeetingDetectionService(BinaryMessenger* messenger, EventBus& bus,
                                                 RecordingCoordinator& coordinator, Clock& clock)
    : isSignedIn(sessionSignedIn),
      focusMainWindow(showAndFocusMainWindow),
      openExternalUrl(openInBrowser),
      _messenger(messenger),
      _bus(bus),
      _coordinator(coordinator),
      _clock(clock) {}

// The flag goes false first, so pending timers, bus callbacks and suspended coroutines holding a
// copy of _alive stop before touching members. The handlers capture `this`, so they must be
// cleared here.
MeetingDetectionService::~MeetingDetectionService() {
  *_alive = false;
  if (_ownerReleaseTimer) _ownerReleaseTimer->stop();
  if (_handlersInstalled) {
    MethodChannel(_messenger, kDetectionChannel).setMethodCallHandler({});
    MethodChannel(_messenger, kAlertsChannel).setMethodCallHandler({});
  }
}

// ---- lifecycle ----

QCoro::Task<> MeetingDetectionService::start() {
  // Calling it again is a no-op until stop() has run.
  if (_started) co_return;
  // Set before any wait, so a second start meanwhile returns at once.
  _started = true;
  _startedAt = _clock.nowMs();
  if (_messenger && !_handlersInstalled) {
    // Installed once; they stay after a stop.
    _handlersInstalled = true;
    // Each reply is sent before the call is handled, so the host never waits on the rules.
    MethodChannel(_messenger, kDetectionChannel).setMethodCallHandler([this](const MethodCall& call, MethodReply reply) {
      reply.success();
      _handleDetection(call);
    });
    MethodChannel(_messenger, kAlertsChannel).setMethodCallHandler([this](const MethodCall& call, MethodReply reply) {
      reply.success();
      _handleNotification(call);
    });
  }
  // The bus callbacks hold only a weak copy, so a callback that fires after destruction does
  // nothing.
  std::weak_ptr<bool> alive = _alive;
  _stopSubscription = _bus.on<LiveRecordingStopEvent>([this, alive](const LiveRecordingStopEvent&) {
    if (auto a = alive.lock(); a && *a) _onRecordingSessionEnded();
  });
  _cancelSubscription = _bus.on<LiveRecordingCancelEvent>([this, alive](const LiveRecordingCancelEvent&) {
    if (auto a = alive.lock(); a && *a) _onRecordingSessionEnded();
  });
  // With no messenger the service still counts as started and subscribed, so stop() still unwinds
  // it.
  if (!_messenger) {
    logLine("MeetingDetection: startMonitoring failed: the meeting detection channel is not available");
    co_return;
  }
  auto call = MethodChannel(_messenger, kDetectionChannel).invokeMethod("startMonitoring");
  const MethodResult result = co_await std::move(call);
  if (!result.isSuccess()) {
    logLine("MeetingDetection: startMonitoring failed: " +
            failureText(result, kDetectionChannel, "startMonitoring"));
    co_return;
  }
  logLine("🪧 MeetingDetectionService started");
}

QCoro::Task<> MeetingDetectionService::stop() {
  if (!_started) co_return;
  _started = false;
  // Stops a pending owner-release timer so it cannot end a recording after monitoring has stopped.
  if (_ownerReleaseTimer) _ownerReleaseTimer->stop();
  _stopSubscription.reset();
  _cancelSubscription.reset();
  if (!_messenger) co_return;
  // A failed stop is of no interest: the monitor is going away either way.
  auto call = MethodChannel(_messenger, kDetectionChannel).invokeMethod("stopMonitoring");
  co_await std::move(call);
}

// ---- tracking ----

std::string MeetingDetectionService::canonicalBundle(const std::string& id) {
  // Searches a lowercased copy but cuts the original, so case is kept. For example
  // "com.google.Chrome.Helper.Renderer" gives "com.google.Chrome", and "com.apple.WebKit.GPU"
  // gives "com.apple.Safari". A ".helper" at position 0 is not cut.
  const auto helper = asciiLower(id).find(".helper");
  if (helper != std::string::npos && helper > 0) return id.substr(0, helper);
  if (id.rfind("com.apple.WebKit.", 0) == 0 || id == "com.apple.SafariViewService") return "com.apple.Safari";
  return id;
}

// With no owner every active app is eligible.
ActiveCalls MeetingDetectionService::eligibleActiveCallApps() const {
  ActiveCalls eligible;
  for (const auto& app : activeCalls.value())
    if (!_ownerAppId || app.id != *_ownerAppId) eligible.push_back(app);
  return eligible;
}

// A repeat report for a known app replaces its entry in place and keeps the old icon when the new
// report has none. An unknown app is appended and logged. Either way the app becomes the last
// tracked one, and the whole list is set anew.
void MeetingDetectionService::_trackActiveCall(const std::string& bundleId, const std::string& appName,
                                               std::optional<std::vector<uint8_t>> icon) {
  const std::string id = canonicalBundle(bundleId);
  ActiveCalls next = activeCalls.value();
  auto held = std::find_if(next.begin(), next.end(), [&](const ActiveCallApp& a) { return a.id == id; });
  if (!icon && held != next.end()) icon = held->iconPng;
  ActiveCallApp app{id, displayNameFor(id, bundleId, appName), std::move(icon)};
  if (held != next.end()) {
    *held = std::move(app);  // keeps its place in the order
  } else {
    logLine("🪧 Call detected in " + id);
    next.push_back(std::move(app));
  }
  _lastTrackedAppId = id;
  activeCalls.setValue(std::move(next));
}

// An id that is not tracked changes nothing and publishes nothing. If the removed app was the last
// tracked one, the role passes to the remaining entry that was first tracked most recently, or to
// none.
void MeetingDetectionService::_untrackActiveCall(const std::string& bundleId) {
  const std::string id = canonicalBundle(bundleId);
  ActiveCalls next = activeCalls.value();
  auto held = std::find_if(next.begin(), next.end(), [&](const ActiveCallApp& a) { return a.id == id; });
  if (held == next.end()) return;
  next.erase(held);
  if (_lastTrackedAppId == id)
    _lastTrackedAppId = next.empty() ? std::nullopt : std::optional<std::string>(next.back().id);
  activeCalls.setValue(std::move(next));
}

// Any of the three known reports runs captureChangeHook. "onCapturingAppsChanged" gets no other
// handling here.
void MeetingDetectionService::_handleDetection(const MethodCall& call) {
  const bool known = call.method == "onMeetingAppDetected" || call.method == "onMeetingAppEnded" ||
                     call.method == "onCapturingAppsChanged";
  if (!known) return;
  if (captureChangeHook) captureChangeHook();
  if (call.method == "onMeetingAppDetected") {
    const std::string bundleId = textArg(call.arguments, "bundleId");
    const std::string appName = call.arguments.stringField("appName").value_or(bundleId);
    if (!bundleId.empty()) {
      std::optional<std::vector<uint8_t>> icon;
      // The icon is taken only when the field holds raw bytes.
      if (const auto* field = call.arguments.field("iconPng"))
        if (const auto* bytes = field->getIf<EncodableValue::Bytes>()) icon = *bytes;
      _trackActiveCall(bundleId, appName, std::move(icon));
    }
    // The rules run detached for every detection report, independent of whether it was tracked.
    startDetached(_onMeetingAppDetected(bundleId, appName), "MeetingDetection: detection rules");
  } else if (call.method == "onMeetingAppEnded") {
    const std::string bundleId = textArg(call.arguments, "bundleId");
    if (bundleId.empty()) return;
    _untrackActiveCall(bundleId);
    const std::string id = canonicalBundle(bundleId);
    // Forgetting the seen time means the app's next detection is not held back by the cooldown.
    std::erase_if(_lastSeenAt, [&](const auto& seen) { return seen.first == id; });
    // The recording ends 5 s later unless the owner captures again first; _onMeetingAppDetected
    // cancels the timer in that case.
    if (_ownerAppId == id && _recordingInProgress()) _scheduleOwnerReleaseStop(id);
  }
}

bool MeetingDetectionService::_recordingInProgress() const { return _coordinator.isRecording; }

// ---- detection rules ----

QCoro::Task<> MeetingDetectionService::_onMeetingAppDetected(std::string bundleId, std::string appName) {
  // The time is read once, before any wait, so every rule below judges the same moment.
  const int64_t now = _clock.nowMs();
  // An unset isSignedIn counts as signed out.
  if (!isSignedIn || !isSignedIn()) {
    logLine("🪧 Meeting detected but user is logged out — suppressing popup");
    co_return;
  }
  const std::string id = canonicalBundle(bundleId);
  if (_ownerAppId == id) {
    // The owner captures again: it only switched devices or rejoined.
    if (_ownerReleaseTimer) _ownerReleaseTimer->stop();
    co_return;
  }
  // markSeen records `now` for the app, updating its entry or appending one.
  auto seen = std::find_if(_lastSeenAt.begin(), _lastSeenAt.end(), [&](const auto& s) { return s.first == id; });
  const auto markSeen = [&] {
    if (seen != _lastSeenAt.end())
      seen->second = now;
    else
      _lastSeenAt.emplace_back(id, now);
  };
  // Inside an adoption window the first non-owner app to capture becomes the owner, without an
  // alert. For example, a window opened at t=1000 ms lasts until 121000, so a detection at 60000
  // is adopted.
  if (_adoptionDeadline && now < *_adoptionDeadline && !_ownerAppId) {
    _ownerAppId = id;
    _adoptionDeadline.reset();
    markSeen();
    logLine("🪧 " + id + " adopted as the pre-meeting recording owner");
    co_return;
  }
  // This return does not mark the app seen, so a detection after the quiet period is not held back
  // by the cooldown.
  if (_lastRecordingEndedAt && now - *_lastRecordingEndedAt < kQuietAfterRecordingMs) {
    logLine("🪧 Ignoring " + id + " — a recording just ended");
    co_return;
  }
  // Marking seen here carries the startup detection into the cooldown. For example, with a start
  // at 0 and a report at 20000, a report at 40000 is silent and one at 50000 raises the alert.
  if (_startedAt && now - *_startedAt < kStartupGraceMs) {
    markSeen();
    logLine("🪧 Ignoring " + id + " — within startup grace");
    co_return;
  }
  // A suppressed repeat leaves the earlier time in place, so the cooldown counts from the last
  // time the app passed the rules, not from each report.
  if (seen != _lastSeenAt.end() && now - seen->second < kCooldownMs) co_return;
  markSeen();
  const std::string name = displayNameFor(id, bundleId, appName);

  // While recording, the alert offers to end or switch the recording instead.
  if (_recordingInProgress()) {
    _requestDetached("showSwitchRecordingAlert",
                     EncodableMap{{"bundleId", id},
                                  {"appName", name},
                                  {"title", "New meeting detected"},
                                  {"subtitle", "You're currently recording."},
                                  {"buttonLabel", "End recording"},
                                  {"secondaryButtonLabel", "End recording & start new recording"}},
                     "MeetingDetection: showSwitchRecordingAlert failed: ");
    co_return;
  }
  // A failed refresh is only logged and the alert is still shown. `alive` is a shared copy, so
  // reading it after the wait is valid even if the service is gone.
  if (refreshMeetingsHook) {
    // The tray's meeting list should be fresh before the alert offers it.
    auto alive = _alive;
    try {
      co_await refreshMeetingsHook();
    } catch (const std::exception& e) {
      logLine(std::string("MeetingDetection: refreshing meetings failed: ") + e.what());
    }
    if (!*alive) co_return;
  }
  _requestDetached("showMeetingDetected", EncodableMap{{"bundleId", id}, {"appName", name}},
                   "MeetingDetection: show notification failed: ");
}

// A single timer is created lazily and reused. Stopping it before each start keeps at most one
// release stop pending.
void MeetingDetectionService::_scheduleOwnerReleaseStop(const std::string& appId) {
  if (!_ownerReleaseTimer) _ownerReleaseTimer = _clock.createTimer();
  _ownerReleaseTimer->stop();
  std::weak_ptr<bool> alive = _alive;
  _ownerReleaseTimer->start(kOwnerReleaseMs, false, [this, alive, appId] {
    auto a = alive.lock();
    if (!a || !*a) return;
    // The stop is skipped if ownership changed or the recording already ended while the timer ran.
    if (_ownerAppId != appId || !_recordingInProgress()) return;
    logLine("🛑 Meeting app released mic — auto-stopping recording");
    _ownerAppId.reset();
    // focusMainWindow is passed by value into the coroutine's frame, so the focus step does not
    // depend on the service surviving. Any failure is only logged.
    if (focusMainWindow)
      startDetached(
          [](std::function<QCoro::Task<>()> focus) -> QCoro::Task<> {
            try {
              co_await focus();
            } catch (const std::exception& e) {
              logLine(std::string("MeetingDetection: focus failed: ") + e.what());
            }
          }(focusMainWindow),
          "MeetingDetection: focus");
    _coordinator.endRecordingFromActivity();
  });
}

// Runs on both stop and cancel events. It clears ownership and any adoption window, and opens the
// 10 s quiet window.
void MeetingDetectionService::_onRecordingSessionEnded() {
  if (_ownerReleaseTimer) _ownerReleaseTimer->stop();
  _ownerAppId.reset();
  _adoptionDeadline.reset();
  _lastRecordingEndedAt = _clock.nowMs();
}

// The owner is set before the start request fires; an empty id leaves no owner. A title is looked
// up only when there is both a meeting id and a title hook.
QCoro::Task<> MeetingDetectionService::startRecordingForApp(std::string bundleId,
                                                            std::optional<std::string> meetingId) {
  _ownerAppId = bundleId.empty() ? std::nullopt : std::optional<std::string>(canonicalBundle(bundleId));
  std::optional<std::string> title;
  if (meetingId && meetingTitleHook) title = meetingTitleHook(*meetingId);
  _bus.fire(TrayStartRecordingRequestEvent(std::move(title), std::move(meetingId)));
  co_return;
}

// Clearing the end time stops the quiet window from silencing detections in the new recording. The
// 120 s adoption window lets the meeting app that joins become the owner.
void MeetingDetectionService::notePreMeetingRecordingStarted() {
  if (_ownerReleaseTimer) _ownerReleaseTimer->stop();
  _ownerAppId.reset();
  _lastRecordingEndedAt.reset();
  _adoptionDeadline = _clock.nowMs() + kPreMeetingAdoptionMs;
}

// Opens a 300 s window only when there is no owner yet; an existing owner is kept.
void MeetingDetectionService::noteJoiningRecordedMeeting() {
  if (!_ownerAppId) _adoptionDeadline = _clock.nowMs() + kJoiningAdoptionMs;
}

// ---- questions of other parts ----

QCoro::Task<std::vector<std::string>> MeetingDetectionService::capturingApps() {
  // Returns canonical ids without duplicates, in order of first appearance, or an empty list on
  // any failure. For example ["com.google.Chrome.helper", "com.google.Chrome", ""] gives
  // ["com.google.Chrome"].
  std::vector<std::string> apps;
  if (!_messenger) {
    logLine("MeetingDetection: getCapturingApps failed: the meeting detection channel is not available");
    co_return apps;
  }
  auto call = MethodChannel(_messenger, kDetectionChannel).invokeMethod("getCapturingApps");
  const MethodResult result = co_await std::move(call);
  if (!result.isSuccess()) {
    logLine("MeetingDetection: getCapturingApps failed: " +
            failureText(result, kDetectionChannel, "getCapturingApps"));
    co_return apps;
  }
  if (const auto* list = result.value.getIf<EncodableList>()) {
    for (const auto& entry : *list) {
      const auto* text = entry.getIf<std::string>();
      if (!text || text->empty()) continue;
      std::string id = canonicalBundle(*text);
      if (std::find(apps.begin(), apps.end(), id) == apps.end()) apps.push_back(std::move(id));
    }
  }
  co_return apps;
}

// Unlike displayNameFor, there is no host-name or last-segment fallback: an id that is not in the
// table is returned as is.
std::string MeetingDetectionService::friendlyName(const std::string& appId) {
  return tableName(appId).value_or(appId);
}

// ---- alerts gateway ----

QCoro::Task<bool> MeetingDetectionService::_request(std::string method, EncodableValue arguments,
                                                    std::string failLog) {
  if (!_messenger) {
    logLine(failLog + "the alerts channel is not available");
    co_return false;
  }
  auto call = MethodChannel(_messenger, kAlertsChannel).invokeMethod(method, std::move(arguments));
  const MethodResult result = co_await std::move(call);
  if (result.isSuccess()) co_return true;
  logLine(failLog + failureText(result, kAlertsChannel, method));
  co_return false;
}

// Any pending consent question is answered "no" before the newer alert is sent.
void MeetingDetectionService::_requestDetached(std::string method, EncodableValue arguments, std::string failLog) {
  // The popup shows one alert at a time: a newer one hides the consent
  // question, which then can no longer be answered.
  _resolveConsent(ConsentAnswer::no);
  startDetached(_request(std::move(method), std::move(arguments), std::move(failLog)), "MeetingDetection: alert");
}

namespace {
// Required keys are always present, with a missing link sent as "". Optional labels and action ids
// are left out entirely when unset.
EncodableMap preMeetingAlertMap(const PreMeetingAlert& alert) {
  EncodableMap map{{"meetingId", alert.meetingId},
                   {"meetingLink", alert.meetingLink.value_or("")},
                   {"title", alert.title},
                   {"subtitle", alert.subtitle},
                   {"bigText", alert.bigText},
                   {"buttonLabel", alert.buttonLabel},
                   {"showButton", alert.showButton},
                   {"sticky", alert.sticky}};
  const auto optional = [&map](const char* key, const std::optional<std::string>& value) {
    if (value) map.set(key, *value);
  };
  optional("secondaryButtonLabel", alert.secondaryButtonLabel);
  optional("primaryActionId", alert.primaryActionId);
  optional("secondaryActionId", alert.secondaryActionId);
  optional("tertiaryButtonLabel", alert.tertiaryButtonLabel);
  optional("tertiaryActionId", alert.tertiaryActionId);
  return map;
}
}  // namespace

QCoro::Task<> MeetingDetectionService::showPreMeetingAlert(PreMeetingAlert alert) {
  _resolveConsent(ConsentAnswer::no);
  auto request = _request("showPreMeetingAlert", preMeetingAlertMap(alert),
                          "MeetingDetection: showPreMeetingAlert failed: ");
  co_await std::move(request);
}

QCoro::Task<> MeetingDetectionService::dismissAlerts() {
  // Hides the consent question too, if it is the alert on screen.
  _resolveConsent(ConsentAnswer::no);
  auto request = _request("dismissAll", EncodableValue(), "MeetingDetection: dismissAll failed: ");
  co_await std::move(request);
}

// The slot is opened before the alert is sent, so an early answer is not lost. The question is
// sent through _request, not _requestDetached, so it does not cancel itself. Any later alert
// request answers it "no".
QCoro::Task<ConsentAnswer> MeetingDetectionService::promptInformedConsent() {
  auto answer = _pendingConsent.open();
  PreMeetingAlert alert;
  alert.title = "Recording notice";
  alert.subtitle = "Have you informed all participants that you're being recorded?";
  alert.buttonLabel = "Yes";
  alert.sticky = true;
  alert.secondaryButtonLabel = "Not needed";
  alert.tertiaryButtonLabel = "No";
  alert.primaryActionId = "DISCLOSURE_CONSENT_YES";
  alert.secondaryActionId = "DISCLOSURE_CONSENT_NO_NEED";
  alert.tertiaryActionId = "DISCLOSURE_CONSENT_NO";
  auto alive = _alive;
  auto show = _request("showPreMeetingAlert", preMeetingAlertMap(alert),
                       "MeetingDetection: showPreMeetingAlert failed: ");
  const bool shown = co_await std::move(show);
  // Nobody can answer a question that is not on screen.
  if (!shown && *alive) _resolveConsent(ConsentAnswer::no);
  co_return co_await std::move(answer);
}

// Every answer goes through here, whether it comes from a popup button or from another alert
// taking the screen.
void MeetingDetectionService::_resolveConsent(ConsentAnswer answer) { _pendingConsent.answer(answer); }

void MeetingDetectionService::_handleNotification(const MethodCall& call) {
  if (call.method != "onNotificationAction") return;
  const EncodableValue& args = call.arguments;
  const std::string actionId = textArg(args, "actionId");
  const std::string bundleId = textArg(args, "bundleId");
  const std::string meetingId = textArg(args, "meetingId");
  const std::string meetingLink = textArg(args, "meetingLink");

  if (actionId == "TAKE_NOTES") {
    startDetached(startRecordingForApp(bundleId, nonEmpty(meetingId)), "MeetingDetection: TAKE_NOTES");
  } else if (actionId == "PRE_MEETING_TAKE_NOTES") {
    // The meeting link is passed only when non-empty.
    if (joinAndTakeNotesHook) joinAndTakeNotesHook(meetingId, nonEmpty(meetingLink));
  } else if (actionId == "PRE_MEETING_END_AND_RECORD") {
    // Opens the meeting, then opens the adoption window so the app that joins it is adopted as
    // owner before the restart request fires.
    if (!meetingLink.empty() && openExternalUrl) openExternalUrl(meetingLink);
    notePreMeetingRecordingStarted();
    std::optional<std::string> title;
    if (!meetingId.empty() && meetingTitleHook) title = meetingTitleHook(meetingId);
    _bus.fire(TrayRestartRecordingRequestEvent(std::move(title)));
  } else if (actionId == "END_RECORDING") {
    _coordinator.endRecordingFromActivity();
  } else if (actionId == "END_AND_START_RECORDING") {
    // The switch alert's app becomes the owner of the new recording, and the title comes from the
    // first meeting candidate for that app.
    _ownerAppId = bundleId.empty() ? std::nullopt : std::optional<std::string>(canonicalBundle(bundleId));
    std::optional<std::string> title;
    if (meetingCandidatesHook) {
      const auto candidates = meetingCandidatesHook(_ownerAppId.value_or(""));
      if (!candidates.empty()) title = candidates.front().title;
    }
    _bus.fire(TrayRestartRecordingRequestEvent(std::move(title)));
  } else if (actionId == "DISCLOSURE_CONSENT_YES") {
    _resolveConsent(ConsentAnswer::yes);
  } else if (actionId == "DISCLOSURE_CONSENT_NO_NEED") {
    _resolveConsent(ConsentAnswer::noNeed);
  } else if (actionId == "DISCLOSURE_CONSENT_NO" || actionId == "DISMISS") {
    _resolveConsent(ConsentAnswer::no);
  } else if (actionId == "DISCLOSURE_DISMISS_CRITICAL") {
    if (dismissCriticalHook) dismissCriticalHook();
  }
  // "PRE_MEETING_KEEP_RECORDING", "UNKNOWN" and anything else: nothing.
}

}  // namespace norvo
