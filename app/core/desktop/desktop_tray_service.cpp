/*
 * Drives the desktop tray, its popover and the floating recording pill from three inputs:
 * recording state, sign-in state and the user's calendar meetings. It also turns clicks in them
 * into app actions. All collaborators arrive in a Deps bundle; instance() builds the real one and
 * keeps a single service in a module-owned slot. initialize() wires callbacks on the tray, pill,
 * detection, notifications, sign-in notifier and event bus. After that, state changes rebuild the
 * maps from buildTrayState and buildPillState and push them to the native bridges. Fetched
 * meetings are grouped by day and drive timed alerts. The shared alive_ flag stops queued work
 * after destruction, and _accountEpoch drops results that a logout overtook.
 */
#include "core/desktop/desktop_tray_service.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <array>
#include <string_view>

#include "core/app_engine.h"
#include "core/app_model.h"
#include "core/recording/meeting_detection_service.h"
#include "core/events.h"
#include "core/global_members.h"
#include "core/live_activity/recording_coordinator.h"
#include "core/notifications/local_notification_handler.h"
#include "core/pending_web_path.h"
#include "core/recording/recording_session_service.h"
#include "core/web_shell/web_shell_bridge.h"
#include "network_core/meetings_repository.h"
#include "support/input_limits.h"
#include "support/logging.h"
#include "support/module_owned.h"
#include "support/service_locator.h"
#include "support/tasks.h"
#include "toolkit/callback_awaitable.h"

namespace norvo {

namespace {

// Serves both as the fallback title and as the value _sanitizeMeetingTitle rejects, so an untitled
// meeting passes on no title.
constexpr const char* kUntitled = "Untitled meeting";
// Day boundaries are this many milliseconds after local midnight, not the next local midnight.
constexpr int64_t kDayMs = 86'400'000;

std::string lowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Text that is unset, empty or unparsable gives no time, which makes _toItem drop the record.
std::optional<int64_t> parseIsoMs(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  QDateTime t = QDateTime::fromString(QString::fromStdString(*text), Qt::ISODateWithMs);
  if (!t.isValid()) return std::nullopt;
  return t.toMSecsSinceEpoch();
}

// An unset value becomes a null entry, so the key is still present in the map.
EncodableValue optText(const std::optional<std::string>& v) { return v ? EncodableValue(*v) : EncodableValue(); }
EncodableValue optInt(const std::optional<int64_t>& v) { return v ? EncodableValue(*v) : EncodableValue(); }

// iconPng is added only when the app has one; otherwise the key is absent.
EncodableMap callAppJson(const ActiveCallApp& app) {
  EncodableMap m{{"bundleId", app.id}, {"appName", app.name}};
  if (app.iconPng) m.set("iconPng", EncodableValue::Bytes(*app.iconPng));
  return m;
}

// Connects the coordinator's tray port to this service. The port's calls return nothing, so the
// asynchronous setters are started detached.
class TrayPortAdapter final : public RecordingTrayPort {
 public:
  explicit TrayPortAdapter(DesktopTrayService& service) : service_(service) {}
  void setRecordingState(int64_t elapsed, bool isPaused, bool isRecording) override {
    startDetached(service_.setRecordingState(elapsed, isPaused, isRecording), "tray setRecordingState");
  }
  void setRecordingTitle(const std::string& title) override {
    startDetached(service_.setRecordingTitle(title), "tray setRecordingTitle");
  }
  void setDisclosure(const DisclosureState& state) override { service_.setDisclosure(state); }
  // Only the pointer is stored. The popover relay subscribes to it the next time the popover
  // opens.
  void setLevelSource(ValueNotifier<double>* level) override { service_.levelNotifier = level; }

 private:
  DesktopTrayService& service_;
};

}  // namespace

namespace {
// The schemes the meeting apps of the call-state table register for their
// join links: Zoom, Microsoft Teams and Slack.
constexpr std::array<std::string_view, 4> kMeetingAppSchemes{"zoommtg", "zoomus", "msteams", "slack"};
}  // namespace

bool isOpenableMeetingLink(const std::string& link) {
  QUrl url(QString::fromStdString(link), QUrl::StrictMode);
  if (!url.isValid() || url.isRelative()) return false;
  const std::string scheme = url.scheme().toLower().toStdString();
  if (scheme == "http" || scheme == "https") return !url.host().isEmpty();
  if (std::find(kMeetingAppSchemes.begin(), kMeetingAppSchemes.end(), scheme) == kMeetingAppSchemes.end())
    return false;
  // Something to join must follow the scheme.
  return !url.host().isEmpty() || !url.path().isEmpty();
}

// Shared by the running refresh and every caller waiting for it. done stays true afterwards, so
// late joiners return at once.
struct DesktopTrayService::PendingRefresh {
  bool done = false;
  std::vector<std::function<void(bool)>> waiters;
  void finish() {
    done = true;
    // The waiters are moved out before being called, so each one resumes exactly once.
    auto ws = std::move(waiters);
    for (auto& w : ws) w(true);
  }
};

namespace {
// Allocated once and never freed, so the slot still exists while static objects are torn down.
ModuleOwned<DesktopTrayService>& traySlot() {
  static auto* slot = new ModuleOwned<DesktopTrayService>();
  return *slot;
}
}  // namespace

void DesktopTrayService::endInstance() { traySlot().end(); }

DesktopTrayService* DesktopTrayService::existing() { return traySlot().peek(); }

// The factory passed to the slot builds the real Deps from the application's singletons and
// plugins.
DesktopTrayService& DesktopTrayService::instance() {
  return traySlot().get([] { return std::shared_ptr<DesktopTrayService>(new DesktopTrayService([] {
    Deps d;
    d.tray = &TrayNativeMacosBridge::instance();
    d.pill = &RecordingPillNativeBridge::instance();
    // Looked up at each use rather than once, so a window manager that becomes available later is
    // still found.
    d.window = [] { return AppEngine::plugin<WindowManagerPlugin>(); };
    d.urlLauncher = AppEngine::plugin<UrlLauncherPlugin>();
    d.detection = MeetingDetectionService::instance();
    d.bus = &GlobalMembers::eventBus();
    d.coordinator = &RecordingCoordinator::instance();
    d.notifications = &LocalNotificationHandler::instance();
    d.signedIn = &AppModel::isLoggedInNotifier();
    // For the tray, being signed in means a stored user and a non-empty access token, not just the
    // notifier's value.
    d.hasUserAndToken = [] {
      auto token = AppModel::getAppToken();
      return AppModel::getUser().has_value() && token && token->accessToken && !token->accessToken->empty();
    };
    // Each call builds a new repository; _refreshSnapshot keeps the first one it gets.
    d.meetingsRepository = []() -> std::shared_ptr<MeetingsRepository> {
      return std::make_shared<MeetingsRepositoryImpl>(serviceLocator().getShared<ApiClient>());
    };
    d.prepareForQuit = [] { return RecordingSessionService::instance().prepareForQuit(); };
    // Only a recorder that is recording or paused names a calendar meeting; any other state gives
    // none.
    d.recordedCalendarMeetingId = []() -> std::optional<std::string> {
      auto recorder = RecordingSessionService::instance().recorder();
      if (!recorder || !(recorder->isRecording() || recorder->isPaused())) return std::nullopt;
      return recorder->calendarMeetingId();
    };
    d.exitProcess = [](int code) { QCoreApplication::exit(code); };
    d.appVersion = []() -> std::optional<std::string> {
      auto v = QCoreApplication::applicationVersion();
      if (v.isEmpty()) return std::nullopt;
      return v.toStdString();
    };
    // Without an active web bridge, the path is stored in PendingWebPath instead of being pushed.
    d.pushWebPath = [](const std::string& path) {
      if (auto* bridge = WebShellBridge::activeBridge())
        bridge->pushNavigation(path);
      else
        PendingWebPath::set(path);
    };
    d.clock = &appClock();
    return d;
  }())); });
}

std::shared_ptr<RecordingTrayPort> DesktopTrayService::trayPort(DesktopTrayService& service) {
  return std::make_shared<TrayPortAdapter>(service);
}

DesktopTrayService::DesktopTrayService(Deps deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : appClock()) {}

// alive_ goes false first, so suspended coroutines and queued callbacks that hold it stop. Then
// every callback handed to a collaborator is withdrawn, the refresh hook included.
DesktopTrayService::~DesktopTrayService() {
  *alive_ = false;
  if (authListener_ && deps_.signedIn) deps_.signedIn->removeListener(*authListener_);
  _stopPopoverLevelRelay();
  if (deps_.detection) {
    if (callsListener_) deps_.detection->activeCalls.removeListener(*callsListener_);
    _clearDetectionHooks(true);
  }
  if (WindowManagerPlugin* window = windowControlInstalled_ && deps_.window ? deps_.window() : nullptr) {
    window->setCloseListener({});
    window->setEventListener({});
  }
  if (deps_.tray) {
    deps_.tray->onAction = nullptr;
    deps_.tray->onPopoverOpened = nullptr;
    deps_.tray->onPopoverClosed = nullptr;
  }
  if (deps_.pill) deps_.pill->onAction = nullptr;
}

void DesktopTrayService::_detached(QCoro::Task<> task, const char* what) {
  startDetached(std::move(task), std::string("[Tray] ") + what);
}

// ---- start-up and state -------------------------------------------------

void DesktopTrayService::_installWindowControl() {
  // The flag is set before the calls, so a plugin that throws is not tried again. Each call has
  // its own try, so one failure does not skip the rest.
  if (windowControlInstalled_) return;
  WindowManagerPlugin* window = deps_.window ? deps_.window() : nullptr;
  if (!window) return;
  windowControlInstalled_ = true;
  try {
    // With close prevented, the close listener below hides the window instead, and the tray keeps
    // running.
    window->setPreventClose(true);
  } catch (...) {
  }
  std::weak_ptr<bool> alive = alive_;
  try {
    window->setCloseListener([this, alive] {
      if (auto a = alive.lock(); a && *a) onWindowClose();
    });
  } catch (...) {
  }
  try {
    window->setEventListener([this, alive](WindowEvent event) {
      auto a = alive.lock();
      if (!a || !*a) return;
      switch (event) {
        case WindowEvent::focus:
          onWindowFocus();
          break;
        case WindowEvent::blur:
          onWindowBlur();
          break;
        case WindowEvent::minimize:
          onWindowMinimize();
          break;
        case WindowEvent::restore:
          onWindowRestore();
          break;
      }
    });
  } catch (...) {
  }
}

// The hooks capture this without a guard; _clearDetectionHooks removes them in dispose and in the
// destructor.
void DesktopTrayService::_installDetectionHooks() {
  auto& d = *deps_.detection;
  d.joinAndTakeNotesHook = [this](const std::string& meetingId, std::optional<std::string> link) {
    _handleJoinAndTakeNotesAction(meetingId, std::move(link));
  };
  d.meetingCandidatesHook = [this](const std::string& appId) { return ongoingMeetingCandidatesForBundle(appId); };
  d.meetingTitleHook = [this](const std::string& meetingId) { return meetingTitleForId(meetingId); };
  d.refreshMeetingsHook = [this] { return refreshMeetingsNow(false); };
}

// The destructor passes true; dispose keeps refreshMeetingsHook.
void DesktopTrayService::_clearDetectionHooks(bool includingRefresh) {
  auto& d = *deps_.detection;
  d.joinAndTakeNotesHook = nullptr;
  d.meetingCandidatesHook = nullptr;
  d.meetingTitleHook = nullptr;
  if (includingRefresh) d.refreshMeetingsHook = nullptr;
}

// Runs once, until dispose clears _initialized. Window control, version and tooltip come first.
// Callbacks are attached only after the tooltip await, and set-up stops there if the service was
// destroyed meanwhile.
QCoro::Task<> DesktopTrayService::initialize() {
  if (_initialized) co_return;
  _initialized = true;
  auto alive = alive_;

  // Without the window manager the tray, pill and alerts still start; window
  // control is installed at the next attempt to use the window.
  _installWindowControl();
  if (!windowControlInstalled_) logLine("[Tray] window manager unavailable; main-window control deferred");

  try {
    if (deps_.appVersion) _appVersion = deps_.appVersion();
  } catch (...) {
  }

  co_await _installTrayIcon();
  if (!*alive) co_return;

  if (deps_.tray) {
    deps_.tray->onAction = [this](const std::string& key, const EncodableMap& args) { _handleActionKey(key, &args); };
    deps_.tray->onPopoverOpened = [this] {
      _detached(_pushNativeState(), "popover state");
      _detached(refreshMeetingsNow(), "popover meeting refresh");
      _startPopoverLevelRelay();
    };
    deps_.tray->onPopoverClosed = [this] { _stopPopoverLevelRelay(); };
  }
  if (deps_.pill) {
    deps_.pill->onAction = [this](const std::string& key) { _handleActionKey(_pillKeyToActionKey(key)); };
    // isPillVisible is part of the tray map, so showing or hiding the pill re-pushes tray state.
    deps_.pill->pillVisible.addListener([this](const bool&) { _detached(_pushNativeState(), "pill visibility"); });
    _detached(deps_.pill->configureStrings(pillStrings()), "pill strings");
  }
  // dispose does not remove this listener, so the check keeps a later initialize from adding a
  // second one.
  if (deps_.detection && !callsListener_)
    callsListener_ = deps_.detection->activeCalls.addListener([this, alive](const ActiveCalls&) {
      _detached(
          [](DesktopTrayService* self, std::shared_ptr<bool> a) -> QCoro::Task<> {
            co_await self->_pushNativeState();
            // The pill push follows the tray push and is skipped if the service went away in
            // between.
            if (*a) co_await self->_pushRecordingPillState();
          }(this, alive),
          "active call apps");
    });

  if (deps_.notifications) {
    _detached(deps_.notifications->initNotifications(), "notifications init");
    deps_.notifications->onJoinAndTakeNotes = [this](std::string id, std::optional<std::string> link) {
      _handleJoinAndTakeNotesAction(id, std::move(link));
    };
    deps_.notifications->onRecordingNotificationTap = [this] { _handleRecordingNotificationTap(); };
  }

  if (deps_.detection) _installDetectionHooks();

  if (deps_.signedIn) {
    authListener_ = deps_.signedIn->addListener([this](const bool& v) { _onAuthChanged(v); });
    // Detection starts here only if already signed in; later changes go through _onAuthChanged.
    if (deps_.signedIn->value() && deps_.detection)
      _detached(deps_.detection->start(), "meeting detection start");
  }
  _syncIdlePillWithAuth();
  _detached(_refreshSnapshot(), "snapshot");

  if (deps_.bus)
    _refreshSubscription =
        deps_.bus->on<RefreshMeetingsEvent>([this](const RefreshMeetingsEvent&) { _detached(refreshMeetingsNow(), "refresh"); });

  _repushTimer = clock_.createTimer();
  _repushTimer->start(kRepushIntervalMs, true, [this] { _detached(_rebuildMenuAndTitle(), "re-push"); });
}

// The subscription and re-push timer stop before detection is awaited, so no new refresh starts
// during that await. After it, nothing more is done if the service is gone.
QCoro::Task<> DesktopTrayService::dispose() {
  if (!_initialized) co_return;
  _refreshSubscription.cancel();
  if (_repushTimer) _repushTimer->stop();
  _repushTimer.reset();
  auto alive = alive_;
  if (deps_.detection) co_await deps_.detection->stop();
  if (!*alive) co_return;
  _cancelAllAlertTimers();
  if (deps_.notifications) {
    deps_.notifications->onJoinAndTakeNotes = nullptr;
    deps_.notifications->onRecordingNotificationTap = nullptr;
  }
  // Meeting detection may still refresh the meetings before an alert.
  if (deps_.detection) _clearDetectionHooks(false);
  if (authListener_ && deps_.signedIn) deps_.signedIn->removeListener(*authListener_);
  authListener_.reset();
  if (WindowManagerPlugin* window = windowControlInstalled_ && deps_.window ? deps_.window() : nullptr) {
    window->setCloseListener({});
    window->setEventListener({});
  }
  // Clearing both flags lets initialize run the whole set-up again.
  windowControlInstalled_ = false;
  _initialized = false;
}

// changed is computed before the fields are overwritten. While running, the start is back-dated by
// the elapsed time: 90 seconds reported at nowMs 1,000,000 gives a start of 910,000. While paused,
// the previous start is kept and the maps send the elapsed seconds instead.
QCoro::Task<> DesktopTrayService::setRecordingState(int64_t pausedElapsedSeconds, bool isPaused, bool isRecording) {
  const bool changed = isRecording != _isRecording || isPaused != _isPaused;
  const bool wasRecording = _isRecording;
  _pausedElapsedSeconds = pausedElapsedSeconds;
  _isPaused = isPaused;
  _isRecording = isRecording;
  if (!isRecording) {
    _recordingStartedAtMs.reset();
    _meetingTitle.clear();
  } else if (!isPaused) {
    _recordingStartedAtMs = clock_.nowMs() - pausedElapsedSeconds * 1000;
    _startWallOffsetMs = clock_.wallOffsetMs();
  }
  if (changed) {
    // The second count at the change is the base for settling the start below.
    _secondsAtChange = pausedElapsedSeconds;
    _startSettled = false;
  }
  auto alive = alive_;
  if (changed) {
    co_await _installTrayIcon();
    if (!*alive) co_return;
    co_await _pushNativeState();
    if (!*alive) co_return;
    co_await _pushRecordingPillState();
    if (!*alive) co_return;
    // The pill is shown only on the step from not recording to recording, not on pause or resume.
    if (_isRecording && !wasRecording && deps_.pill) co_await deps_.pill->showPill();
  } else if (_isRecording) {
    // The popover counts from the tray map's start, which otherwise goes
    // out only on a change: after a setting of the wall clock it would be
    // off by the step until the next re-push.
    const int64_t moved = _trayMapWallOffsetMs ? clock_.wallOffsetMs() - *_trayMapWallOffsetMs : 0;
    // A change's start is reckoned when the change is handled, which may be
    // a block of audio before or after the recorded time began; the first
    // whole second counted after it gives the start exactly. The pill's map
    // takes it with every second; the popover's, which otherwise goes out
    // only on changes, takes it once, so the two count the same time.
    bool settle = false;
    // A change handled at 5 elapsed seconds settles at the first call that reports 6. The tray is
    // pushed only if the start it last sent differs from the current one.
    if (!_isPaused && !_startSettled && pausedElapsedSeconds > _secondsAtChange) {
      _startSettled = true;
      settle = _trayMapStartedAtMs != _recordingStartedAtForMaps();
    }
    if (!_isPaused && (settle || moved <= -kWallClockStepMs || moved >= kWallClockStepMs)) {
      co_await _pushNativeState();
      if (!*alive) co_return;
    }
    co_await _pushRecordingPillState();
  }
}

// Before the maps use the start, a wall-clock shift since it was set is checked. A shift smaller
// than kWallClockStepMs either way is ignored; a larger one moves the start by the whole shift.
// With no start, or while paused or stopped, the stored value is returned unchanged.
std::optional<int64_t> DesktopTrayService::_recordingStartedAtForMaps() const {
  if (!_recordingStartedAtMs || !_isRecording || _isPaused) return _recordingStartedAtMs;
  const int64_t moved = clock_.wallOffsetMs() - _startWallOffsetMs;
  if (moved > -kWallClockStepMs && moved < kWallClockStepMs) return _recordingStartedAtMs;
  return *_recordingStartedAtMs + moved;
}

// The title is trimmed before comparing, so whitespace-only changes push nothing. Only the pill
// shows the title, and only while recording.
QCoro::Task<> DesktopTrayService::setRecordingTitle(std::string title) {
  QString trimmed = QString::fromStdString(title).trimmed();
  std::string t = trimmed.toStdString();
  if (t == _meetingTitle) co_return;
  _meetingTitle = t;
  if (_isRecording) co_await _pushRecordingPillState();
}

void DesktopTrayService::forgetSignedInUser() {
  // Bumping the epoch makes any refresh still in flight drop its meetings and leave the debounce
  // time alone.
  ++_accountEpoch;
  // A refresh that a caller waits on finishes all the same; the next one
  // starts afresh instead of joining it.
  _refreshInFlight.reset();
  _lastRefreshAt.reset();
  // Toasts are withdrawn while _alertTimers still lists the meetings, since the cancel below
  // empties it.
  if (deps_.notifications)
    for (const auto& [id, timers] : _alertTimers)
      _detached(deps_.notifications->cancelPreMeetingNotifications(id), "withdraw toasts");
  _cancelAllAlertTimers();
  _fired10.clear();
  _firedPre.clear();
  _endFired.clear();
  groups_ = {};
  // A meeting alert on screen names one of the former user's meetings.
  if (deps_.detection) _detached(deps_.detection->dismissAlerts(), "dismiss alerts");
  // A recording that is still running belongs to no one else yet.
  if (!_isRecording) _meetingTitle.clear();
  _isAuthenticated = deps_.hasUserAndToken && deps_.hasUserAndToken();
  _detached(_pushNativeState(), "tray state");
  _detached(_pushRecordingPillState(), "pill state");
}

void DesktopTrayService::setDisclosure(const DisclosureState& state) {
  if (state == _disclosure) return;
  _disclosure = state;
  _detached(_pushRecordingPillState(), "pill state");
  _detached(_pushNativeState(), "tray state");
}

void DesktopTrayService::_onAuthChanged(bool signedIn) {
  // Signing in starts meeting detection and signing out stops it; the snapshot then fetches or
  // clears the meetings.
  if (deps_.detection) _detached(signedIn ? deps_.detection->start() : deps_.detection->stop(), "meeting detection");
  _syncIdlePillWithAuth();
  _detached(_refreshSnapshot(), "snapshot");
}

// The idle pill follows sign-in: shown while signed in, hidden otherwise. Nothing happens without
// a pill or a sign-in notifier.
void DesktopTrayService::_syncIdlePillWithAuth() {
  if (!deps_.pill || !deps_.signedIn) return;
  if (deps_.signedIn->value()) {
    auto alive = alive_;
    _detached(
        [](DesktopTrayService* self, std::shared_ptr<bool> a) -> QCoro::Task<> {
          co_await self->_pushRecordingPillState();
          if (*a) co_await self->deps_.pill->showPill();
        }(this, alive),
        "idle pill");
  } else {
    _detached(deps_.pill->hidePill(), "hide pill");
  }
}

QCoro::Task<> DesktopTrayService::_installTrayIcon() {
  if (!deps_.tray) co_return;
  co_await deps_.tray->setTooltip(_isRecording ? "Norvo \u00B7 recording" : "Norvo");
}

EncodableMap DesktopTrayService::meetingJson(const TrayMeeting& m) {
  EncodableList attendees;
  // Missing attendees become an empty list rather than null.
  for (const auto& a : m.source.attendees.value_or(std::vector<std::string>{})) attendees.emplace_back(a);
  return EncodableMap{{"id", m.id},
                      {"title", m.title},
                      {"startMs", m.startMs},
                      {"endMs", m.endMs},
                      {"meetingLink", optText(m.meetingLink)},
                      {"isOngoing", m.isOngoing},
                      {"meetingType", optText(m.source.meetingType)},
                      {"attendees", std::move(attendees)}};
}

// recordingPausedElapsedSeconds is null unless paused. mainWindowVisible comes from the caller,
// which asked the tray bridge.
EncodableMap DesktopTrayService::buildTrayState(bool mainWindowVisible) const {
  auto list = [](const std::vector<TrayMeeting>& ms) {
    EncodableList out;
    for (const auto& m : ms) out.emplace_back(meetingJson(m));
    return out;
  };
  EncodableList calls;
  if (deps_.detection)
    for (const auto& app : deps_.detection->eligibleActiveCallApps()) calls.emplace_back(callAppJson(app));
  return EncodableMap{
      {"isAuthenticated", _isAuthenticated},
      {"isRecording", _isRecording},
      {"isPaused", _isPaused},
      {"recordingStartedAtMs", optInt(_recordingStartedAtForMaps())},
      {"recordingPausedElapsedSeconds", _isPaused ? EncodableValue(_pausedElapsedSeconds) : EncodableValue()},
      {"today", list(groups_.today)},
      {"tomorrow", list(groups_.tomorrow)},
      {"later", list(groups_.later)},
      {"next", groups_.next ? EncodableValue(meetingJson(*groups_.next)) : EncodableValue()},
      {"appVersion", optText(_appVersion)},
      {"isPillVisible", deps_.pill ? deps_.pill->pillVisible.value() : false},
      {"isMainWindowVisible", mainWindowVisible},
      {"disclosurePhase", name(_disclosure.phase)},
      {"disclosureClipEndsAtMs", optInt(_disclosure.clipEndsAtMs)},
      {"activeCallApps", std::move(calls)},
  };
}

// The app last tracked wins while it is still listed; otherwise the last app in the list. With
// apps [A, B] and C tracked, the result is B.
std::optional<ActiveCallApp> DesktopTrayService::chooseCallApp(const std::vector<ActiveCallApp>& apps,
                                                               const std::optional<std::string>& lastTrackedAppId) {
  if (apps.empty()) return std::nullopt;
  if (lastTrackedAppId)
    for (const auto& app : apps)
      if (app.id == *lastTrackedAppId) return app;
  return apps.back();
}

// compactLayout follows whether the disclosure is busy. The icon bytes are added only when the
// chosen app has an icon.
EncodableMap DesktopTrayService::buildPillState() const {
  auto app = deps_.detection
                 ? chooseCallApp(deps_.detection->eligibleActiveCallApps(), deps_.detection->lastTrackedAppId())
                 : std::nullopt;
  EncodableMap m{
      {"isRecording", _isRecording},
      {"isPaused", _isPaused},
      {"recordingStartedAtMs", optInt(_recordingStartedAtForMaps())},
      {"recordingPausedElapsedSeconds", _isPaused ? EncodableValue(_pausedElapsedSeconds) : EncodableValue()},
      {"meetingTitle", _meetingTitle},
      {"disclosurePhase", name(_disclosure.phase)},
      {"disclosureClipEndsAtMs", optInt(_disclosure.clipEndsAtMs)},
      {"disclosureBlockReason",
       _disclosure.blockReason ? EncodableValue(name(*_disclosure.blockReason)) : EncodableValue()},
      {"disclosureInterrupted", _disclosure.interrupted},
      {"compactLayout", _disclosure.isBusy()},
      {"activeCallBundleId", app ? EncodableValue(app->id) : EncodableValue()},
      {"activeCallAppName", app ? EncodableValue(app->name) : EncodableValue()},
  };
  if (app && app->iconPng) m.set("activeCallIconPng", EncodableValue::Bytes(*app->iconPng));
  return m;
}

// Fixed English strings, handed to the pill once at initialize.
EncodableMap DesktopTrayService::pillStrings() {
  return EncodableMap{
      {"discardTitle", "Discard this recording?"},
      {"discardSubtitle", "The audio recorded so far will be permanently lost."},
      {"discardPrimary", "Discard"},
      {"discardCancel", "Cancel"},
      {"completeTitle", "Recording complete"},
      {"completeSubtitle", "Generating insights \u2014 we'll notify you when they're ready."},
      {"closeTooltip", "Hide pill"},
      {"bodyTooltip", "Open Norvo"},
      {"pauseTooltip", "Pause recording"},
      {"resumeTooltip", "Resume recording"},
      {"stopTooltip", "Stop recording"},
      {"discardTooltip", "Discard recording"},
      {"startTooltip", "Start recording"},
  };
}

QCoro::Task<> DesktopTrayService::_pushNativeState() {
  if (!deps_.tray) co_return;
  auto alive = alive_;
  const bool visible = co_await deps_.tray->isMainWindowEffectivelyVisible();
  if (!*alive) co_return;
  // The wall offset and start sent with this map are recorded, so setRecordingState can tell when
  // the popover's start has gone stale.
  _trayMapWallOffsetMs = clock_.wallOffsetMs();
  _trayMapStartedAtMs = _recordingStartedAtForMaps();
  co_await deps_.tray->pushState(buildTrayState(visible));
}

QCoro::Task<> DesktopTrayService::_pushRecordingPillState() {
  if (!deps_.pill) co_return;
  co_await deps_.pill->pushState(buildPillState());
}

// ---- meetings ----------------------------------------------------------

QCoro::Task<> DesktopTrayService::refreshMeetingsNow(bool force) {
  // Callers share one refresh: while one runs, every caller awaits it. Otherwise, a call within
  // kRefreshDebounceMs of the last finished refresh returns at once unless force is set.
  std::shared_ptr<PendingRefresh> pending = _refreshInFlight;
  if (!pending) {
    if (!force && _lastRefreshAt && clock_.nowMs() - *_lastRefreshAt < kRefreshDebounceMs) co_return;
    pending = std::make_shared<PendingRefresh>();
    _refreshInFlight = pending;
    auto alive = alive_;
    // The coroutine takes its state as parameters rather than captures, so the state lives in its
    // frame after this call returns. The epoch is read now.
    _detached(
        [](DesktopTrayService* self, std::shared_ptr<bool> a, std::shared_ptr<PendingRefresh> p,
           uint64_t epoch) -> QCoro::Task<> {
          try {
            co_await self->_refreshSnapshot();
          } catch (...) {
          }
          if (*a) {
            // One that a logout overtook does not hold the next user's back.
            if (self->_accountEpoch == epoch) self->_lastRefreshAt = self->clock_.nowMs();
            // Cleared only if this is still the current refresh, since forgetSignedInUser may have
            // dropped it and a new one started.
            if (self->_refreshInFlight == p) self->_refreshInFlight.reset();
          }
          // finish runs even after destruction, so waiters are always resumed.
          p->finish();
        }(this, alive, pending, _accountEpoch),
        "meeting refresh");
  }
  if (pending->done) co_return;
  CallbackAwaitable<bool> wait([pending](std::function<void(bool)> done) {
    // Checked again here, in case the refresh finished between the check above and this
    // registration.
    if (pending->done)
      done(true);
    else
      pending->waiters.push_back(std::move(done));
  });
  co_await wait;
}

QCoro::Task<> DesktopTrayService::_refreshSnapshot() {
  auto alive = alive_;
  const uint64_t epoch = _accountEpoch;
  _isAuthenticated = deps_.hasUserAndToken && deps_.hasUserAndToken();
  if (_isAuthenticated) {
    try {
      if (!_meetingsRepository && deps_.meetingsRepository) _meetingsRepository = deps_.meetingsRepository();
      if (!_meetingsRepository) throw std::runtime_error("no meetings repository");
      auto repo = _meetingsRepository;
      // Both tasks are created before either is awaited, so the two requests can be under way
      // together.
      auto ongoingTask = repo->fetchOngoingMeetings();
      auto upcomingTask = repo->fetchUpcomingMeetings(kUpcomingPageSize, 1);
      auto ongoing = co_await std::move(ongoingTask);
      auto upcoming = co_await std::move(upcomingTask);
      if (!*alive) co_return;
      // The user logged out meanwhile: these are the former user's meetings.
      if (epoch != _accountEpoch) co_return;
      _applyMeetings(ongoing, upcoming.meetings);
    } catch (const std::exception& e) {
      if (!*alive) co_return;
      // A failed fetch keeps the previous groups, and alerts are rescheduled on them below.
      logLine(std::string("[Tray] meeting refresh failed: ") + e.what());
    }
    if (epoch != _accountEpoch) co_return;
    _scheduleAlerts();
  } else {
    // When signed out, the lists are emptied and every alert timer stops.
    groups_ = {};
    _cancelAllAlertTimers();
  }
  co_await _rebuildMenuAndTitle();
}

std::optional<TrayMeeting> DesktopTrayService::_toItem(const CalendarMeetingDo& record, bool isOngoing) {
  auto start = parseIsoMs(record.startTime);
  auto end = parseIsoMs(record.endTime);
  // A record needs an id and both times; a missing or empty title becomes kUntitled.
  if (!record.id || record.id->empty() || !start || !end) return std::nullopt;
  TrayMeeting m;
  m.id = *record.id;
  m.title = record.title && !record.title->empty() ? *record.title : kUntitled;
  m.startMs = *start;
  m.endMs = *end;
  m.meetingLink = record.meetingLink;
  m.isOngoing = isOngoing;
  m.source = record;
  return m;
}

// Every ongoing record goes to today, whatever its dates. An upcoming record joins today if it
// overlaps today (say 23:30 to 00:30, starting today), tomorrow if it starts tomorrow, later if it
// starts after that, and no group if it ended before today. Each group is sorted by start, and
// equal starts keep fetch order.
TrayMeetingGroups DesktopTrayService::groupMeetings(const std::vector<CalendarMeetingDo>& ongoingRecords,
                                                    const std::vector<CalendarMeetingDo>& upcomingRecords,
                                                    int64_t nowMs) {
  std::vector<TrayMeeting> ongoing, upcoming;
  for (const auto& r : ongoingRecords)
    if (auto m = _toItem(r, true)) ongoing.push_back(std::move(*m));
  for (const auto& r : upcomingRecords)
    if (auto m = _toItem(r, false)) upcoming.push_back(std::move(*m));

  const int64_t startOfToday = QDateTime::fromMSecsSinceEpoch(nowMs).date().startOfDay().toMSecsSinceEpoch();
  const int64_t startOfTomorrow = startOfToday + kDayMs;
  const int64_t startOfDayAfter = startOfTomorrow + kDayMs;
  auto byStart = [](const TrayMeeting& a, const TrayMeeting& b) { return a.startMs < b.startMs; };

  TrayMeetingGroups g;
  g.today = ongoing;
  for (const auto& m : upcoming) {
    if (m.startMs < startOfTomorrow && m.endMs > startOfToday)
      g.today.push_back(m);
    else if (m.startMs >= startOfTomorrow && m.startMs < startOfDayAfter)
      g.tomorrow.push_back(m);
    else if (m.startMs >= startOfDayAfter)
      g.later.push_back(m);
  }
  std::stable_sort(g.today.begin(), g.today.end(), byStart);
  std::stable_sort(g.tomorrow.begin(), g.tomorrow.end(), byStart);
  std::stable_sort(g.later.begin(), g.later.end(), byStart);

  // next is the first ongoing record in fetch order. Failing that, it is the earliest-starting
  // upcoming one that has not ended, the first such on a tie.
  if (!ongoing.empty()) {
    g.next = ongoing.front();
  } else {
    for (const auto& m : upcoming)
      if (m.endMs > nowMs && (!g.next || m.startMs < g.next->startMs)) g.next = m;
  }
  return g;
}

void DesktopTrayService::_applyMeetings(const std::vector<CalendarMeetingDo>& ongoing,
                                        const std::vector<CalendarMeetingDo>& upcoming) {
  groups_ = groupMeetings(ongoing, upcoming, clock_.nowMs());
}

// Runs fn on the next event-loop turn rather than inside the caller, and skips it if the service
// is gone by then.
void DesktopTrayService::_runSoon(std::function<void()> fn) {
  std::weak_ptr<bool> alive = alive_;
  QTimer::singleShot(0, QCoreApplication::instance(), [alive, fn = std::move(fn)] {
    if (auto a = alive.lock(); a && *a) fn();
  });
}

// Only today's meetings that are not ongoing keep alert timers. For the rest, the timers stop,
// toasts are withdrawn and the fired marks are forgotten, so a meeting that returns can alert
// again.
void DesktopTrayService::_scheduleAlerts() {
  std::set<std::string> candidates;
  for (const auto& m : groups_.today)
    if (!m.isOngoing) candidates.insert(m.id);
  for (auto it = _alertTimers.begin(); it != _alertTimers.end();) {
    if (candidates.count(it->first)) {
      ++it;
      continue;
    }
    it->second.cancel();
    if (deps_.notifications) _detached(deps_.notifications->cancelPreMeetingNotifications(it->first), "withdraw toasts");
    _fired10.erase(it->first);
    _firedPre.erase(it->first);
    it = _alertTimers.erase(it);
  }
  const int64_t now = clock_.nowMs();
  for (const auto& m : groups_.today) {
    if (m.isOngoing || now >= m.startMs) continue;
    // Ensures the entry exists even when both alerts have already fired.
    _alertTimers[m.id];
    _scheduleOneAlert(true, m, now);
    _scheduleOneAlert(false, m, now);
  }
  // End reminders are kept separately and also cover ongoing meetings.
  _scheduleEndReminders(now);
}

void DesktopTrayService::_scheduleOneAlert(bool tenMinute, const TrayMeeting& m, int64_t now) {
  auto& done = tenMinute ? _fired10 : _firedPre;
  auto& entry = _alertTimers[m.id];
  auto& slot = tenMinute ? entry.t10 : entry.tPre;
  // An alert already fired or already timed is not scheduled twice, so repeated refreshes keep the
  // existing timers.
  if (done.count(m.id) || slot) return;
  const int64_t delay = (m.startMs - (tenMinute ? kTenMinuteLeadMs : kStartingSoonLeadMs)) - now;
  auto fire = [this, tenMinute, m] { tenMinute ? _firePreMeeting10Min(m) : _firePreMeetingAlert(m); };
  // A lead that is already past fires on the next turn. A meeting starting in 4 minutes gives the
  // 10-minute alert a delay of -6 minutes.
  if (delay < 0) {
    _runSoon(fire);
    return;
  }
  slot = clock_.createTimer();
  slot->start(delay, false, fire);
}

// Local time in US English 12-hour form, such as "3:05 PM".
std::string DesktopTrayService::_formatPopupTime(int64_t startMs) {
  return QLocale(QLocale::English, QLocale::UnitedStates)
      .toString(QDateTime::fromMSecsSinceEpoch(startMs).time(), "h:mm AP")
      .toStdString();
}

// A timer may be the one whose callback is running: stop it now, let it go
// once that callback has returned.
static void retireTimer(std::unique_ptr<ClockTimer> timer) {
  if (!timer) return;
  timer->stop();
  // A zero-delay single shot holds the shared pointer, so the timer is destroyed after the running
  // callback returns.
  QTimer::singleShot(0, QCoreApplication::instance(), [t = std::shared_ptr<ClockTimer>(std::move(timer))] {});
}

void DesktopTrayService::_firePreMeeting10Min(const TrayMeeting& meeting) {
  const TrayMeeting m = meeting;  // the caller's copy may go with its timer
  // The fired mark makes a second trigger for the same meeting do nothing. A meeting that has
  // already started is marked but shows no alert.
  if (_fired10.count(m.id)) return;
  if (auto it = _alertTimers.find(m.id); it != _alertTimers.end()) retireTimer(std::move(it->second.t10));
  _fired10.insert(m.id);
  if (m.startMs <= clock_.nowMs()) return;
  PreMeetingAlert a;
  a.title = "Meeting starting in 10 min";
  a.subtitle = _formatPopupTime(m.startMs);
  a.bigText = m.title;
  a.buttonLabel = "";
  a.showButton = false;
  a.meetingId = m.id;
  a.meetingLink = m.meetingLink;
  _showAlert(std::move(a), "10-minute alert");
}

void DesktopTrayService::_showAlert(PreMeetingAlert alert, const char* what) {
  if (deps_.detection) _detached(deps_.detection->showPreMeetingAlert(std::move(alert)), what);
}

bool DesktopTrayService::_recordingRunsOrPaused() const {
  return deps_.coordinator && (deps_.coordinator->isRecording || deps_.coordinator->isPaused);
}

void DesktopTrayService::_firePreMeetingAlert(const TrayMeeting& meeting) {
  const TrayMeeting m = meeting;
  if (_firedPre.count(m.id)) return;
  if (auto it = _alertTimers.find(m.id); it != _alertTimers.end()) retireTimer(std::move(it->second.tPre));
  _firedPre.insert(m.id);
  if (m.startMs <= clock_.nowMs()) return;
  PreMeetingAlert a;
  a.title = "Meeting starting soon";
  a.bigText = m.title;
  a.meetingId = m.id;
  a.meetingLink = m.meetingLink;
  // While a recording runs or is paused, the alert offers two choices: end it and record this
  // meeting, or keep the current one.
  if (_recordingRunsOrPaused()) {
    a.subtitle = _formatPopupTime(m.startMs) + " \u00B7 You're currently recording.";
    a.buttonLabel = "End & record this meeting";
    a.primaryActionId = "PRE_MEETING_END_AND_RECORD";
    a.secondaryButtonLabel = "Keep current recording";
    a.secondaryActionId = "PRE_MEETING_KEEP_RECORDING";
  } else {
    a.subtitle = _formatPopupTime(m.startMs);
    a.buttonLabel = "Record Audio";
  }
  _showAlert(std::move(a), "starting-soon alert");
}

// Covers every meeting of today not yet ended, ongoing ones included. Timers for meetings no
// longer listed are dropped and their fired marks forgotten.
void DesktopTrayService::_scheduleEndReminders(int64_t now) {
  std::set<std::string> live;
  for (const auto& m : groups_.today)
    if (m.endMs > now) live.insert(m.id);
  for (auto it = _endTimers.begin(); it != _endTimers.end();) {
    if (live.count(it->first)) {
      ++it;
      continue;
    }
    _endFired.erase(it->first);
    it = _endTimers.erase(it);
  }
  for (const auto& m : groups_.today) {
    // A meeting already within kEndReminderLeadMs of its end fires on the next turn.
    if (now >= m.endMs || _endFired.count(m.id) || _endTimers.count(m.id)) continue;
    const int64_t delay = (m.endMs - kEndReminderLeadMs) - now;
    auto fire = [this, m] { _fireMeetingEndReminder(m); };
    if (delay < 0) {
      _runSoon(fire);
      continue;
    }
    auto timer = clock_.createTimer();
    timer->start(delay, false, fire);
    _endTimers[m.id] = std::move(timer);
  }
}

void DesktopTrayService::_fireMeetingEndReminder(const TrayMeeting& meeting) {
  const TrayMeeting m = meeting;
  if (_endFired.count(m.id)) return;
  _endFired.insert(m.id);
  if (auto it = _endTimers.find(m.id); it != _endTimers.end()) {
    retireTimer(std::move(it->second));
    _endTimers.erase(it);
  }
  // Marked as fired even when nothing is shown, so a recording started later gets no reminder for
  // this meeting.
  if (!_recordingRunsOrPaused()) return;
  PreMeetingAlert a;
  a.title = "Meeting ending soon";
  a.subtitle = "Don't forget to stop the recording once your meeting finishes.";
  a.bigText = "";
  a.buttonLabel = "";
  a.showButton = false;
  a.meetingId = "";
  _showAlert(std::move(a), "end reminder");
}

// Fired marks are kept; forgetSignedInUser clears them itself.
void DesktopTrayService::_cancelAllAlertTimers() {
  for (auto& [id, timers] : _alertTimers) timers.cancel();
  _alertTimers.clear();
  _endTimers.clear();
}

const TrayMeeting* DesktopTrayService::_findMeetingById(const std::string& id) const {
  // next is searched first. The pointer stays valid until groups_ is next replaced.
  if (groups_.next && groups_.next->id == id) return &*groups_.next;
  for (const auto* list : {&groups_.today, &groups_.tomorrow, &groups_.later})
    for (const auto& m : *list)
      if (m.id == id) return &m;
  return nullptr;
}

// Trims the title, and gives none for an empty one or the untitled placeholder.
std::optional<std::string> DesktopTrayService::_sanitizeMeetingTitle(const std::optional<std::string>& title) {
  std::string t = QString::fromStdString(title.value_or("")).trimmed().toStdString();
  if (t.empty() || t == kUntitled) return std::nullopt;
  return t;
}

std::optional<std::string> DesktopTrayService::meetingTitleForId(const std::string& id) const {
  const auto* m = _findMeetingById(id);
  return m ? _sanitizeMeetingTitle(m->title) : std::nullopt;
}

std::optional<std::string> DesktopTrayService::meetingLinkForId(const std::string& id) const {
  const auto* m = _findMeetingById(id);
  return m ? m->meetingLink : std::nullopt;
}

std::vector<MeetingCandidate> DesktopTrayService::ongoingMeetingCandidatesForBundle(const std::string& appId) const {
  std::vector<const TrayMeeting*> ongoing;
  for (const auto& m : groups_.today)
    if (m.isOngoing) ongoing.push_back(&m);
  // The list is narrowed only when more than one meeting is ongoing, by a platform read from the
  // app id; an id containing "teams" selects that platform. If nothing matches, all meetings stay.
  // At most kMaxCandidates are returned.
  if (ongoing.size() > 1) {
    const std::string id = lowerAscii(appId);
    std::optional<MeetingPlatform> platform;
    if (id.find("zoom") != std::string::npos)
      platform = MeetingPlatform::zoom;
    else if (id.find("teams") != std::string::npos)
      platform = MeetingPlatform::teams;
    if (platform) {
      std::vector<const TrayMeeting*> kept;
      for (const auto* m : ongoing)
        if (m->source.platform() == *platform) kept.push_back(m);
      if (!kept.empty()) ongoing = kept;
    }
  }
  std::vector<MeetingCandidate> out;
  for (size_t i = 0; i < ongoing.size() && i < kMaxCandidates; ++i)
    out.push_back({ongoing[i]->id, _sanitizeMeetingTitle(ongoing[i]->title)});
  return out;
}

// A link passed in takes precedence over the stored one. The join event always fires, but a
// recording is requested only when none is running.
void DesktopTrayService::_handleJoinAndTakeNotesAction(const std::string& meetingId, std::optional<std::string> link) {
  if (deps_.notifications) _detached(deps_.notifications->cancelPreMeetingNotifications(meetingId), "withdraw toasts");
  const auto* m = _findMeetingById(meetingId);
  std::optional<std::string> title = m ? _sanitizeMeetingTitle(m->title) : std::nullopt;
  _openExternal(link ? link : (m ? m->meetingLink : std::nullopt));
  if (deps_.bus) deps_.bus->fire(PreMeetingJoinAndTakeNotesEvent{});
  if (_isRecording) return;
  if (deps_.detection) deps_.detection->notePreMeetingRecordingStarted();
  if (deps_.bus) deps_.bus->fire(TrayStartRecordingRequestEvent(title, meetingId));
}

// ---- action keys, windows, quit ----------------------------------------

std::string DesktopTrayService::_pillKeyToActionKey(const std::string& key) {
  // The pill's open key maps onto the tray's, so both share one branch below.
  return key == "open_norvo" ? "open_web_app" : key;
}

void DesktopTrayService::_openExternal(const std::optional<std::string>& link) {
  if (!link || link->empty()) return;
  // A refused link is logged only by its scheme, cut to the log excerpt size, never in full.
  if (!isOpenableMeetingLink(*link)) {
    QUrl url(QString::fromStdString(*link));
    const std::string scheme = url.scheme().isEmpty() ? "none" : url.scheme().toLower().toStdString();
    logLine("[Tray] refused to open a meeting link with scheme " + loggedValue(scheme, input_limits::kLogExcerptBytes));
    return;
  }
  if (!deps_.urlLauncher) return;
  try {
    (void)deps_.urlLauncher->launchUrl(*link);
  } catch (...) {
  }
}

void DesktopTrayService::_noteJoiningRecordedMeeting(const std::string& meetingId) {
  // Tells detection only when the meeting being joined is the one being recorded.
  auto recorded = deps_.recordedCalendarMeetingId ? deps_.recordedCalendarMeetingId() : std::nullopt;
  if (recorded && !recorded->empty() && *recorded == meetingId && deps_.detection)
    deps_.detection->noteJoiningRecordedMeeting();
}

QCoro::Task<> DesktopTrayService::_focusMainWindow() {
  // Tries to install window control first, in case the window manager was missing at initialize.
  _installWindowControl();
  WindowManagerPlugin* window = deps_.window ? deps_.window() : nullptr;
  if (!window) co_return;
  try {
    window->show();
    window->focus();
  } catch (...) {
  }
}

void DesktopTrayService::_focusMainAndPushWebPath(const std::string& path) {
  _detached(_focusMainWindow(), "focus main window");
  if (deps_.pushWebPath) deps_.pushWebPath(path);
}

void DesktopTrayService::_handleActionKey(const std::string& key, const EncodableMap* /*args*/) {
  // Returns the rest of key after a prefix, or nothing. Prefixed keys are tried before the exact
  // ones.
  auto after = [&key](const char* prefix) -> std::optional<std::string> {
    const std::string p(prefix);
    if (key.rfind(p, 0) != 0) return std::nullopt;
    return key.substr(p.size());
  };
  auto* coordinator = deps_.coordinator;
  if (auto id = after("join:")) {
    const auto* m = _findMeetingById(*id);
    if (m && m->meetingLink && !m->meetingLink->empty()) {
      _noteJoiningRecordedMeeting(*id);
      _openExternal(m->meetingLink);
    }
  } else if (auto id = after("record:")) {
    const auto* m = _findMeetingById(*id);
    if (deps_.bus)
      deps_.bus->fire(TrayStartRecordingRequestEvent(m ? _sanitizeMeetingTitle(m->title) : std::nullopt, *id));
  } else if (auto appId = after("record_detected:")) {
    if (deps_.detection)
      _detached(deps_.detection->startRecordingForApp(*appId), "record detected app");
  } else if (auto id = after("meeting:")) {
    const auto* m = _findMeetingById(*id);
    // For an ongoing meeting with a link, opens the link. For any other known meeting, opens its
    // page in the app. For an unknown id, only focuses the window.
    if (m && m->isOngoing && m->meetingLink && !m->meetingLink->empty()) {
      _noteJoiningRecordedMeeting(m->id);
      _openExternal(m->meetingLink);
    } else if (!m) {
      _detached(_focusMainWindow(), "focus main window");
    } else {
      _focusMainAndPushWebPath("/meetings/" + *id);
    }
  } else if (key == "open_main" || key == "open_web_app") {
    _detached(_focusMainWindow(), "focus main window");
  } else if (key == "open_pill") {
    auto alive = alive_;
    _detached(
        [](DesktopTrayService* self, std::shared_ptr<bool> a) -> QCoro::Task<> {
          co_await self->_pushRecordingPillState();
          if (*a && self->deps_.pill) co_await self->deps_.pill->showPill();
        }(this, alive),
        "open pill");
  } else if (key == "start_recording") {
    if (deps_.bus) deps_.bus->fire(TrayStartRecordingRequestEvent());
  } else if (key == "pause_recording") {
    if (coordinator) coordinator->pauseRecordingFromActivity();
  } else if (key == "resume_recording") {
    if (coordinator) coordinator->resumeRecordingFromActivity();
  } else if (key == "stop_recording") {
    _detached(
        [](RecordingPillNativeBridge* pill, RecordingCoordinator* c) -> QCoro::Task<> {
          // The completion toast is armed and awaited before the recording is ended.
          if (pill) co_await pill->armCompletionToast();
          if (c) c->endRecordingFromActivity();
        }(deps_.pill, coordinator),
        "stop recording");
  } else if (key == "discard_recording" || key == "discard_recording_confirmed") {
    if (coordinator) coordinator->cancelRecordingFromActivity();
  } else if (key == "cancel_announcement") {
    if (deps_.bus) deps_.bus->fire(DisclosureCancelRequestEvent{});
  } else if (key == "dismiss_disclosure_critical") {
    if (deps_.bus) deps_.bus->fire(DisclosureDismissCriticalRequestEvent{});
  } else if (key == "join_next") {
    if (groups_.next) _openExternal(groups_.next->meetingLink);
  } else if (key == "open_all_meetings") {
    _focusMainAndPushWebPath("/meetings");
  } else if (key == "refresh_meetings") {
    if (deps_.bus) deps_.bus->fire(RefreshMeetingsEvent{});
  } else if (key == "open_settings") {
    _focusMainAndPushWebPath("/profile");
  } else if (key == "quit") {
    _detached(_quit(), "quit");
  }
}

void DesktopTrayService::onWindowClose() {
  // Closing only hides the window; the app keeps running in the tray.
  WindowManagerPlugin* window = deps_.window ? deps_.window() : nullptr;
  if (!window) return;
  try {
    window->hide();
  } catch (...) {
  }
}

// Window focus and minimise changes re-push the tray state, which carries whether the main window
// is visible.
void DesktopTrayService::onWindowFocus() { _detached(_pushNativeState(), "window focus"); }
void DesktopTrayService::onWindowBlur() { _detached(_pushNativeState(), "window blur"); }
void DesktopTrayService::onWindowMinimize() { _detached(_pushNativeState(), "window minimise"); }
void DesktopTrayService::onWindowRestore() { _detached(_pushNativeState(), "window restore"); }

void DesktopTrayService::_handleRecordingNotificationTap() {
  // Tapping the recording notification brings the window forward and asks for a new recording.
  _detached(_focusMainWindow(), "focus main window");
  if (deps_.bus) deps_.bus->fire(TrayStartRecordingRequestEvent());
}

// The steps run in order: dispose, remove the tray, prepare the recording for quit, then exit with
// code 0. Each step after an await is skipped if the service is gone, and a failing prepare does
// not stop the exit.
QCoro::Task<> DesktopTrayService::_quit() {
  auto alive = alive_;
  co_await dispose();
  if (!*alive) co_return;
  if (deps_.tray) co_await deps_.tray->disposeTray();
  if (!*alive) co_return;
  // The running recording is left as it is: its chunk files and stored
  // session stay, and the next start resumes it.
  if (deps_.prepareForQuit) {
    try {
      co_await deps_.prepareForQuit();
    } catch (...) {
    }
  }
  if (!*alive) co_return;
  if (deps_.exitProcess) deps_.exitProcess(0);
}

void DesktopTrayService::_startPopoverLevelRelay() {
  if (!levelNotifier || _levelListener) return;
  auto* level = levelNotifier;
  _levelListener = level->addListener([this](const double& v) {
    const int64_t now = clock_.nowMs();
    // Pushes at most once per kLevelPushMinMs. A value kLevelPushMinMs - 1 after the last push is
    // dropped, while one exactly kLevelPushMinMs after it is sent.
    if (now - _lastLevelPushAt <= kLevelPushMinMs - 1) return;
    _lastLevelPushAt = now;
    if (deps_.tray) _detached(deps_.tray->pushLevel(v), "level");
  });
}

void DesktopTrayService::_stopPopoverLevelRelay() {
  // Idempotent; called when the popover closes and from the destructor.
  if (_levelListener && levelNotifier) levelNotifier->removeListener(*_levelListener);
  _levelListener.reset();
}

}  // namespace norvo
