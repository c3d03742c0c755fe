/*
 * Runs one live recording at a time. It makes a recorder through the injected factory, takes it
 * through start, pause, resume, stop or discard, and publishes each change as a RecordingState on
 * `state` for the page, tray and panels. initialize() wires it to the event bus, the native audio
 * hooks, the coordinator and the pending-upload manager, and the recorder reports back through the
 * on* callbacks. A stopped recorder moves from _recorder into _uploading until its upload
 * completes, gives up and is handed to the pending uploads, or is released when offline.
 * Coroutines keep a copy of the shared _alive flag and return once it is false, because the
 * service can be destroyed while they wait.
 */
#include "core/recording/recording_session_service.h"

#include <algorithm>

#include "core/analytics/app_analytics.h"
#include "core/app_env.h"
#include "core/app_model.h"
#include "core/events.h"
#include "core/global_members.h"
#include "core/logout_gate.h"
#include "core/recording/controller_session_recorder.h"
#include "core/recording/disclosure/channel_mute_controller.h"
#include "core/recording/disclosure/disclosure_record_store.h"
#include "core/recording/disclosure/local_announcement_player.h"
#include "core/recording/disclosure/prefs_unmute_marker_store.h"
#include "core/recording/disclosure/system_notice_notifier.h"
#include "core/recording/ports.h"
#include "data/datasource/local/box_store.h"
#include "data/datasource/remote/api_handler.h"
#include "data/models/chunk_metadata.h"
#include "data/models/session_metadata.h"
#include "data/services/connectivity_monitor.h"
#include "data/services/native_audio_recording_service.h"
#include "support/clock.h"
#include "support/logging.h"
#include "support/module_owned.h"
#include "support/completer.h"
#include "support/tasks.h"
#include "support/text.h"
#include "ui_kit/app_strings.h"

#include <cstdio>

namespace norvo {
namespace {

// Minutes are shown as given: 5 gives "Live Recording will auto stop in 5 mins".
std::string timerWarningText(int minutes) {
  return "Live Recording will auto stop in " + std::to_string(minutes) + " mins";
}

// The level callback the service wraps around the newest recorder's own.
// Its owner tells the service whether the installed callback is its wrapper.
struct AmplitudeTap {
  // Lets _tapAmplitudeFeed and _removeChannelHandlers tell whether the callback installed in the
  // static onAmplitude slot is this service's tap, without comparing std::function objects.
  const RecordingSessionService* owner;
  // A weak copy of the service's flag: the tap sits in a static slot and can outlive the service,
  // and then it stops updating the level.
  std::weak_ptr<bool> alive;
  // The callback that held the slot before the tap. It is called first so that earlier listener
  // still gets every sample, and it is put back when the handlers are removed.
  std::function<void(double, double)> previous;
  std::function<void(double)> setLevel;
  // The previous callback is forwarded even after the service is gone; only the level update
  // depends on the alive flag.
  void operator()(double amplitude, double dB) const {
    if (previous) previous(amplitude, dB);
    auto a = alive.lock();
    if (a && *a) setLevel(dB);
  }
};

// Every event is tagged with platform "unknown" and logged detached, so the caller neither waits
// for it nor sees its failure.
void track(AnalyticsParameters params) {
  params["platform"] = std::string("unknown");
  startDetached(AppAnalytics::logEvent(std::move(params)), "analytics");
}

// Strips spaces, tabs, CR and LF at both ends; text that is only whitespace gives an empty string.
// For example, "  Standup \n" gives "Standup".
std::string trimmed(const std::string& text) {
  const auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

// Used only in log lines, where a missing value prints as the word null.
std::string orNull(const std::optional<std::string>& v) { return v.value_or("null"); }

}  // namespace

namespace {
// Allocated once and never deleted, so the slot is not torn down with the other statics at exit;
// the service itself is ended through endInstance().
ModuleOwned<RecordingSessionService>& serviceSlot() {
  static auto* slot = new ModuleOwned<RecordingSessionService>();
  return *slot;
}
}  // namespace

RecordingSessionService& RecordingSessionService::instance() {
  // Builds the service from the process-wide recorder factory, pending-upload manager, coordinator
  // and event bus when the slot needs one.
  return serviceSlot().get([] {
    return std::make_shared<RecordingSessionService>(
        ControllerSessionRecorder::factory(),
        PendingUploadSessionManager::instance(), RecordingCoordinator::instance(), GlobalMembers::eventBus());
  });
}

void RecordingSessionService::endInstance() { serviceSlot().end(); }

// Unlike instance(), passes no factory, so it never builds the service and can return null.
RecordingSessionService* RecordingSessionService::existing() { return serviceSlot().peek(); }

RecordingSessionService::RecordingSessionService(SessionRecorderFactory recorderFactory,
                                                 PendingUploadSessionManager& pending,
                                                 RecordingCoordinator& coordinator, EventBus& bus)
    : _recorderFactory(std::move(recorderFactory)), _pending(pending), _coordinator(coordinator), _bus(bus) {}

// Clears _alive first, so every coroutine or callback still holding the flag sees the service as
// gone. It then removes each listener and hook it registered, and clears back-references that
// other objects hold to it.
RecordingSessionService::~RecordingSessionService() {
  *_alive = false;
  if (_disclosureSettingListener) _disclosureSettings.cancel(_disclosureSettingListener);
  if (_disclosureFlow) {
    _disclosureFlow->cancel(_flowStateListener);
    // Empties the hook so the meeting-detection port no longer holds a callback into a flow this
    // service owned.
    RecordingPorts::meetingDetection().setDismissCriticalHook({});
  }
  _flowSubscriptions.clear();
  _removeChannelHandlers();
  _subscriptions.clear();
  if (_onlineListener) _pending.onlineNotifier.removeListener(_onlineListener);
  if (_authListener) AppModel::isLoggedInNotifier().removeListener(_authListener);
  // The coordinator's listener may belong to another service by now; only this service's own entry
  // is cleared.
  if (_coordinator.listener == this) _coordinator.listener = nullptr;
  _pending.setLiveRecordingUploads(nullptr);
  _pending.onSessionCompleted = nullptr;
}

// ---- Wiring --------------------------------------------------------------------

void RecordingSessionService::initialize() {
  // A second call returns at once, so listeners and handlers are never registered twice.
  if (_initialized) return;
  _initialized = true;
  _coordinator.listener = this;
  _pending.setLiveRecordingUploads(this);
  // The tray reads inputLevel through this raw pointer, which onAmplitude and forgetSignedInUser
  // update.
  RecordingPorts::tray().setLevelSource(&inputLevel);
  std::weak_ptr<bool> weak = _alive;
  // True only while the flag still exists and is set. The bus handlers below capture a raw this,
  // and each one checks this first.
  auto alive = [weak] {
    auto g = weak.lock();
    return g && *g;
  };
  _disclosureSettingListener = _disclosureSettings.listen([this, alive](bool enabled) {
    if (alive()) _onDisclosureSettingChanged(enabled);
  });
  _installChannelHandlers();
  _subscriptions.push_back(_bus.on<TrayStartRecordingRequestEvent>([this, alive](const auto& e) {
    // Bus handlers cannot await, so each tray request runs detached.
    if (alive()) startDetached(startRecording(e.title(), e.meetingId()), "tray start");
  }));
  _subscriptions.push_back(_bus.on<TrayRestartRecordingRequestEvent>([this, alive](const auto& e) {
    if (alive()) startDetached(restartForNewMeeting(e.title()), "tray restart");
  }));
  // On stop, the disclosure route is released, the attached recorder's session (if it has an id)
  // gets its recent card, and the paused pending uploads resume.
  _subscriptions.push_back(_bus.on<LiveRecordingStopEvent>([this, alive](const LiveRecordingStopEvent&) {
    if (!alive()) return;
    startDetached(_releaseFlowRoute(), "releasing the disclosure route");
    if (_recorder)
      if (auto id = _recorder->sessionId()) startDetached(_pending.notifyRecentCardAppeared(*id), "recent card");
    startDetached(_pending.resume(), "resuming pending uploads");
  }));
  _subscriptions.push_back(_bus.on<LiveRecordingCancelEvent>([this, alive](const LiveRecordingCancelEvent&) {
    if (!alive()) return;
    startDetached(_releaseFlowRoute(), "releasing the disclosure route");
    // The event comes later than the cancel: a recording started since (the
    // start that waited for an ended one) keeps the pending uploads paused.
    if (!_recorder) startDetached(_pending.resume(), "resuming pending uploads");
  }));
  _subscriptions.push_back(_bus.on<LiveRecordingEndAckEvent>([this, alive](const LiveRecordingEndAckEvent& e) {
    if (!alive()) return;
    logLine(lcRecording(), LogLevel::debug, "✅ LiveRecordingEndAckEvent for session: " + e.sessionId());
    // The bus pointer is passed as an argument rather than captured, so the coroutine does not
    // read the service after its delay of kRecentCardDelayMs.
    startDetached(
        [](EventBus* bus) -> QCoro::Task<> {
          auto wait = appClock().delay(kRecentCardDelayMs);
          co_await wait;
          bus->fire(RefreshMeetingsEvent());
          bus->fire(DashboardUpdatedEvent());
        }(&_bus),
        "refreshing meetings");
  }));
  _subscriptions.push_back(_bus.on<ChunkUploadProgressEvent>([this, alive](const ChunkUploadProgressEvent& e) {
    if (alive()) _onChunkUploadProgress(e.sessionId());
  }));
  // Losing the connection releases whichever session is shown as uploading to the pending uploads;
  // std::nullopt means the shown one.
  _onlineListener = _pending.onlineNotifier.addListener([this](bool online) {
    if (!online) startDetached(_releaseUploadingSession(std::nullopt, "connection lost mid-upload"), "release");
  });
  _authListener = AppModel::isLoggedInNotifier().addListener(
      [this](bool signedIn) { startDetached(_onAuthChanged(signedIn), "sign-in work"); });
  // Applies the present sign-in state once now, as well as on later changes reported by the
  // listener.
  startDetached(_onAuthChanged(AppModel::isLoggedInNotifier().value()), "sign-in work");
}

void RecordingSessionService::_installChannelHandlers() {
  std::weak_ptr<bool> weak = _alive;
  auto alive = [weak] {
    auto g = weak.lock();
    return g && *g;
  };
  // These hooks are static members, so there is one set per process. They are replaced here and
  // cleared in _removeChannelHandlers.
  NativeAudioRecordingService::onSpeakerActivity = [this, alive](int64_t t, double mic, double sys) {
    if (alive()) _onSpeakerActivity(t, mic, sys);
  };
  NativeAudioRecordingService::onRemoteCallerSighting = [this, alive](int64_t t, const std::string& name) {
    if (alive()) _onRemoteCallerSighting(t, name);
  };
  NativeAudioRecordingService::onApmStats = [this, alive](double micRaw, double micProc, double erle, double erl,
                                                           int64_t delay) {
    if (alive()) _onApmStats(micRaw, micProc, erle, erl, delay);
  };
  // Lets _removeChannelHandlers do nothing when this service never installed the hooks.
  _channelHandlersInstalled = true;
}

void RecordingSessionService::_removeChannelHandlers() {
  if (!_channelHandlersInstalled) return;
  _channelHandlersInstalled = false;
  NativeAudioRecordingService::onSpeakerActivity = nullptr;
  NativeAudioRecordingService::onRemoteCallerSighting = nullptr;
  NativeAudioRecordingService::onApmStats = nullptr;
  // onAmplitude is handed back to the callback the tap wrapped, and only when the installed tap is
  // this service's.
  if (auto* tap = NativeAudioRecordingService::onAmplitude.target<AmplitudeTap>(); tap && tap->owner == this)
    NativeAudioRecordingService::onAmplitude = tap->previous;
}

// snprintf truncates any longer text to fit the 160-byte buffer, so the log line is always
// terminated.
void RecordingSessionService::_onApmStats(double micRaw, double micProc, double erle, double erl, int64_t delay) {
  char text[160];
  std::snprintf(text, sizeof text, "aec micRaw=%.4f micProc=%.4f erle=%.1fdB erl=%.1fdB delay=%lldms", micRaw,
                micProc, erle, erl, static_cast<long long>(delay));
  // Every five seconds of a recording: debug, with the recording's chatter.
  logLine(lcRecording(), LogLevel::debug, std::string("🔇 ") + text);
}

void RecordingSessionService::_tapAmplitudeFeed() {
  auto& slot = NativeAudioRecordingService::onAmplitude;
  // Wraps at most once. A second tap around the first would call onAmplitude twice for every
  // sample.
  if (auto* tap = slot.target<AmplitudeTap>(); tap && tap->owner == this) return;
  // The new tap keeps whatever the slot held as previous, so the earlier listener is chained
  // rather than replaced.
  slot = AmplitudeTap{this, _alive, slot, [this](double dB) { onAmplitude(dB); }};
}

QCoro::Task<> RecordingSessionService::_onAuthChanged(bool signedIn) {
  auto alive = _alive;
  // Signing out only resets the marker. The next sign-in then counts as new.
  if (!signedIn) {
    _wasSignedIn = false;
    co_return;
  }
  const bool newSignIn = !_wasSignedIn;
  _wasSignedIn = true;
  // The first sign-in of the process starts the pending uploads, the crash-resume check and the
  // version report. Later sign-ins restart only the pending uploads, and only when a logout
  // stopped their monitoring.
  if (!_firstSignInDone) {
    _firstSignInDone = true;
    startDetached(_startPendingUploads(), "pending uploads");
    startDetached(checkForPendingRecording(), "crash resume");
    startDetached(_reportAppVersion(), "version report");
  } else if (newSignIn && !_pending.isMonitoring()) {
    // A logout wiped the pending uploads and stopped their monitoring; the
    // next user's pending work must be found and followed again.
    startDetached(_startPendingUploads(), "pending uploads");
  }
  // Every signed-in call reloads the disclosure setting; its listener builds or closes the flow.
  auto load = _disclosureSettings.load();
  co_await load;
}

QCoro::Task<> RecordingSessionService::_reportAppVersion() {
  // Any failure is only logged, so the detached task always completes.
  try {
    auto report = updateTimezoneAndAppVersion(appVersion());
    co_await report;
  } catch (...) {
    logLine("❌ updateTimezoneAndAppVersion failed: " + exceptionText(std::current_exception()));
  }
}

QCoro::Task<> RecordingSessionService::_startPendingUploads() {
  auto alive = _alive;
  // Monitoring starts before the manager initializes, and the upload loop starts only after the
  // completion hook is set.
  try {
    _pending.startConnectivityMonitoring();
    auto init = _pending.initialize();
    co_await init;
    // If the service died during initialization, no hook that points at it is installed.
    if (!*alive) co_return;
    std::weak_ptr<bool> weak = alive;
    // Each completed pending session gets its recent card after kRecentCardDelayMs, followed by a
    // refresh of the meetings and the dashboard. The weak flag is checked after each wait because
    // the hook can fire after the service is gone.
    _pending.onSessionCompleted = [this, weak](const std::string& sessionId) {
      startDetached(
          [](RecordingSessionService* self, std::weak_ptr<bool> weak, std::string id) -> QCoro::Task<> {
            auto wait = appClock().delay(kRecentCardDelayMs);
            co_await wait;
            auto g = weak.lock();
            if (!g || !*g) co_return;
            auto recent = self->_pending.notifyRecentCardAppeared(id);
            co_await recent;
            g = weak.lock();
            if (!g || !*g) co_return;
            self->_bus.fire(RefreshMeetingsEvent());
            self->_bus.fire(DashboardUpdatedEvent());
          }(this, weak, sessionId),
          "recent card");
    };
    auto start = _pending.startSequentialUpload();
    co_await start;
  } catch (const std::exception& e) {
    logLine(std::string("❌ Error initializing pending upload manager: ") + e.what());
  }
}

QCoro::Task<> RecordingSessionService::checkForPendingRecording() {
  // The done flag is set only after the logout check, so a check refused during a logout can run
  // again later.
  if (_pendingCheckDone) co_return;
  if (_refusedForLogout("Resume of the stored session")) co_return;
  _pendingCheckDone = true;
  // Only a session stored as active is resumed; without one this returns having done nothing.
  auto active = SessionMetadataStorage::getActiveSession();
  if (!active) co_return;
  logLine("✅ Found active session: " + active->sessionId);
  auto resume = _resumeFromStoredSession(active);
  co_await resume;
}

QCoro::Task<> RecordingSessionService::_resumeFromStoredSession(std::shared_ptr<SessionMetadata> session) {
  auto alive = _alive;
  if (_refusedForLogout("Resume of the stored session")) co_return;
  // Reuses an attached recorder or makes one; the factory may return null, and then nothing is
  // resumed.
  if (!_recorder) {
    _recorder = _recorderFactory(*this);
    if (!_recorder) {
      logLine("❌ No recorder available to resume session " + session->sessionId);
      co_return;
    }
  }
  // A local strong copy, so the recorder outlives the await even if _recorder is reset meanwhile.
  auto recorder = _recorder;
  try {
    auto resume = recorder->resumeFromStore(session);
    co_await resume;
  } catch (const std::exception& e) {
    logLine(std::string("❌ Resume from store failed: ") + e.what());
  }
  if (!*alive) co_return;
  // The state is republished even after a failed resume, so the page shows whatever the recorder
  // reached.
  _emitFromController();
}

// ---- Publishing ----------------------------------------------------------------

void RecordingSessionService::_publishIdle() {
  // The counts are reset together with the state, so the next session does not start with the last
  // one's progress.
  _uploadedCount = 0;
  _totalCount = 0;
  // The current disclosure state is kept, so an idle publish does not hide a disclosure outcome
  // still on screen.
  state.setValue(RecordingState(_disclosureState, RecordingPhase::idle, std::nullopt, 0, std::nullopt, std::nullopt,
                                0, 0));
}

void RecordingSessionService::_emitFromController() {
  // Runs first: a recorder that has just received its session id gets the pending disclosure
  // record saved under it.
  _saveUnsavedDisclosureRecord();
  if (!_recorder) {
    const auto& current = state.value();
    // With no recorder attached, an uploading state stays so the pill keeps showing the upload;
    // only its disclosure part is refreshed, and only when it changed.
    if (current.phase() == RecordingPhase::uploading) {
      if (!(current.disclosure() == _disclosureState))
        state.setValue(RecordingState(_disclosureState, RecordingPhase::uploading, std::nullopt,
                                      current.pausedElapsedSeconds(), current.title(), current.sessionId(),
                                      current.uploadedChunks(), current.totalChunks()));
      return;
    }
    _publishIdle();
    return;
  }
  // A paused recorder counts as paused even if it also reports isRecording; a recorder that is
  // neither paused nor recording shows as idle.
  const RecordingPhase phase = _recorder->isPaused()      ? RecordingPhase::paused
                               : _recorder->isRecording() ? RecordingPhase::recording
                                                          : RecordingPhase::idle;
  const int64_t elapsed = _recorder->elapsedSeconds();
  std::optional<int64_t> startedAt;
  // A start time is published only while recording. When the recorder has none, it is derived from
  // elapsed time: at 1,000,000 ms with 30 s elapsed it is 970,000.
  if (phase == RecordingPhase::recording)
    startedAt = _recorder->startedAtMs().value_or(appClock().nowMs() - elapsed * 1000);
  state.setValue(RecordingState(_disclosureState, phase, startedAt, elapsed, _recorder->getSessionTitle(),
                                _recorder->sessionId(), _uploadedCount, _totalCount));
}

void RecordingSessionService::_syncTrayTitle() {
  std::string title;
  if (_recorder) title = _recorder->getSessionTitle().value_or("");
  RecordingPorts::tray().setRecordingTitle(title);
}

void RecordingSessionService::_toast(const std::string& text) {
  auto& screens = RecordingPorts::screens();
  // With no screen mounted, the toast is dropped, not queued.
  if (screens.isContextMounted()) screens.showToast(text);
}

void RecordingSessionService::_detachRecorder() { _recorder.reset(); }

bool RecordingSessionService::_refusedForLogout(const char* what) {
  // The gate being open lets the request through; when it is closed, the request is logged and
  // refused.
  if (!LogoutGate::isClosed()) return false;
  // Whatever asks (the page, the tray, a panel, a restart, a stored
  // session): it would record on past the logout and reconnect with the
  // next account's token.
  logLine(std::string("⏹ ") + what + " dropped: a logout is in progress");
  return true;
}

// ---- Start, pause, resume ------------------------------------------------------

QCoro::Task<> RecordingSessionService::startRecording(std::optional<std::string> meetingTitle,
                                                      std::optional<std::string> calendarMeetingId) {
  auto alive = _alive;
  logLine("🎬 RecordingSessionService.startRecording (meetingTitle=" + orNull(meetingTitle) +
          ", calendarMeetingId=" + orNull(calendarMeetingId) + ")");
  track({{"function_name", std::string("RecordingSessionService.start")},
         {"message", std::string("startRecording called")}});
  if (_refusedForLogout("Start")) co_return;
  // _startsEnding counts ended starts whose recorders are still disposing. This start waits for
  // all of them.
  if (_startsEnding > 0) {
    // A start that was ended is still dropping what it made (its record,
    // a capture the host began): the new one begins after it, or it would
    // take that record up as an unfinished session, or have its capture
    // stopped by the old one.
    logLine("⏳ Start waits until the start ended before it has let go of its session");
    // A snapshot of the logout count: any logout while waiting (endForLogout increments it) drops
    // this start, even if the gate has opened again by then.
    const uint64_t logouts = _logouts;
    auto wait = _awaitEndedStarts();
    co_await std::move(wait);
    if (!*alive) co_return;
    if (_logouts != logouts) {
      logLine("⏹ Start dropped: the user logged out while it waited");
      co_return;
    }
    if (_refusedForLogout("Start")) co_return;
  }
  // Already recording and not paused: Start changes nothing.
  if (_recorder && _recorder->isRecording() && !_recorder->isPaused()) co_return;
  // A paused recorder blocks a new start unless its stored session has already sent its END.
  if (_recorder && _recorder->isPaused()) {
    const auto id = _recorder->sessionId();
    const auto stored = id ? SessionMetadataStorage::getSession(*id) : nullptr;
    if (!(stored && stored->endEventSent)) co_return;
  }
  // _preparing marks a recorder whose start is still in progress; a second Start while it lasts
  // does nothing.
  if (_recorder && _recorder == _preparing) {
    // Its session record may already be stored as active: resuming that here
    // would take over the recording being prepared.
    logLine("⏳ Start ignored: a recording is being prepared");
    co_return;
  }
  // A stored active session whose stop is still in _stoppingIds is refused with a toast rather
  // than resumed.
  const auto active = SessionMetadataStorage::getActiveSession();
  if (active && _stoppingIds.count(active->sessionId)) {
    // The stop has not yet stored its END as sent; resuming the session here
    // would record into a session whose END is on its way. Once it has, the
    // session is only uploading and a new recording may start.
    logLine("⏳ Start refused: the previous recording is still stopping");
    _toast(kStillStoppingToast);
    co_return;
  }
  // Any other stored active session is resumed instead of starting a new one.
  if (active) {
    logLine("📂 Resuming active stored session " + active->sessionId + " instead of starting a new one");
    auto resume = _resumeFromStoredSession(active);
    co_await resume;
    co_return;
  }
  // The live recording gets the connection and pending uploads wait, but the
  // recording does not wait for them to settle: the user speaks from the
  // moment Start was pressed. The pause takes effect at once (no pending
  // upload starts from here on); its socket closes meanwhile.
  startDetached(_pending.pause(), "pausing pending uploads");
  // Only when nothing is attached; with a recorder still attached, the start falls through to
  // republishing the state.
  if (!_recorder) {
    auto recorder = _recorderFactory(*this);
    if (!recorder) {
      logLine("❌ No recorder available - recording not started");
      // A failed factory resumes the pending uploads it has just paused.
      startDetached(_pending.resume(), "resuming pending uploads");
      co_return;
    }
    _speakerEvents.clear();
    _uploadedCount = 0;
    _totalCount = 0;
    // A blank title leaves the recorder's own title in place.
    const std::string title = trimmed(meetingTitle.value_or(""));
    if (!title.empty()) recorder->setSessionTitle(title);
    recorder->setCalendarMeetingId(calendarMeetingId);
    _recorder = recorder;
    // _preparing keeps another Start from taking over this recorder's stored record. _unstarted
    // marks that the recorder has not yet been asked to start, so a Stop, Discard or logout can
    // end it without disposing anything.
    _preparing = recorder;
    _unstarted = recorder;
    if (auto flow = _disclosureFlow) {
      // With a disclosure flow, the consent question runs detached and starts capture itself; the
      // state below is published at once.
      startDetached(_startWithDisclosure(flow), "disclosure run");
    } else {
      auto appsTask = RecordingPorts::meetingDetection().capturingApps();
      const auto apps = co_await appsTask;
      if (!*alive) co_return;
      // The recorder is checked again after the await: a Stop or Discard may have detached it.
      if (_recorder != recorder) {
        // A Stop or Discard meanwhile ended this start.
        if (_endedUnstarted == recorder) _endedUnstarted.reset();
        co_return;
      }
      // From here on the recorder is asked to start, so ending it means disposing what it has
      // made.
      _unstarted.reset();
      std::optional<std::string> appId;
      // The first capturing app, if any, is handed to the recorder.
      if (!apps.empty()) appId = apps.front();
      // The notice first: a start that fails at once shows its reason over it.
      _toast(kConsentToast);
      // Detached, so startRecording publishes its state before the host has answered.
      startDetached(_initializeRecorder(recorder, appId), "recorder start");
    }
  }
  _emitFromController();
}

void RecordingSessionService::_endPreparing(const std::shared_ptr<SessionRecorder>& recorder) {
  // Clears the mark only if it is still this recorder, so a newer start's mark is kept.
  if (_preparing == recorder) _preparing.reset();
}

QCoro::Task<> RecordingSessionService::_initializeRecorder(std::shared_ptr<SessionRecorder> recorder,
                                                           std::optional<std::string> appId) {
  auto alive = _alive;
  PreparingEnd ended{this, alive, recorder};
  try {
    auto init = recorder->initializeRecorder(appId);
    co_await init;
  } catch (const std::exception& e) {
    // Ends like a refusal: a failed recorder kept attached would swallow
    // every later start, with the pending uploads paused.
    logLine(std::string("❌ Recorder start failed: ") + e.what());
    if (!*alive) co_return;
    // Ended only if it is still attached; a Stop or Discard during the start has already ended it.
    if (_recorder == recorder) _endUnrecordedStart(recorder.get(), recorder->sessionId(), kStartFailedToast);
  }
}

QCoro::Task<> RecordingSessionService::pauseRecording() {
  if (!_recorder || !_recorder->isRecording() || _recorder->isPaused()) co_return;
  // Detached; the coordinator and the state take the elapsed time at the moment of the call.
  startDetached(_recorder->pauseRecording(), "pausing the recorder");
  _coordinator.onRecordingPaused(_recorder->elapsedSeconds());
  _emitFromController();
}

QCoro::Task<> RecordingSessionService::resumeRecording() {
  if (!_recorder || !_recorder->isPaused()) co_return;
  // Detached, like pause; the coordinator gets the current elapsed time as progress.
  startDetached(_recorder->resumeRecording(), "resuming the recorder");
  _coordinator.onRecordingProgress(_recorder->elapsedSeconds());
  _emitFromController();
}

// ---- Stop and discard ----------------------------------------------------------

QCoro::Task<> RecordingSessionService::stopRecording(bool isAutoStop, std::optional<std::string> title) {
  auto alive = _alive;
  if (!_recorder) co_return;
  // A recorder that was never asked to start, or is still starting, has recorded nothing, so it
  // ends like a refusal with no toast.
  if (_recorder == _unstarted || _recorder->isStarting()) {
    // Nothing is recorded yet: the start ends as a refusal does.
    logLine("⏹ Recording ended before it began: nothing was recorded");
    _endUnrecordedStart(_recorder.get(), _recorder->sessionId(), "");
    co_return;
  }
  auto recorder = _recorder;
  const auto sessionId = recorder->sessionId();
  // The title is the caller's trimmed one, else the recorder's own, else kNewSessionTitle.
  std::string finalTitle = trimmed(title.value_or(""));
  if (finalTitle.empty()) {
    const auto own = recorder->getSessionTitle();
    finalTitle = own ? *own : kNewSessionTitle;
  }
  // Both steps read _recorder, so they must run before the detach: the speaker batch is sent
  // through this recorder, and the disclosure record is saved under its session.
  _flushSpeakerEvents();
  _saveUnsavedDisclosureRecord();
  const int64_t elapsed = recorder->elapsedSeconds();
  // Detached before anything is awaited, so a new start can attach while this recorder keeps
  // uploading from _uploading.
  _detachRecorder();
  ++_stopsInProgress;
  if (sessionId) {
    _uploading[*sessionId] = recorder;
    // _stoppingIds keeps startRecording from resuming this session, and makes onUploadFailed wait
    // until END is queued.
    _stoppingIds.insert(*sessionId);
  }
  _coordinator.onRecordingEnded();
  if (sessionId) {
    // live=false: the total is the stored chunk count, with no chunk still being recorded.
    _refreshChunkCounts(*sessionId, false);
    // END after a crash is sent from the stored record: it must carry the
    // title chosen now, not the one the recording started with.
    if (auto stored = SessionMetadataStorage::getSession(*sessionId)) {
      stored->title = finalTitle;
      stored->save();
    }
  }
  // The uploading state goes out before the recorder's stop is awaited, with the disclosure reset
  // to idle.
  state.setValue(RecordingState(DisclosureState::idle(), RecordingPhase::uploading, std::nullopt, elapsed,
                                finalTitle, sessionId, _uploadedCount, _totalCount));
  // Runs alongside the stop: when the machine is offline, the session goes straight to the pending
  // uploads.
  if (sessionId) startDetached(_releaseIfOffline(*sessionId), "offline release");
  try {
    auto stop = recorder->stopRecording(finalTitle, isAutoStop);
    co_await stop;
    if (*alive)
      track({{"session_id", sessionId.value_or("")},
             {"source", std::string("live")},
             {"reason", std::string(isAutoStop ? "auto_stop" : "user_ended")}});
  } catch (const std::exception& e) {
    logLine("❌ stopRecording failed for " + sessionId.value_or("null") + ": " + e.what());
  }
  if (!*alive) co_return;
  --_stopsInProgress;
  if (sessionId) {
    _stoppingIds.erase(*sessionId);
    // A give-up reported while the stop ran was deferred by onUploadFailed; now that END is
    // queued, the session is handed over.
    if (_failedUploads.count(*sessionId)) {
      auto handOver = _handOverFailedUpload(*sessionId);
      co_await handOver;
    }
  }
}

QCoro::Task<> RecordingSessionService::_releaseIfOffline(std::string sessionId) {
  auto alive = _alive;
  auto check = ConnectivityMonitor::checkOnline();
  const bool online = co_await check;
  // Online or destroyed: the recorder keeps driving the upload.
  if (!*alive || online) co_return;
  auto release = _releaseUploadingSession(sessionId, "offline at stop");
  co_await release;
}

QCoro::Task<> RecordingSessionService::_releaseUploadingSession(std::optional<std::string> sessionId,
                                                                std::string reason) {
  const auto& current = state.value();
  // Acts only while an upload is shown. A given id must match the shown session; std::nullopt
  // means whichever session is shown.
  if (current.phase() != RecordingPhase::uploading) co_return;
  if (sessionId && current.sessionId() != sessionId) co_return;
  // The id is copied before _publishIdle replaces the value that current refers to.
  const auto id = sessionId ? sessionId : current.sessionId();
  logLine("📤 Releasing uploading session to PENDING UPLOADS (" + reason + ")");
  _publishIdle();
  if (id) {
    auto reg = _pending.registerReleasedSession(*id);
    co_await reg;
  }
}

QCoro::Task<> RecordingSessionService::discardRecording() {
  auto alive = _alive;
  if (!_recorder) co_return;
  // Same as in stopRecording: a start that recorded nothing ends like a refusal.
  if (_recorder == _unstarted || _recorder->isStarting()) {
    // Nothing is recorded yet: the start ends as a refusal does.
    logLine("⏹ Recording ended before it began: nothing was recorded");
    _endUnrecordedStart(_recorder.get(), _recorder->sessionId(), "");
    co_return;
  }
  auto recorder = _recorder;
  // Cleared, not flushed: the session is thrown away.
  _speakerEvents.clear();
  try {
    auto cancel = recorder->cancelAndDispose();
    co_await cancel;
  } catch (const std::exception& e) {
    logLine(std::string("❌ discardRecording failed: ") + e.what());
  }
  if (!*alive) co_return;
  // Detached only if still attached; something else may have ended this recorder while the cancel
  // ran.
  if (_recorder == recorder) _detachRecorder();
  _coordinator.onRecordingEnded();
  _publishIdle();
}

QCoro::Task<> RecordingSessionService::restartForNewMeeting(std::optional<std::string> title) {
  auto alive = _alive;
  // The logout ends the running recording itself; a new one may not follow.
  if (_refusedForLogout("Restart for a new meeting")) co_return;
  if (_recorder) {
    // The running recording is stopped as an auto stop before the new one begins.
    auto stop = stopRecording(true);
    co_await stop;
    if (!*alive) co_return;
  }
  const int64_t deadline = appClock().monotonicMs() + kRestartDeadlineMs;
  // Polls every kRestartPollMs until no stored session is active or kRestartDeadlineMs has passed.
  // After the deadline the start still runs, and then resumes or refuses the session that is still
  // active.
  while (SessionMetadataStorage::getActiveSession() && appClock().monotonicMs() < deadline) {
    auto wait = appClock().delay(kRestartPollMs);
    co_await wait;
    if (!*alive) co_return;
  }
  auto start = startRecording(title);
  co_await start;
}

QCoro::Task<> RecordingSessionService::endForLogout(bool keepRecorded) {
  auto alive = _alive;
  // Incrementing this makes a start waiting in _awaitEndedStarts drop itself once it wakes.
  ++_logouts;
  // The logout holds the door shut (LogoutGate) while this waits, so no
  // start attaches meanwhile; the logout asks once more before its wipe.
  if (_recorder && (_recorder == _unstarted || _recorder->isStarting())) {
    // Still starting, or its disclosure question is open: nothing is
    // recorded yet, and nothing of it may go on for the next account. An
    // answer given later starts nothing.
    logLine("🔒 Logout ends the recording's start: nothing was recorded");
    _endUnrecordedStart(_recorder.get(), _recorder->sessionId(), "");
  } else if (_recorder && keepRecorded) {
    auto stop = stopRecording(false);
    co_await std::move(stop);
  } else if (_recorder) {
    auto discard = discardRecording();
    co_await std::move(discard);
  }
  if (!*alive) co_return;
  // This start's end, or one a Stop or Discard began just before: the wipe
  // comes after its capture is stopped and its record and folder are gone.
  auto ended = _awaitEndedStarts();
  co_await std::move(ended);
}

QCoro::Task<> RecordingSessionService::prepareForQuit() {
  auto alive = _alive;
  // A failed release is only logged, so the pinned apps are still restored.
  try {
    auto release = releaseDisclosureRoute();
    co_await release;
  } catch (const std::exception& e) {
    logLine(std::string("❌ Releasing the disclosure route failed: ") + e.what());
  }
  if (!*alive) co_return;
  // An injected mute controller if one is set, otherwise the process-wide one.
  MuteController& mute = _muteController ? *_muteController : ChannelMuteController::instance();
  auto restore = mute.restorePinnedApps();
  co_await restore;
}

// ---- Recorder callbacks --------------------------------------------------------

void RecordingSessionService::onRecorderResumeOrStarted() {
  if (!_recorder) return;
  // Safe on every resume: the tap wraps the amplitude feed only once.
  _tapAmplitudeFeed();
  _coordinator.onRecordingStarted(_recorder->elapsedSeconds());
  _syncTrayTitle();
  _emitFromController();
}

void RecordingSessionService::onRecorderPaused() {
  if (!_recorder) return;
  _coordinator.onRecordingPaused(_recorder->elapsedSeconds());
  _syncTrayTitle();
  _emitFromController();
}

void RecordingSessionService::onRecorderProgressUpdate() {
  if (!_recorder) return;
  _coordinator.onRecordingProgress(_recorder->elapsedSeconds());
  _syncTrayTitle();
  const auto& current = state.value();
  // The start time stands still while recording, so the page is not sent a
  // state every second; it moves when the wall clock was set, and the page
  // then needs it to count the right time.
  const auto startedAt = _recorder->startedAtMs();
  // Skips republishing while the shown state already matches the recorder, so the page is not sent
  // a state every second.
  if (current.phase() == RecordingPhase::recording && current.sessionId() == _recorder->sessionId() &&
      current.title() == _recorder->getSessionTitle() && (!startedAt || current.startedAtMs() == startedAt))
    return;
  _emitFromController();
}

void RecordingSessionService::onRecorderClockStarted() {
  if (!_recorder) return;
  // The tray and pill count on from here; the page gets the start time of
  // the first sample.
  _coordinator.onRecordingProgress(_recorder->elapsedSeconds());
  _emitFromController();
}

void RecordingSessionService::onMicrophonePermissionDenied() {
  // An event carrying only the platform tag.
  track({});
  // The start paused the pending uploads; nothing records now.
  if (_recorder) _endUnrecordedStart(_recorder.get(), _recorder->sessionId(), "");
  auto& screens = RecordingPorts::screens();
  if (screens.isContextMounted()) screens.showMicrophonePermissionDeniedDialog();
}

void RecordingSessionService::onRecorderOrWssError(const std::optional<std::string>& message) {
  AnalyticsParameters p{{"reason", std::string("recorder_or_wss")}};
  // Analytics gets at most 100 characters plus "..."; the toast shows the full message.
  if (message && !message->empty())
    p["error_message"] = message->size() > 100 ? message->substr(0, 100) + "..." : *message;
  if (_recorder && _recorder->sessionId()) p["session_id"] = *_recorder->sessionId();
  track(std::move(p));
  if (message && !message->empty()) _toast(*message);
}

void RecordingSessionService::onRecorderStartRefused(const std::string& message) {
  AnalyticsParameters p{{"reason", std::string("recorder_or_wss")}};
  if (!message.empty()) p["error_message"] = message.size() > 100 ? message.substr(0, 100) + "..." : message;
  if (_recorder && _recorder->sessionId()) p["session_id"] = *_recorder->sessionId();
  track(std::move(p));
  if (!message.empty()) logLine("❌ Recording not started: " + message);
  // The recorder ended its session: a later start makes a new one.
  if (_recorder) _endUnrecordedStart(_recorder.get(), _recorder->sessionId(), message);
}

void RecordingSessionService::onStoppedRecorderStartRefused(const std::optional<std::string>& sessionId,
                                                            const std::string& message) {
  AnalyticsParameters p{{"reason", std::string("recorder_or_wss")}};
  if (sessionId) p["session_id"] = *sessionId;
  if (!message.empty()) p["error_message"] = message.size() > 100 ? message.substr(0, 100) + "..." : message;
  track(std::move(p));
  if (!message.empty()) logLine("❌ Recording not started (ended before the host answered): " + message);
  // nullptr: the recorder is already detached by a stop, so only its _uploading entry and the
  // shown state are cleared.
  _endUnrecordedStart(nullptr, sessionId, message);
}

void RecordingSessionService::onUploadFailed(const std::optional<std::string>& sessionId) {
  logLine("🚨 Upload failed after max retries");
  if (!sessionId) return;
  // The recorder's upload manager refuses every reconnection from now on:
  // left alone, the session would show as uploading for ever and its END
  // would never be sent. The pending uploads take it over, once the stop (if
  // one still runs, or is yet to come) has queued END.
  const bool recordingIt = _recorder && _recorder->sessionId() == sessionId;
  if (recordingIt || _stoppingIds.count(*sessionId)) {
    _failedUploads.insert(*sessionId);
    return;
  }
  // Otherwise only sessions still held in _uploading are handed over; any other id is ignored.
  if (_uploading.count(*sessionId)) startDetached(_handOverFailedUpload(*sessionId), "handing over a failed upload");
}

QCoro::Task<> RecordingSessionService::_handOverFailedUpload(std::string sessionId) {
  auto alive = _alive;
  // Both entries are removed before the first await, so a second failure report or stopLiveUpload
  // cannot dispose this recorder twice.
  _failedUploads.erase(sessionId);
  auto it = _uploading.find(sessionId);
  if (it == _uploading.end()) co_return;
  auto recorder = it->second;
  _uploading.erase(it);
  logLine("📤 Handing session " + sessionId + " to PENDING UPLOADS (its live upload gave up)");
  try {
    auto dispose = recorder->disposeUpload();
    co_await dispose;
  } catch (const std::exception& e) {
    logLine("❌ Stopping the upload of " + sessionId + " failed: " + e.what());
  }
  if (!*alive) co_return;
  const auto& current = state.value();
  // Goes idle only if the shown upload is this session.
  if (current.phase() == RecordingPhase::uploading && current.sessionId() == sessionId) _publishIdle();
  auto takeOver = _pending.takeOverSession(sessionId);
  co_await takeOver;
}

void RecordingSessionService::onRecordingFirstWarning(int minutes) {
  AnalyticsParameters p{{"mins_remaining", static_cast<int64_t>(minutes)}};
  // session_id is sent as a null value when no recorder or no id exists.
  p["session_id"] = _recorder && _recorder->sessionId() ? AnalyticsValue(*_recorder->sessionId()) : AnalyticsValue();
  track(std::move(p));
  _toast(timerWarningText(minutes));
}

void RecordingSessionService::onRecordingFinalWarning(int minutes) {
  AnalyticsParameters p{{"mins_remaining", static_cast<int64_t>(minutes)}};
  p["session_id"] = _recorder && _recorder->sessionId() ? AnalyticsValue(*_recorder->sessionId()) : AnalyticsValue();
  track(std::move(p));
  // The first warning is an in-app toast; the final one is a system notification through the
  // recorder.
  if (_recorder) _recorder->showTimerWarningNotification("Recording Warning", timerWarningText(minutes));
}

void RecordingSessionService::onRecordingLongRunning() { RecordingPorts::screens().playSound(kChimeAsset); }

void RecordingSessionService::onRecordingAutoStop() {
  AnalyticsParameters p;
  p["session_id"] = _recorder && _recorder->sessionId() ? AnalyticsValue(*_recorder->sessionId()) : AnalyticsValue();
  p["elapsed_seconds"] = _recorder ? AnalyticsValue(_recorder->elapsedSeconds()) : AnalyticsValue();
  track(std::move(p));
  if (_recorder)
    _recorder->showTimerWarningNotification("Recording Stopped",
                                            "Live Recording has been auto stopped due to time limit");
  // Always stops as an auto stop, even with no recorder attached; stopRecording then returns at
  // once.
  startDetached(stopRecording(true), "auto stop");
}

void RecordingSessionService::onRecordingUploaded(const std::string& sessionId) {
  logLine("✅ Recording uploaded for session: " + sessionId);
  // The recorder of this session is detached only if it is still the attached one.
  if (_recorder && _recorder->sessionId() == sessionId) {
    _recorder->removeRecordingNotification();
    _detachRecorder();
  }
  _uploading.erase(sessionId);
  _failedUploads.erase(sessionId);
  // Resets to the initial state when the state shows this session or nothing is attached; a
  // recorder of another session keeps its state.
  if (state.value().sessionId() == sessionId || !_recorder) {
    _uploadedCount = 0;
    _totalCount = 0;
    state.setValue(RecordingState::initial());
  }
  // An empty id is never passed to the pending manager.
  if (!sessionId.empty()) _pending.completeReleasedSession(sessionId);
  lastUploadedSessionId.setValue(sessionId);
}

// Maps -60..0 dB linearly to 0..1 and clamps: -30 dB gives 0.5, -75 dB gives 0, and +3 dB gives 1.
void RecordingSessionService::onAmplitude(double dB) { inputLevel.setValue(std::clamp((dB + 60.0) / 60.0, 0.0, 1.0)); }

// ---- Chunk counts --------------------------------------------------------------

void RecordingSessionService::_refreshChunkCounts(const std::string& sessionId, bool live) {
  const auto stored = SessionMetadataStorage::getSession(sessionId);
  const int64_t storedCount = stored ? stored->chunksStoredCount : 0;
  const auto queued = static_cast<int64_t>(UploadQueueStorage::getChunksForSession(sessionId).size());
  // While live, the chunk being recorded counts too. For example, with 5 stored and 2 still
  // queued, live gives a total of 6 and 3 uploaded, and not live gives 5 and 3.
  const int64_t total = live ? storedCount + 1 : storedCount;
  _totalCount = total;
  // Clamped to 0..total, so a queue longer than the stored count never shows a negative number.
  _uploadedCount = std::clamp<int64_t>(storedCount - queued, 0, std::max<int64_t>(total, 0));
}

void RecordingSessionService::_onChunkUploadProgress(const std::optional<std::string>& sessionId) {
  if (!sessionId) return;
  const auto& current = state.value();
  // Only the shown session updates the state, and only when a count changed; progress of any other
  // session goes to the pending manager.
  if (current.sessionId() == sessionId) {
    const int64_t before[2] = {_uploadedCount, _totalCount};
    const bool live = current.phase() == RecordingPhase::recording || current.phase() == RecordingPhase::paused;
    _refreshChunkCounts(*sessionId, live);
    if (before[0] != _uploadedCount || before[1] != _totalCount)
      state.setValue(current.copyWith(_uploadedCount, _totalCount));
    return;
  }
  _pending.onReleasedSessionProgress(*sessionId);
}

// ---- Transcript and speaker activity -------------------------------------------

void RecordingSessionService::onLiveTranscript(const Json& message, const std::optional<std::string>& sessionId) {
  // A stopped recorder's socket still delivers late lines. They belong to its
  // own session: kept while the buffer still shows that session, dropped once
  // a newer session's lines replaced it.
  const bool attached = _recorder && sessionId && _recorder->sessionId() == sessionId;
  if (!attached && sessionId && _forgottenSessions.count(*sessionId)) {
    logLine("📝 Late transcript line of a signed-out user's session " + *sessionId + " dropped");
    return;
  }
  // A detached session's late line is kept only while the buffer has no session or still shows
  // that same one.
  if (!attached && sessionId && _transcript.sessionId() && _transcript.sessionId() != sessionId) {
    logLine("📝 Late transcript line of session " + *sessionId + " dropped");
    return;
  }
  _transcript.add(message, sessionId);
  // Iterates over a copy and rechecks each id, so a listener removed during the loop is skipped.
  auto listeners = _transcriptListeners;
  for (auto& [id, l] : listeners)
    if (_transcriptListeners.count(id)) l(message);
}

void RecordingSessionService::forgetSignedInUser() {
  // A session of the former user that a recorder still runs (a logout whose
  // discard or stop did not end it) is left to that recorder.
  const std::optional<std::string> running = _recorder ? _recorder->sessionId() : std::nullopt;
  // Ids only, a few per logout; the bound keeps a long-running process small.
  if (_forgottenSessions.size() > 256) _forgottenSessions.clear();
  std::vector<std::optional<std::string>> former{_transcript.sessionId(), state.value().sessionId(),
                                                 lastUploadedSessionId.value()};
  // Sessions still uploading are forgotten too, except the one the attached recorder runs.
  for (const auto& id : liveSessionIds()) former.emplace_back(id);
  for (const auto& id : former)
    if (id && id != running) _forgottenSessions.insert(*id);
  // The transcript is kept only when it belongs to the session that is still running.
  if (!(running && _transcript.sessionId() == running)) _transcript.clear();
  _speakerEvents.clear();
  lastUploadedSessionId.setValue(std::nullopt);
  inputLevel.setValue(0.0);
  // With a recorder still attached, the unsaved disclosure record and the state are left to it.
  if (_recorder) return;
  _unsavedRecord.reset();
  _unsavedRecordOwner.reset();
  // An uploading (or any other) state of the former user's last session:
  // the next page and the panels start idle.
  _publishIdle();
}

int RecordingSessionService::addLiveTranscriptListener(std::function<void(const Json&)> listener) {
  // Ids go up by one per listener and are never reused.
  const int id = _nextTranscriptListener++;
  _transcriptListeners[id] = std::move(listener);
  return id;
}

void RecordingSessionService::_onSpeakerActivity(int64_t t, double mic, double sys) {
  // Events count only while the shown phase is recording; the send closure keeps the recorder of
  // that moment.
  if (state.value().phase() != RecordingPhase::recording) return;
  auto recorder = _recorder;
  _speakerEvents.add(SpeakerActivityBatch::activityEvent(t, mic, sys),
                     [recorder](const std::vector<Json>& events) {
                       return recorder && recorder->sendSpeakerActivity(events);
                     });
}

void RecordingSessionService::_onRemoteCallerSighting(int64_t t, const std::string& name) {
  if (state.value().phase() != RecordingPhase::recording) return;
  auto recorder = _recorder;
  _speakerEvents.add(SpeakerActivityBatch::callerEvent(t, name), [recorder](const std::vector<Json>& events) {
    return recorder && recorder->sendSpeakerActivity(events);
  });
}

void RecordingSessionService::_flushSpeakerEvents() {
  // Uses whatever is attached now; stopRecording calls this before detaching its recorder.
  auto recorder = _recorder;
  _speakerEvents.flush([recorder](const std::vector<Json>& events) {
    return recorder && recorder->sendSpeakerActivity(events);
  });
}

// ---- Uploads still driven by recorders -----------------------------------------

std::vector<std::string> RecordingSessionService::liveSessionIds() const {
  std::vector<std::string> ids;
  // The attached recorder's session comes first, followed by every session in _uploading.
  if (_recorder)
    if (auto id = _recorder->sessionId()) ids.push_back(*id);
  for (const auto& [id, r] : _uploading) ids.push_back(id);
  return ids;
}

QCoro::Task<> RecordingSessionService::stopLiveUpload(std::string sessionId) {
  auto it = _uploading.find(sessionId);
  if (it == _uploading.end()) co_return;
  auto recorder = it->second;
  // Erased before the await, so the same recorder is never cancelled twice.
  _uploading.erase(it);
  try {
    auto cancel = recorder->cancelAndDispose();
    co_await cancel;
  } catch (const std::exception& e) {
    logLine(std::string("❌ Stopping the upload of ") + sessionId + " failed: " + e.what());
  }
}

QCoro::Task<> RecordingSessionService::stopAllLiveUploads() {
  auto alive = _alive;
  // Taken out of the member first, so the loop owns every recorder it disposes.
  auto uploading = std::move(_uploading);
  _uploading.clear();
  for (auto& [id, recorder] : uploading) {
    try {
      auto dispose = recorder->disposeUpload();
      co_await dispose;
    } catch (const std::exception& e) {
      logLine(std::string("❌ Stopping the upload of ") + id + " failed: " + e.what());
    }
    // A destroyed service stops the loop; the rest of the taken recorders are not disposed.
    if (!*alive) co_return;
  }
  // Nothing uploads any more: the pill and the web app must not show it.
  if (!uploading.empty() && state.value().phase() == RecordingPhase::uploading) _publishIdle();
}

// ---- Disclosure -----------------------------------------------------------------

namespace {

// Runs the flow's start callback: the recorder of this start, for the app the
// flow settled on. A free coroutine, so nothing it needs lives in a closure.
QCoro::Task<> startCaptureFor(std::weak_ptr<SessionRecorder> weakRecorder,
                              std::weak_ptr<RecordingDisclosureCubit> weakFlow) {
  auto recorder = weakRecorder.lock();
  auto flow = weakFlow.lock();
  // If the recorder or flow is gone by the time the flow calls back, nothing starts; otherwise the
  // recorder starts for the app the flow's state holds.
  if (!recorder || !flow) co_return;
  auto init = recorder->initializeRecorder(flow->state().appId);
  co_await init;
}

QCoro::Task<> repairMarker(std::shared_ptr<RecordingDisclosureCubit> flow) {
  // The strong pointer in the parameter keeps the flow alive for the whole repair.
  auto repair = flow->repairPendingMarker();
  co_await repair;
}

std::string replacedFirst(std::string text, const std::string& what, const std::string& with) {
  // Only the first match is replaced; text without a match comes back unchanged.
  if (auto at = text.find(what); at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

}  // namespace

QCoro::Task<> RecordingSessionService::cancelDisclosure() {
  // A local copy keeps the flow alive through the await even if the member is reset.
  auto flow = _disclosureFlow;
  if (!flow) co_return;
  auto cancel = flow->cancel();
  co_await cancel;
}

QCoro::Task<> RecordingSessionService::releaseDisclosureRoute() {
  auto release = _releaseFlowRoute();
  co_await release;
}

QCoro::Task<> RecordingSessionService::_releaseFlowRoute() {
  // A local copy, for the same reason as in cancelDisclosure.
  auto flow = _disclosureFlow;
  if (!flow) co_return;
  auto release = flow->_releaseRoute();
  co_await release;
}

void RecordingSessionService::_onDisclosureSettingChanged(bool enabled) {
  // Builds the flow when the setting turns on with none present, and closes it when the setting
  // turns off with one present; otherwise does nothing.
  if (enabled && !_disclosureFlow)
    startDetached(_initDisclosure(), "building the disclosure");
  else if (!enabled && _disclosureFlow)
    startDetached(_closeDisclosureCubit(), "closing the disclosure");
}

QCoro::Task<> RecordingSessionService::_initDisclosure() {
  auto alive = _alive;
  // Prevents two builds while the mute controller's init is awaited.
  if (_disclosureBuilding) co_return;
  _disclosureBuilding = true;
  MuteController& mute = _muteController ? *_muteController : ChannelMuteController::instance();
  try {
    auto init = mute.init();
    // A failed init is only logged, so the flow is still built.
    co_await init;
  } catch (const std::exception& e) {
    logLine(std::string("🔈 Disclosure: mute controller init failed: ") + e.what());
  }
  if (!*alive) co_return;
  _disclosureBuilding = false;
  // The setting may have gone off (or a flow come) while the host answered.
  if (_disclosureFlow || !_disclosureSettings.state()) co_return;
  _buildDisclosureCubit(mute);
}

void RecordingSessionService::_buildDisclosureCubit(MuteController& muteController) {
  // The same local player is passed in two roles.
  auto localPlayer = std::make_shared<LocalAnnouncementPlayer>(kAnnouncementAsset, kAnnouncementClipMs);
  logLine("🔈 Disclosure: Linux — consent-only (Tier 3) until mute matrix verified");
  auto flow = std::make_shared<RecordingDisclosureCubit>(
      [](const std::string& appId) { return RecordingPorts::meetingDetection().friendlyName(appId); }, localPlayer,
      std::make_shared<PrefsUnmuteMarkerStore>(), muteController, localPlayer, std::make_shared<NoopMicRouter>());
  _disclosureFlow = flow;
  std::weak_ptr<bool> weak = _alive;
  // Every flow state goes through _onDisclosureChanged while the service lives.
  _flowStateListener = flow->listen([this, weak](const DisclosureState& next) {
    auto g = weak.lock();
    if (g && *g) _onDisclosureChanged(next);
  });
  std::weak_ptr<RecordingDisclosureCubit> weakFlow = flow;
  // The bus handlers and the dismiss hook hold only a weak pointer, so they never keep a closed
  // flow alive.
  _flowSubscriptions.push_back(_bus.on<DisclosureCancelRequestEvent>([weakFlow](const DisclosureCancelRequestEvent&) {
    if (auto f = weakFlow.lock()) startDetached(f->cancel(), "disclosure cancel");
  }));
  _flowSubscriptions.push_back(
      _bus.on<DisclosureDismissCriticalRequestEvent>([weakFlow](const DisclosureDismissCriticalRequestEvent&) {
        if (auto f = weakFlow.lock()) startDetached(f->dismissCritical(), "disclosure dismiss");
      }));
  RecordingPorts::meetingDetection().setDismissCriticalHook([weakFlow] {
    if (auto f = weakFlow.lock()) startDetached(f->dismissCritical(), "disclosure dismiss");
  });
  // Repairs a pending marker each time a flow is built.
  startDetached(repairMarker(flow), "disclosure repair");
}

QCoro::Task<> RecordingSessionService::_closeDisclosureCubit() {
  auto alive = _alive;
  // The member is cleared before any await, so starts from now on see no flow.
  auto flow = std::move(_disclosureFlow);
  _disclosureFlow.reset();
  if (!flow) co_return;
  flow->cancel(_flowStateListener);
  _flowStateListener = 0;
  _flowSubscriptions.clear();
  RecordingPorts::meetingDetection().setDismissCriticalHook({});
  // A busy flow is cancelled, and then the close waits for its first non-busy state or for
  // kDisclosureCloseWaitMs, whichever comes first.
  if (flow->state().isBusy()) {
    auto cancel = flow->cancel();
    co_await cancel;
    // The first state that is not busy, or the time-out.
    auto settled = std::make_shared<Completer<bool>>();
    const int listener = flow->listen([settled](const DisclosureState& s) {
      if (!s.isBusy()) settled->complete(true);
    });
    auto timer = std::shared_ptr<ClockTimer>(appClock().createTimer());
    timer->start(kDisclosureCloseWaitMs, false, [settled] { settled->complete(false); });
    auto wait = settled->future();
    co_await wait;
    timer->stop();
    flow->cancel(listener);
  }
  // The flow is closed whether it settled or timed out.
  flow->close();
  if (!*alive) co_return;
  // The pending reset timer is stopped so it cannot later override the idle state set here.
  if (_disclosureResetTimer) _disclosureResetTimer->stop();
  _setDisclosureState(DisclosureState::idle());
}

QCoro::Task<> RecordingSessionService::_startWithDisclosure(std::shared_ptr<RecordingDisclosureCubit> flow) {
  auto alive = _alive;
  // The recorder startRecording has just attached; later checks compare against it.
  auto recorder = _recorder;
  PreparingEnd ended{this, alive, recorder};
  // Only one run at a time: a second start is refused rather than left unstarted with the pending
  // uploads paused.
  if (flow->state().isBusy()) {
    // A run is still asking: this start cannot have its own, and must not
    // leave its recorder unstarted and the pending uploads paused.
    logLine("🔈 Disclosure busy - recording not started");
    _finishRefusedStart(recorder);
    if (_endedUnstarted == recorder) _endedUnstarted.reset();
    co_return;
  }
  auto appsTask = RecordingPorts::meetingDetection().capturingApps();
  const auto apps = co_await appsTask;
  if (!*alive) co_return;
  // A Stop or Discard during the app query ended this start before the question was asked.
  if (_recorder != recorder) {
    // A Stop or Discard ended this start before the question was asked.
    if (_endedUnstarted == recorder) _endedUnstarted.reset();
    co_return;
  }
  std::weak_ptr<SessionRecorder> weakRecorder = recorder;
  std::weak_ptr<RecordingDisclosureCubit> weakFlow = flow;
  // The flow may discard the recording; once the service is gone, the callback returns a task that
  // does nothing.
  RecordingDisclosureCubit::Callback discard = [this, weak = std::weak_ptr<bool>(alive)]() -> QCoro::Task<> {
    auto g = weak.lock();
    if (!g || !*g) return []() -> QCoro::Task<> { co_return; }();
    return discardRecording();
  };
  // Starts capture only if the recorder is still attached and was not ended meanwhile; starting
  // clears its unstarted mark first.
  RecordingDisclosureCubit::Callback startCapture = [this, weak = std::weak_ptr<bool>(alive), weakRecorder,
                                                     weakFlow]() -> QCoro::Task<> {
    auto g = weak.lock();
    if (!g || !*g) return []() -> QCoro::Task<> { co_return; }();
    // The answer came: from here the recorder starts like any other. One
    // whose start a Stop or Discard ended meanwhile never begins capturing.
    const auto r = weakRecorder.lock();
    if (r && _unstarted == r) _unstarted.reset();
    if (!r || _endedUnstarted == r || _recorder != r) return []() -> QCoro::Task<> { co_return; }();
    return startCaptureFor(weakRecorder, weakFlow);
  };
  // Defaults to blocked, so a run that throws ends like a refusal.
  DisclosureOutcome outcome = DisclosureOutcome::blocked;
  try {
    auto run = flow->run(apps, std::move(discard), std::move(startCapture));
    outcome = co_await run;
  } catch (const std::exception& e) {
    // Handled like a refusal: nothing may stay half started.
    logLine(std::string("❌ Disclosure run failed: ") + e.what());
  }
  if (!*alive) co_return;
  if (_unstarted == recorder) _unstarted.reset();
  // An end during the question already did a refusal's work, so the answer changes nothing.
  if (_endedUnstarted == recorder) {
    // Its end did what a refusal does; the answer changes nothing.
    _endedUnstarted.reset();
    co_return;
  }
  // Ended meanwhile (a Stop or Discard while it started, its start refused
  // or failed): that end is done; neither the consent notice nor a second
  // clean-up follows.
  if (_recorder != recorder) co_return;
  // On proceed the capture has already been started by the callback; only the consent notice
  // remains.
  if (outcome == DisclosureOutcome::proceed) {
    _toast(kConsentToast);
    co_return;
  }
  // Any other outcome ends the start unless its recorder is already recording.
  _finishRefusedStart(recorder);
}

void RecordingSessionService::_endUnrecordedStart(const SessionRecorder* recorder,
                                                   const std::optional<std::string>& sessionId,
                                                   const std::string& reason) {
  // An attached recorder is detached and the coordinator is told the recording ended.
  if (recorder && _recorder.get() == recorder) {
    auto attached = _recorder;
    _speakerEvents.clear();
    _detachRecorder();
    _coordinator.onRecordingEnded();
    if (_preparing == attached) _preparing.reset();
    if (_unstarted == attached) {
      // Never asked to start: no capture, no session record, no socket.
      _unstarted.reset();
      // Remembered so the start still waiting on it (in startRecording or _startWithDisclosure)
      // sees it ended and stops there.
      _endedUnstarted = attached;
    } else if (attached->isStarting()) {
      // Somewhere in its start: it drops what it made once its current
      // step is over; the next start waits for that.
      startDetached(_awaitEndOfStart(attached), "ending a start");
    }
  } else if (sessionId && _uploading.erase(*sessionId)) {
    // A stop took it for a recording: there is nothing to upload, and no
    // pending card either.
    _failedUploads.erase(*sessionId);
    _pending.completeReleasedSession(*sessionId);
  }
  const auto& current = state.value();
  // Goes idle if this session is shown as uploading; otherwise the state is republished from
  // whatever is attached.
  if (current.phase() == RecordingPhase::uploading && current.sessionId() == sessionId)
    _publishIdle();
  else
    _emitFromController();
  // The start paused the pending uploads; a recording started since keeps
  // them paused.
  if (!_recorder) startDetached(_pending.resume(), "resuming pending uploads");
  // Shown over the start's own notice, which would otherwise hide it.
  auto& screens = RecordingPorts::screens();
  if (!reason.empty() && screens.isContextMounted()) screens.showToastReplacing(reason);
}

QCoro::Task<> RecordingSessionService::_awaitEndOfStart(std::shared_ptr<SessionRecorder> recorder) {
  auto alive = _alive;
  // Counted before the await, so a start or logout arriving meanwhile waits for this end.
  ++_startsEnding;
  try {
    auto cancel = recorder->cancelAndDispose();
    co_await cancel;
  } catch (const std::exception& e) {
    logLine(std::string("❌ Ending the start failed: ") + e.what());
  }
  if (!*alive) co_return;
  // Waiters are woken only when the last ending start has finished.
  if (--_startsEnding > 0) co_return;
  // The list is swapped out before completing, so a waiter that re-registers goes into a fresh
  // list.
  for (auto& waiter : std::exchange(_startEndWaiters, {})) waiter->complete(true);
}

QCoro::Task<> RecordingSessionService::_awaitEndedStarts() {
  auto alive = _alive;
  // Loops because another start may begin ending while this one waits.
  while (*alive && _startsEnding > 0) {
    auto waiter = std::make_shared<Completer<bool>>();
    _startEndWaiters.push_back(waiter);
    auto wait = waiter->future();
    co_await wait;
  }
}

void RecordingSessionService::_finishRefusedStart(const std::shared_ptr<SessionRecorder>& recorder) {
  // A recorder that already records stays; any other one of this start goes.
  if (_recorder && (_recorder != recorder || (_recorder->isRecording() && !_recorder->isStarting()))) return;
  _endUnrecordedStart(recorder.get(), recorder ? recorder->sessionId() : std::nullopt, "");
}

void RecordingSessionService::_onDisclosureChanged(const DisclosureState& next) {
  _setDisclosureState(next);
  if (_disclosureResetTimer) _disclosureResetTimer->stop();
  // Busy and critical states stay until the next state; any other state falls back to idle after
  // kDisclosureDoneResetMs (done) or kDisclosureOtherResetMs.
  if (next.isBusy() || next.phase == DisclosurePhase::critical) return;
  if (!_disclosureResetTimer) _disclosureResetTimer = appClock().createTimer();
  const int64_t delay = next.phase == DisclosurePhase::done ? kDisclosureDoneResetMs : kDisclosureOtherResetMs;
  _disclosureResetTimer->start(delay, false, [this, next] {
    // Resets only if no newer state came in while the timer ran.
    if (_disclosureState == next) _setDisclosureState(DisclosureState::idle());
  });
}

void RecordingSessionService::_setDisclosureState(const DisclosureState& next) {
  // The user is notified only when the state actually changes, while every state is logged.
  if (!(next == _disclosureState)) _notifyDisclosureOutcome(next);
  std::string line = "🔈 Disclosure " + name(next.phase);
  if (next.appId) line += " app=" + *next.appId;
  if (next.blockReason) line += " block=" + name(*next.blockReason);
  if (next.weUnmuted) line += " weUnmuted";
  if (next.interrupted) line += " interrupted";
  logLine(line);
  _disclosureState = next;
  // A record from a finished or critical run is held with its recorder until that recorder has a
  // session id.
  if (next.record && (next.phase == DisclosurePhase::done || next.phase == DisclosurePhase::critical)) {
    // Kept until the recorder of this start has its session id; the flow
    // finishes before the recorder has started.
    _unsavedRecord = next.record;
    _unsavedRecordOwner = _recorder;
  }
  _emitFromController();
  RecordingPorts::tray().setDisclosure(next);
}

void RecordingSessionService::_saveUnsavedDisclosureRecord() {
  if (!_unsavedRecord) return;
  auto owner = _unsavedRecordOwner.lock();
  // A record whose owner is gone is dropped. One whose owner lives on while unattached is kept,
  // and one whose owner has no id yet waits.
  if (!owner || owner != _recorder) {
    // Its recorder is gone without a session: nothing to keep it for.
    if (!owner) _unsavedRecord.reset();
    return;
  }
  const auto sessionId = owner->sessionId();
  if (!sessionId) return;
  // Moved out before the detached save, so it is saved once.
  auto record = std::move(_unsavedRecord);
  _unsavedRecord.reset();
  logLine("🔈 Disclosure record saved for " + *sessionId + ": " + record->toJson().dump());
  startDetached(DisclosureRecordStore::save(*sessionId, *record), "saving the disclosure record");
}

void RecordingSessionService::_notifyDisclosureOutcome(const DisclosureState& next) {
  const auto friendly = [&] { return RecordingPorts::meetingDetection().friendlyName(next.appId.value_or("")); };
  std::optional<std::string> text;
  // Blocked states and cancellations become system notices; every other phase shows none.
  if (next.phase == DisclosurePhase::blocked && next.blockReason) {
    switch (*next.blockReason) {
      case DisclosureBlockReason::appPinnedMic: {
        // One app id, compared in lower case, gets the unsupported-app text. Any other app gets
        // the generic text, with its friendly name in place of "the meeting app".
        text = asciiLower(next.appId.value_or("")) == "net.whatsapp.whatsapp"
                   ? AppStrings::disclosure_blocked_unsupported_app(friendly())
                   : replacedFirst("Set your microphone to Norvo Microphone in the meeting app, then tap Record again.",
                                   "the meeting app", friendly());
        break;
      }
      case DisclosureBlockReason::muteUnknown:
        text = "Norvo can't control mute in this app. Unmute yourself, then tap Record again.";
        break;
      case DisclosureBlockReason::unmuteFailed:
        text = "Couldn't unmute you in the meeting app. Unmute yourself, then tap Record again.";
        break;
      case DisclosureBlockReason::setupMissing:
        text = "Announcements aren't set up — set up now to record calls.";
        break;
      case DisclosureBlockReason::routeFailed:
        text =
            "Norvo couldn't switch your microphone to play the notice. Check that Norvo Microphone is listed in "
            "System Settings › Sound › Input, then tap Record again.";
        break;
      case DisclosureBlockReason::consentDeclined:
        text = "Please inform participants before you start recording.";
        break;
    }
  } else if (next.phase == DisclosurePhase::cancelled) {
    // The text depends on whether the notice was interrupted.
    text = next.interrupted ? "Recording not started — the notice was interrupted." : "Recording not started.";
  }
  if (text) startDetached(SystemNoticeNotifier::notice(*text), "disclosure notice");
}

}  // namespace norvo
