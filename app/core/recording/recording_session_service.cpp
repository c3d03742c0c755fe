#include "core/recording/recording_session_service.h"

#include <algorithm>

#include "core/analytics/app_analytics.h"
#include "core/app_model.h"
#include "core/events.h"
#include "core/global_members.h"
#include "core/recording/controller_session_recorder.h"
#include "core/recording/ports.h"
#include "data/datasource/local/box_store.h"
#include "data/models/chunk_metadata.h"
#include "data/models/session_metadata.h"
#include "data/services/connectivity_monitor.h"
#include "data/services/native_audio_recording_service.h"
#include "support/clock.h"
#include "support/logging.h"
#include "support/tasks.h"

#include <cstdio>

namespace norvo {
namespace {

SessionRecorderFactory& defaultFactory() {
  static SessionRecorderFactory factory = ControllerSessionRecorder::factory();
  return factory;
}

std::string timerWarningText(int minutes) {
  return "Live Recording will auto stop in " + std::to_string(minutes) + " mins";
}

// The level callback the service wraps around the newest recorder's own.
// Its owner tells the service whether the installed callback is its wrapper.
struct AmplitudeTap {
  const RecordingSessionService* owner;
  std::weak_ptr<bool> alive;
  std::function<void(double, double)> previous;
  std::function<void(double)> setLevel;
  void operator()(double amplitude, double dB) const {
    if (previous) previous(amplitude, dB);
    auto a = alive.lock();
    if (a && *a) setLevel(dB);
  }
};

void track(AnalyticsParameters params) {
  params["platform"] = std::string("unknown");
  startDetached(AppAnalytics::logEvent(std::move(params)), "analytics");
}

std::string trimmed(const std::string& text) {
  const auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

std::string orNull(const std::optional<std::string>& v) { return v.value_or("null"); }

}  // namespace

RecordingSessionService& RecordingSessionService::instance() {
  static RecordingSessionService service(
      [](RecordingSessionService& s) -> std::shared_ptr<SessionRecorder> {
        auto& factory = defaultFactory();
        return factory ? factory(s) : nullptr;
      },
      PendingUploadSessionManager::instance(), RecordingCoordinator::instance(), GlobalMembers::eventBus());
  return service;
}

void RecordingSessionService::setDefaultRecorderFactory(SessionRecorderFactory factory) {
  defaultFactory() = factory ? std::move(factory) : ControllerSessionRecorder::factory();
}

RecordingSessionService::RecordingSessionService(SessionRecorderFactory recorderFactory,
                                                 PendingUploadSessionManager& pending,
                                                 RecordingCoordinator& coordinator, EventBus& bus)
    : _recorderFactory(std::move(recorderFactory)), _pending(pending), _coordinator(coordinator), _bus(bus) {}

RecordingSessionService::~RecordingSessionService() {
  *_alive = false;
  _removeChannelHandlers();
  _subscriptions.clear();
  if (_onlineListener) _pending.onlineNotifier.removeListener(_onlineListener);
  if (_authListener) AppModel::isLoggedInNotifier().removeListener(_authListener);
  if (_coordinator.listener == this) _coordinator.listener = nullptr;
  _pending.setLiveRecordingUploads(nullptr);
  _pending.onSessionCompleted = nullptr;
}

// ---- Wiring --------------------------------------------------------------------

void RecordingSessionService::initialize() {
  if (_initialized) return;
  _initialized = true;
  _coordinator.listener = this;
  _pending.setLiveRecordingUploads(this);
  RecordingPorts::tray().setLevelSource(&inputLevel);
  _installChannelHandlers();
  std::weak_ptr<bool> weak = _alive;
  auto alive = [weak] {
    auto g = weak.lock();
    return g && *g;
  };
  _subscriptions.push_back(_bus.on<TrayStartRecordingRequestEvent>([this, alive](const auto& e) {
    if (alive()) startDetached(startRecording(e.title(), e.meetingId()), "tray start");
  }));
  _subscriptions.push_back(_bus.on<TrayRestartRecordingRequestEvent>([this, alive](const auto& e) {
    if (alive()) startDetached(restartForNewMeeting(e.title()), "tray restart");
  }));
  _subscriptions.push_back(_bus.on<LiveRecordingStopEvent>([this, alive](const LiveRecordingStopEvent&) {
    if (!alive()) return;
    if (_recorder)
      if (auto id = _recorder->sessionId()) startDetached(_pending.notifyRecentCardAppeared(*id), "recent card");
    startDetached(_pending.resume(), "resuming pending uploads");
  }));
  _subscriptions.push_back(_bus.on<LiveRecordingCancelEvent>([this, alive](const LiveRecordingCancelEvent&) {
    if (alive()) startDetached(_pending.resume(), "resuming pending uploads");
  }));
  _subscriptions.push_back(_bus.on<LiveRecordingEndAckEvent>([this, alive](const LiveRecordingEndAckEvent& e) {
    if (!alive()) return;
    logLine("✅ LiveRecordingEndAckEvent for session: " + e.sessionId());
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
  _onlineListener = _pending.onlineNotifier.addListener([this](bool online) {
    if (!online) startDetached(_releaseUploadingSession(std::nullopt, "connection lost mid-upload"), "release");
  });
  _authListener = AppModel::isLoggedInNotifier().addListener(
      [this](bool signedIn) { startDetached(_onAuthChanged(signedIn), "sign-in work"); });
  startDetached(_onAuthChanged(AppModel::isLoggedInNotifier().value()), "sign-in work");
}

void RecordingSessionService::_installChannelHandlers() {
  std::weak_ptr<bool> weak = _alive;
  auto alive = [weak] {
    auto g = weak.lock();
    return g && *g;
  };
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
  _channelHandlersInstalled = true;
}

void RecordingSessionService::_removeChannelHandlers() {
  if (!_channelHandlersInstalled) return;
  _channelHandlersInstalled = false;
  NativeAudioRecordingService::onSpeakerActivity = nullptr;
  NativeAudioRecordingService::onRemoteCallerSighting = nullptr;
  NativeAudioRecordingService::onApmStats = nullptr;
  if (auto* tap = NativeAudioRecordingService::onAmplitude.target<AmplitudeTap>(); tap && tap->owner == this)
    NativeAudioRecordingService::onAmplitude = tap->previous;
}

void RecordingSessionService::_onApmStats(double micRaw, double micProc, double erle, double erl, int64_t delay) {
  char text[160];
  std::snprintf(text, sizeof text, "aec micRaw=%.4f micProc=%.4f erle=%.1fdB erl=%.1fdB delay=%lldms", micRaw,
                micProc, erle, erl, static_cast<long long>(delay));
  logLine(std::string("🔇 ") + text);
}

void RecordingSessionService::_tapAmplitudeFeed() {
  auto& slot = NativeAudioRecordingService::onAmplitude;
  if (auto* tap = slot.target<AmplitudeTap>(); tap && tap->owner == this) return;
  slot = AmplitudeTap{this, _alive, slot, [this](double dB) { onAmplitude(dB); }};
}

QCoro::Task<> RecordingSessionService::_onAuthChanged(bool signedIn) {
  auto alive = _alive;
  if (!signedIn) {
    _wasSignedIn = false;
    co_return;
  }
  const bool newSignIn = !_wasSignedIn;
  _wasSignedIn = true;
  if (!_firstSignInDone) {
    _firstSignInDone = true;
    startDetached(_startPendingUploads(), "pending uploads");
    startDetached(checkForPendingRecording(), "crash resume");
  } else if (newSignIn && !_pending.isMonitoring()) {
    // A logout wiped the pending uploads and stopped their monitoring; the
    // next user's pending work must be found and followed again.
    startDetached(_startPendingUploads(), "pending uploads");
  }
  auto load = _disclosureSettings.load();
  co_await load;
}

QCoro::Task<> RecordingSessionService::_startPendingUploads() {
  auto alive = _alive;
  try {
    _pending.startConnectivityMonitoring();
    auto init = _pending.initialize();
    co_await init;
    if (!*alive) co_return;
    std::weak_ptr<bool> weak = alive;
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
  if (_pendingCheckDone) co_return;
  _pendingCheckDone = true;
  auto active = SessionMetadataStorage::getActiveSession();
  if (!active) co_return;
  logLine("✅ Found active session: " + active->sessionId);
  auto resume = _resumeFromStoredSession(active);
  co_await resume;
}

QCoro::Task<> RecordingSessionService::_resumeFromStoredSession(std::shared_ptr<SessionMetadata> session) {
  auto alive = _alive;
  if (!_recorder) {
    _recorder = _recorderFactory(*this);
    if (!_recorder) {
      logLine("❌ No recorder available to resume session " + session->sessionId);
      co_return;
    }
  }
  auto recorder = _recorder;
  try {
    auto resume = recorder->resumeFromStore(session);
    co_await resume;
  } catch (const std::exception& e) {
    logLine(std::string("❌ Resume from store failed: ") + e.what());
  }
  if (!*alive) co_return;
  _emitFromController();
}

// ---- Publishing ----------------------------------------------------------------

void RecordingSessionService::_publishIdle() {
  _uploadedCount = 0;
  _totalCount = 0;
  state.setValue(RecordingState(_disclosureState, RecordingPhase::idle, std::nullopt, 0, std::nullopt, std::nullopt,
                                0, 0));
}

void RecordingSessionService::_emitFromController() {
  if (!_recorder) {
    const auto& current = state.value();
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
  const RecordingPhase phase = _recorder->isPaused()      ? RecordingPhase::paused
                               : _recorder->isRecording() ? RecordingPhase::recording
                                                          : RecordingPhase::idle;
  const int64_t elapsed = _recorder->elapsedSeconds();
  std::optional<int64_t> startedAt;
  if (phase == RecordingPhase::recording) startedAt = appClock().nowMs() - elapsed * 1000;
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
  if (screens.isContextMounted()) screens.showToast(text);
}

void RecordingSessionService::_detachRecorder() { _recorder.reset(); }

// ---- Start, pause, resume ------------------------------------------------------

QCoro::Task<> RecordingSessionService::startRecording(std::optional<std::string> meetingTitle,
                                                      std::optional<std::string> calendarMeetingId) {
  auto alive = _alive;
  logLine("🎬 RecordingSessionService.startRecording (meetingTitle=" + orNull(meetingTitle) +
          ", calendarMeetingId=" + orNull(calendarMeetingId) + ")");
  track({{"function_name", std::string("RecordingSessionService.start")},
         {"message", std::string("startRecording called")}});
  if (_recorder && _recorder->isRecording() && !_recorder->isPaused()) co_return;
  if (_recorder && _recorder->isPaused()) {
    const auto id = _recorder->sessionId();
    const auto stored = id ? SessionMetadataStorage::getSession(*id) : nullptr;
    if (!(stored && stored->endEventSent)) co_return;
  }
  if (_stopsInProgress > 0) {
    // The stopping session is still "active" in the store until its final
    // chunk is written; resuming it here would record into a session whose
    // END is on its way.
    logLine("⏳ Start ignored: the previous recording is still stopping");
    co_return;
  }
  if (auto active = SessionMetadataStorage::getActiveSession()) {
    logLine("📂 Resuming active stored session " + active->sessionId + " instead of starting a new one");
    auto resume = _resumeFromStoredSession(active);
    co_await resume;
    co_return;
  }
  auto pause = _pending.pause();
  co_await pause;
  if (!*alive) co_return;
  if (!_recorder) {
    auto recorder = _recorderFactory(*this);
    if (!recorder) {
      logLine("❌ No recorder available - recording not started");
      startDetached(_pending.resume(), "resuming pending uploads");
      co_return;
    }
    _speakerEvents.clear();
    _uploadedCount = 0;
    _totalCount = 0;
    const std::string title = trimmed(meetingTitle.value_or(""));
    if (!title.empty()) recorder->setSessionTitle(title);
    recorder->setCalendarMeetingId(calendarMeetingId);
    _recorder = recorder;
    auto appsTask = RecordingPorts::meetingDetection().capturingApps();
    const auto apps = co_await appsTask;
    if (!*alive) co_return;
    std::optional<std::string> appId;
    if (!apps.empty()) appId = apps.front();
    startDetached(_initializeRecorder(recorder, appId), "recorder start");
    _toast(kConsentToast);
  }
  _emitFromController();
}

QCoro::Task<> RecordingSessionService::_initializeRecorder(std::shared_ptr<SessionRecorder> recorder,
                                                           std::optional<std::string> appId) {
  auto alive = _alive;
  try {
    auto init = recorder->initializeRecorder(appId);
    co_await init;
  } catch (const std::exception& e) {
    // A start that failed must not leave the pending uploads paused for ever.
    logLine(std::string("❌ Recorder start failed: ") + e.what());
    if (!*alive) co_return;
    startDetached(_pending.resume(), "resuming pending uploads");
    if (_recorder == recorder) _emitFromController();
  }
}

QCoro::Task<> RecordingSessionService::pauseRecording() {
  if (!_recorder || !_recorder->isRecording() || _recorder->isPaused()) co_return;
  startDetached(_recorder->pauseRecording(), "pausing the recorder");
  _coordinator.onRecordingPaused(_recorder->elapsedSeconds());
  _emitFromController();
}

QCoro::Task<> RecordingSessionService::resumeRecording() {
  if (!_recorder || !_recorder->isPaused()) co_return;
  startDetached(_recorder->resumeRecording(), "resuming the recorder");
  _coordinator.onRecordingProgress(_recorder->elapsedSeconds());
  _emitFromController();
}

// ---- Stop and discard ----------------------------------------------------------

QCoro::Task<> RecordingSessionService::stopRecording(bool isAutoStop, std::optional<std::string> title) {
  auto alive = _alive;
  if (!_recorder) co_return;
  auto recorder = _recorder;
  const auto sessionId = recorder->sessionId();
  std::string finalTitle = trimmed(title.value_or(""));
  if (finalTitle.empty()) {
    const auto own = recorder->getSessionTitle();
    finalTitle = own ? *own : kNewSessionTitle;
  }
  _flushSpeakerEvents();
  const int64_t elapsed = recorder->elapsedSeconds();
  _detachRecorder();
  ++_stopsInProgress;
  if (sessionId) _uploading[*sessionId] = recorder;
  _coordinator.onRecordingEnded();
  if (sessionId) {
    _refreshChunkCounts(*sessionId, false);
    // END after a crash is sent from the stored record: it must carry the
    // title chosen now, not the one the recording started with.
    if (auto stored = SessionMetadataStorage::getSession(*sessionId)) {
      stored->title = finalTitle;
      stored->save();
    }
  }
  state.setValue(RecordingState(DisclosureState::idle(), RecordingPhase::uploading, std::nullopt, elapsed,
                                finalTitle, sessionId, _uploadedCount, _totalCount));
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
}

QCoro::Task<> RecordingSessionService::_releaseIfOffline(std::string sessionId) {
  auto alive = _alive;
  auto check = ConnectivityMonitor::checkOnline();
  const bool online = co_await check;
  if (!*alive || online) co_return;
  auto release = _releaseUploadingSession(sessionId, "offline at stop");
  co_await release;
}

QCoro::Task<> RecordingSessionService::_releaseUploadingSession(std::optional<std::string> sessionId,
                                                                std::string reason) {
  const auto& current = state.value();
  if (current.phase() != RecordingPhase::uploading) co_return;
  if (sessionId && current.sessionId() != sessionId) co_return;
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
  auto recorder = _recorder;
  _speakerEvents.clear();
  try {
    auto cancel = recorder->cancelAndDispose();
    co_await cancel;
  } catch (const std::exception& e) {
    logLine(std::string("❌ discardRecording failed: ") + e.what());
  }
  if (!*alive) co_return;
  if (_recorder == recorder) _detachRecorder();
  _coordinator.onRecordingEnded();
  _publishIdle();
}

QCoro::Task<> RecordingSessionService::restartForNewMeeting(std::optional<std::string> title) {
  auto alive = _alive;
  if (_recorder) {
    auto stop = stopRecording(true);
    co_await stop;
    if (!*alive) co_return;
  }
  const int64_t deadline = appClock().monotonicMs() + kRestartDeadlineMs;
  while (SessionMetadataStorage::getActiveSession() && appClock().monotonicMs() < deadline) {
    auto wait = appClock().delay(kRestartPollMs);
    co_await wait;
    if (!*alive) co_return;
  }
  auto start = startRecording(title);
  co_await start;
}

QCoro::Task<> RecordingSessionService::prepareForQuit() {
  auto release = releaseDisclosureRoute();
  co_await release;
}

// ---- Recorder callbacks --------------------------------------------------------

void RecordingSessionService::onRecorderResumeOrStarted() {
  if (!_recorder) return;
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
  if (current.phase() == RecordingPhase::recording && current.sessionId() == _recorder->sessionId() &&
      current.title() == _recorder->getSessionTitle())
    return;
  _emitFromController();
}

void RecordingSessionService::onMicrophonePermissionDenied() {
  track({});
  _detachRecorder();
  state.setValue(RecordingState::initial());
  _uploadedCount = 0;
  _totalCount = 0;
  // The start paused the pending uploads; nothing records now.
  startDetached(_pending.resume(), "resuming pending uploads");
  auto& screens = RecordingPorts::screens();
  if (screens.isContextMounted()) screens.showMicrophonePermissionDeniedDialog();
}

void RecordingSessionService::onRecorderOrWssError(const std::optional<std::string>& message) {
  AnalyticsParameters p{{"reason", std::string("recorder_or_wss")}};
  if (message && !message->empty())
    p["error_message"] = message->size() > 100 ? message->substr(0, 100) + "..." : *message;
  if (_recorder && _recorder->sessionId()) p["session_id"] = *_recorder->sessionId();
  track(std::move(p));
  if (message && !message->empty()) _toast(*message);
}

void RecordingSessionService::onUploadFailed() { logLine("🚨 Upload failed after max retries"); }

void RecordingSessionService::onRecordingFirstWarning(int minutes) {
  AnalyticsParameters p{{"mins_remaining", static_cast<int64_t>(minutes)}};
  p["session_id"] = _recorder && _recorder->sessionId() ? AnalyticsValue(*_recorder->sessionId()) : AnalyticsValue();
  track(std::move(p));
  _toast(timerWarningText(minutes));
}

void RecordingSessionService::onRecordingFinalWarning(int minutes) {
  AnalyticsParameters p{{"mins_remaining", static_cast<int64_t>(minutes)}};
  p["session_id"] = _recorder && _recorder->sessionId() ? AnalyticsValue(*_recorder->sessionId()) : AnalyticsValue();
  track(std::move(p));
  if (_recorder) _recorder->showTimerWarningNotification("Recording Warning", timerWarningText(minutes));
}

void RecordingSessionService::onRecordingLongRunning() { RecordingPorts::screens().playSound("sound.wav"); }

void RecordingSessionService::onRecordingAutoStop() {
  AnalyticsParameters p;
  p["session_id"] = _recorder && _recorder->sessionId() ? AnalyticsValue(*_recorder->sessionId()) : AnalyticsValue();
  p["elapsed_seconds"] = _recorder ? AnalyticsValue(_recorder->elapsedSeconds()) : AnalyticsValue();
  track(std::move(p));
  if (_recorder)
    _recorder->showTimerWarningNotification("Recording Stopped",
                                            "Live Recording has been auto stopped due to time limit");
  startDetached(stopRecording(true), "auto stop");
}

void RecordingSessionService::onRecordingUploaded(const std::string& sessionId) {
  logLine("✅ Recording uploaded for session: " + sessionId);
  if (_recorder && _recorder->sessionId() == sessionId) {
    _recorder->removeRecordingNotification();
    _detachRecorder();
  }
  _uploading.erase(sessionId);
  if (state.value().sessionId() == sessionId || !_recorder) {
    _uploadedCount = 0;
    _totalCount = 0;
    state.setValue(RecordingState::initial());
  }
  if (!sessionId.empty()) _pending.completeReleasedSession(sessionId);
  lastUploadedSessionId.setValue(sessionId);
}

void RecordingSessionService::onAmplitude(double dB) { inputLevel.setValue(std::clamp((dB + 60.0) / 60.0, 0.0, 1.0)); }

// ---- Chunk counts --------------------------------------------------------------

void RecordingSessionService::_refreshChunkCounts(const std::string& sessionId, bool live) {
  const auto stored = SessionMetadataStorage::getSession(sessionId);
  const int64_t storedCount = stored ? stored->chunksStoredCount : 0;
  const auto queued = static_cast<int64_t>(UploadQueueStorage::getChunksForSession(sessionId).size());
  const int64_t total = live ? storedCount + 1 : storedCount;
  _totalCount = total;
  _uploadedCount = std::clamp<int64_t>(storedCount - queued, 0, std::max<int64_t>(total, 0));
}

void RecordingSessionService::_onChunkUploadProgress(const std::optional<std::string>& sessionId) {
  if (!sessionId) return;
  const auto& current = state.value();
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

void RecordingSessionService::onLiveTranscript(const Json& message) {
  _transcript.add(message, state.value().sessionId());
  auto listeners = _transcriptListeners;
  for (auto& [id, l] : listeners)
    if (_transcriptListeners.count(id)) l(message);
}

int RecordingSessionService::addLiveTranscriptListener(std::function<void(const Json&)> listener) {
  const int id = _nextTranscriptListener++;
  _transcriptListeners[id] = std::move(listener);
  return id;
}

void RecordingSessionService::_onSpeakerActivity(int64_t t, double mic, double sys) {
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
  auto recorder = _recorder;
  _speakerEvents.flush([recorder](const std::vector<Json>& events) {
    return recorder && recorder->sendSpeakerActivity(events);
  });
}

// ---- Uploads still driven by recorders -----------------------------------------

std::vector<std::string> RecordingSessionService::liveSessionIds() const {
  std::vector<std::string> ids;
  if (_recorder)
    if (auto id = _recorder->sessionId()) ids.push_back(*id);
  for (const auto& [id, r] : _uploading) ids.push_back(id);
  return ids;
}

QCoro::Task<> RecordingSessionService::stopLiveUpload(std::string sessionId) {
  auto it = _uploading.find(sessionId);
  if (it == _uploading.end()) co_return;
  auto recorder = it->second;
  _uploading.erase(it);
  try {
    auto cancel = recorder->cancelAndDispose();
    co_await cancel;
  } catch (const std::exception& e) {
    logLine(std::string("❌ Stopping the upload of ") + sessionId + " failed: " + e.what());
  }
}

QCoro::Task<> RecordingSessionService::stopAllLiveUploads() {
  auto uploading = std::move(_uploading);
  _uploading.clear();
  for (auto& [id, recorder] : uploading) {
    try {
      auto dispose = recorder->disposeUpload();
      co_await dispose;
    } catch (const std::exception& e) {
      logLine(std::string("❌ Stopping the upload of ") + id + " failed: " + e.what());
    }
  }
}

}  // namespace norvo
