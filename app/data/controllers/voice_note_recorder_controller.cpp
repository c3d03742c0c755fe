#include "data/controllers/voice_note_recorder_controller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "core/app_model.h"
#include "core/events.h"
#include "core/global_members.h"
#include "core/notifications/local_notification_handler.h"
#include "core/recording/acked_through_store.h"
#include "core/recording/audio_file_controller.h"
#include "core/recording/live_frame_sender.h"
#include "core/recording/session_forgetter.h"
#include "data/datasource/local/box_store.h"
#include "data/models/chunk_metadata.h"
#include "data/models/session_metadata.h"
#include "data/services/chunk_upload_manager.h"
#include "data/services/recording_log_service.h"
#include "support/clock.h"
#include "support/logging.h"
#include "support/repeated_lines.h"
#include "support/tasks.h"
#include "toolkit/callback_awaitable.h"
#include "core/recording/session_folder_owner.h"
#include "toolkit/session_paths.h"

namespace norvo {

namespace {

constexpr const char* kStoreTag = "STORAGE";

std::string str(bool b) { return b ? "true" : "false"; }

VoiceNoteRecorderController::PermissionCheck& permissionCheck() {
  static VoiceNoteRecorderController::PermissionCheck check;
  return check;
}

QCoro::Task<bool> microphoneAllowed() {
  if (auto check = permissionCheck()) {
    auto task = check();
    co_return co_await std::move(task);
  }
  co_return true;
}

// Objects whose own callbacks may be on the stack right now are deleted on
// the next turn of the event loop. The relay goes with the socket, so a
// signal the socket still delivers before then finds no controller.
template <typename T, typename Keep>
void deleteSoon(std::unique_ptr<T> object, std::shared_ptr<Keep> keep) {
  if (!object) return;
  T* raw = object.release();
  QTimer::singleShot(0, [raw, keep] { delete raw; });
}

}  // namespace

// ---- socket relay ------------------------------------------------------------------

// The socket's callback. It holds the controller weakly and goes quiet once
// the controller has finished, so a socket that outlives its controller (or
// delivers a late close) reaches nothing.
class VoiceNoteRecorderController::SocketRelay final : public ILiveAudioWssCallback {
 public:
  explicit SocketRelay(std::weak_ptr<VoiceNoteRecorderController> controller) : controller_(std::move(controller)) {}
  void onSessionReadyToSend() override {
    if (auto c = live()) c->_onSessionReadyToSend();
  }
  void onSessionConnected() override {
    errors_.settle();
    if (auto c = live()) c->_onSessionConnected();
  }
  void onSessionDisconnected() override {
    if (auto c = live()) c->_onSessionDisconnected();
  }
  // Every failed reconnection while the service is away reports one: said
  // once with its text, then counted by its kind, whatever each text says
  // (a refusal's reason may differ at every attempt). The session's log
  // file gets the same lines.
  void onSessionError(const std::string& message, const std::string& kind) override {
    auto c = live();
    if (!c) return;
    const std::string line = "WebSocket error (will retry): " + message;
    errors_.note(kind, [weak = std::weak_ptr(c), line](const std::string& repeats) {
      if (auto c = weak.lock()) c->_log("WS", line + repeats);
      else logLine(line + repeats);
    });
  }
  // The session's socket goes: counts not yet said are said now.
  void settle() { errors_.settle(); }
  void onSessionDataResponse(const std::string& type, const std::string& id) override {
    if (auto c = live()) c->_onSessionDataResponse(type, id);
  }
  void onSessionCancelled() override {
    if (live()) logLine("Session cancelled by server");
  }
  void onSessionEnded() override {
    if (auto c = live()) c->_onSessionEnded();
  }
  void onLiveTranscript(const Json& message) override {
    auto c = live();
    if (!c) return;
    if (auto s = c->_svc()) s->onLiveTranscript(message);
  }

 private:
  std::shared_ptr<VoiceNoteRecorderController> live() const {
    auto c = controller_.lock();
    return c && !c->_finished ? c : nullptr;
  }
  std::weak_ptr<VoiceNoteRecorderController> controller_;
  RepeatedLines errors_;
};

// One of stop's bounded waits: for the host's last chunk file, and for the
// acknowledgements of the last frames.
struct VoiceNoteRecorderController::FinalChunkWait {
  bool done = false;
  bool received = false;
  std::function<void(bool)> waiter;
  std::unique_ptr<ClockTimer> timer;
  // The acknowledgement wait's overall limit; `timer` is its quiet time.
  std::unique_ptr<ClockTimer> limitTimer;
  bool limitReached = false;

  void complete(bool gotChunk) {
    if (done) return;
    done = true;
    received = gotChunk;
    if (timer) timer->stop();
    if (limitTimer) limitTimer->stop();
    // Resumed on the next turn: the completing call may be the timer's own
    // callback, which the resumed stop would otherwise destroy under it.
    if (auto w = std::move(waiter)) QTimer::singleShot(0, [w, gotChunk] { w(gotChunk); });
  }
};

// Opens once: everything waiting on it resumes on a later turn, in the order
// it began to wait.
struct VoiceNoteRecorderController::Gate {
  // Opens its gate when it goes out of scope, however the scope is left.
  struct OpenOnExit {
    std::shared_ptr<Gate> gate;
    ~OpenOnExit() {
      if (gate) gate->release();
    }
  };
  bool open = false;
  std::vector<std::function<void(bool)>> waiters;
  void release() {
    if (open) return;
    open = true;
    for (auto& w : std::exchange(waiters, {})) QTimer::singleShot(0, [w] { w(true); });
  }
};

QCoro::Task<> VoiceNoteRecorderController::_awaitGate(std::shared_ptr<Gate> gate) {
  if (!gate || gate->open) co_return;
  CallbackAwaitable<bool> awaitable([gate](std::function<void(bool)> done) {
    if (gate->open) {
      done(true);
      return;
    }
    gate->waiters.push_back(std::move(done));
  });
  co_await awaitable;
}

// ---- construction --------------------------------------------------------------------

void VoiceNoteRecorderController::setMicrophonePermissionCheck(PermissionCheck check) {
  permissionCheck() = std::move(check);
}

std::shared_ptr<VoiceNoteRecorderController> VoiceNoteRecorderController::create(
    std::weak_ptr<RecorderServiceCallbacks> service) {
  auto controller = std::make_shared<VoiceNoteRecorderController>(Passkey{}, std::move(service));
  controller->_relay = std::make_shared<SocketRelay>(controller);
  controller->_installReceivers();
  return controller;
}

VoiceNoteRecorderController::VoiceNoteRecorderController(Passkey, std::weak_ptr<RecorderServiceCallbacks> service)
    : _service(std::move(service)),
      _logService(std::make_shared<RecordingLogService>()),
      // Called only from this controller's own calls into it.
      _held([this] { return _wssController && _wssController->isWebsocketConnected(); },
            [this](const std::string& id, const std::string& base64) {
              if (_wssController) _wssController->sendAudioData(id, base64);
            },
            [this](const std::string& text, const HeldCapture::Fields& fields, LogLevel level) {
              _logData("CHUNK", text, fields, level);
            }) {}

VoiceNoteRecorderController::~VoiceNoteRecorderController() {
  // Counts of the disk's lines not yet said are said now, not lost.
  _held.dropCopies("the recorder was released");
  _held.settleLines();
  _audioRegistration.reset();
  if (_recordTimer) _recordTimer->stop();
  if (_uploadManager) _uploadManager->dispose();
  deleteSoon(std::move(_uploadManager), _relay);
  deleteSoon(std::move(_wssController), _relay);
}

void VoiceNoteRecorderController::_installReceivers() {
  std::weak_ptr<VoiceNoteRecorderController> weak = weak_from_this();
  NativeAudioRecordingService::SessionReceiver receiver;
  receiver.sessionId = [weak]() -> std::optional<std::string> {
    auto c = weak.lock();
    return c ? c->data.sessionId : std::nullopt;
  };
  receiver.onChunkReady = [weak](const std::string& chunkId, const std::string& sessionId) {
    if (auto c = weak.lock()) startDetached(c->_handleNativeChunkReady(chunkId, sessionId), "chunk ready");
  };
  receiver.onChunkLost = [weak](const std::string& chunkId, const std::string& sessionId, int64_t bytes) {
    if (auto c = weak.lock()) startDetached(c->_handleNativeChunkLost(chunkId, sessionId, bytes), "chunk lost");
  };
  receiver.onAudioData = [weak](const QByteArray& pcm, const std::string&) {
    if (auto c = weak.lock()) c->_handleAudioData(pcm);
  };
  _audioRegistration = NativeAudioRecordingService::addSessionReceiver(std::move(receiver));

  // These carry no session id: the newest recorder takes them, as the one
  // the user sees. A replaced or destroyed recorder's handler does nothing.
  NativeAudioRecordingService::onAmplitude = [weak](double amplitude, double db) {
    if (auto c = weak.lock()) c->_handleNativeAmplitude(amplitude, db);
  };
  NativeAudioRecordingService::onRecordingPausedDueToCall = [weak] {
    if (auto c = weak.lock()) c->_handleRecordingPausedDueToCall();
  };
  NativeAudioRecordingService::onRecordingResumedAfterCall = [weak] {
    if (auto c = weak.lock()) c->_handleRecordingResumedAfterCall();
  };
}

// ---- small helpers ------------------------------------------------------------------------

int VoiceNoteRecorderController::addListener(std::function<void()> listener) {
  const int id = _nextListenerId++;
  _listeners.emplace(id, std::move(listener));
  return id;
}

void VoiceNoteRecorderController::removeListener(int id) { _listeners.erase(id); }

void VoiceNoteRecorderController::_notify() {
  auto copy = _listeners;  // a listener may remove itself
  for (auto& [id, fn] : copy)
    if (fn) fn();
}

void VoiceNoteRecorderController::_log(const std::string& tag, const std::string& text, LogLevel level) const {
  if (_logService && _logService->isOpen()) {
    _logService->log(tag, text, level);
    return;
  }
  logLine(lcRecording(), level, "[" + tag + "] " + text);
}

void VoiceNoteRecorderController::_logData(const std::string& tag, const std::string& text, const Fields& fields,
                                           LogLevel level) const {
  if (_logService && _logService->isOpen()) {
    _logService->logData(tag, text, fields, level);
    return;
  }
  std::string line = "[" + tag + "] " + text + " | ";
  for (size_t i = 0; i < fields.size(); ++i) line += (i ? ", " : "") + fields[i].first + "=" + fields[i].second;
  logLine(lcRecording(), level, line);
}

int64_t VoiceNoteRecorderController::ackedThrough() const {
  return _frameSender ? _frameSender->ackedThrough() : 0;
}

size_t VoiceNoteRecorderController::framesInFlight() const { return _frameSender ? _frameSender->inFlightCount() : 0; }

std::string VoiceNoteRecorderController::_generateObjectId() {
  // The system generator is seeded from the operating system's entropy, so
  // two sessions started in the same second still differ.
  auto* rng = QRandomGenerator::system();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08llx%08x%02x%06x",
                static_cast<unsigned long long>(appClock().nowMs() / 1000) & 0xffffffffULL,
                static_cast<unsigned>(rng->bounded(4294967295u)), static_cast<unsigned>(rng->bounded(255u)),
                static_cast<unsigned>(rng->bounded(16777215u)));
  return std::string(buf, 24);
}

std::string VoiceNoteRecorderController::_newSessionId() const {
  // The id names a chunk folder: never reuse one that exists or is stored.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string id = _generateObjectId();
    const auto dir = session_paths::sessionChunkDir(id);
    if (dir && !QFileInfo::exists(*dir) && !SessionMetadataStorage::getSession(id)) return id;
  }
  throw std::runtime_error("could not find an unused session id");
}

void VoiceNoteRecorderController::setSessionTitle(std::optional<std::string> title) {
  if (!title || title == data.title) return;
  data.title = std::move(title);
  startDetached(AppModel::saveUpdateVoiceNote(data), "saving the voice note");
}

QCoro::Task<> VoiceNoteRecorderController::removeNotification() {
  auto task = LocalNotificationHandler::instance().cancelRecordingNotification();
  co_await std::move(task);
}

void VoiceNoteRecorderController::_showRecordingNotification(bool paused) {
  startDetached(LocalNotificationHandler::instance().showRecordingNotification(paused, _pausedDueToInterruption),
                "recording notification");
}

// ---- initialise and start ------------------------------------------------------------------

QCoro::Task<> VoiceNoteRecorderController::initializeRecorder(std::optional<std::string> callerAppBundleId) {
  auto self = shared_from_this();
  _callerAppBundleId = std::move(callerAppBundleId);
  if (_isInitializing) {
    _log("INIT", "Already initializing - ignoring duplicate call");
    co_return;
  }
  _isInitializing = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{_isInitializing};
  auto steps = _initializeSteps();
  co_await std::move(steps);
}

QCoro::Task<> VoiceNoteRecorderController::_initializeSteps() {
  _framesActive = false;
  _replaying = false;
  _gapPending = false;
  _resumeFramesAtNextChunk = false;
  _ackedPersister = AckedMarkPersister();

  // Every step up to the socket may fail or meet a Stop or Discard; each
  // such end goes through _abandonStart, and leaves nothing behind. A stop
  // or discard waits here until the start has either set the session up
  // (socket, upload manager) or ended; chunk files announced meanwhile wait
  // too.
  _sessionObjects = std::make_shared<Gate>();
  Gate::OpenOnExit release{_sessionObjects};

  if (auto active = SessionMetadataStorage::getActiveSession()) {
    _log("INIT", "ERROR: Active session exists: " + active->sessionId);
    auto end = _abandonStart(std::string(kActiveSessionMessage));
    co_await std::move(end);
    co_return;
  }

  _log("INIT", "Stopping any existing native recording (Android)", LogLevel::debug);
  {
    auto stop = NativeAudioRecordingService::stopRecording();
    co_await std::move(stop);
  }
  if (_endedWhile("stopping the previous capture")) {
    auto end = _abandonStart(std::nullopt);
    co_await std::move(end);
    co_return;
  }

  {
    auto ask = microphoneAllowed();
    const bool allowed = co_await std::move(ask);
    if (_endedWhile("asking for the microphone")) {
      auto end = _abandonStart(std::nullopt);
      co_await std::move(end);
      co_return;
    }
    if (!allowed) {
      _log("INIT", "Microphone permission denied");
      // Nothing was made; a stop or discard from here on has nothing to do.
      _startAbandoned = true;
      if (auto s = _svc()) s->onMicrophonePermissionDenied();
      co_return;
    }
  }

  const std::string sessionId = _newSessionId();
  data.sessionId = sessionId;

  // The session's log is open before its capture: every line of the
  // session, the host's answer among them, lands in it.
  {
    auto start = _logService->startSession(sessionId);
    co_await std::move(start);
  }
  if (_endedWhile("opening the recording log")) {
    auto end = _abandonStart(std::nullopt);
    co_await std::move(end);
    co_return;
  }
  _logData("INIT", "Session started",
           {{"sessionId", sessionId}, {"platform", "windows"}, {"useNativeRecording", "true"}, {"useUploadManager", "true"}});

  // The session's record goes into the store before the capture starts: a
  // kill from the first sample on finds the session to take up, and no
  // folder of its chunk files is ever left without a record (the next start
  // would sweep it as an orphan). The put is immediate; its commit runs
  // while the host starts, and the socket, which makes the session exist at
  // the service, opens only once the record is on disk. A record that
  // cannot be stored at all ends the start before any capture.
  {
    auto record = std::make_shared<SessionMetadata>(sessionId, data.title.value_or("Voice note"), appClock().nowLocal(),
                                                    0, false, false, channels);
    std::optional<std::string> failure;
    try {
      auto save = SessionMetadataStorage::saveSession(record);
      co_await std::move(save);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      _log(kStoreTag, "ERROR: the session's record could not be saved: " + *failure);
      auto end = _abandonStart(std::string(kRecordNotSavedMessage));
      co_await std::move(end);
      co_return;
    }
    _logData(kStoreTag, "Saved SessionMetadata", {{"sessionId", sessionId}, {"channels", std::to_string(channels)}}, LogLevel::debug);
  }
  if (_endedWhile("saving the session's record")) {
    auto end = _abandonStart(std::nullopt);
    co_await std::move(end);
    co_return;
  }

  // The folder carries its account before the host writes the first chunk
  // into it: audio found there later is uploaded only under that account.
  session_folder_owner::prepareSessionFolder(sessionId, channels);

  // The capture starts next: the user speaks from the moment Start was
  // pressed, and the session's own set-up below (socket, upload manager)
  // takes a while on the first recording of a process. The audio is held
  // from its first sample and goes out as frames once the socket is up.
  _hostStartAnswer = std::make_shared<Gate>();
  _log("RECORD", "Starting recording", LogLevel::debug);
  startDetached(startRecording(), "starting the recording");
  {
    // The host takes the start call on its next turn; the work below runs
    // after it has answered.
    auto answered = _awaitGate(_hostStartAnswer);
    co_await std::move(answered);
  }
  if (_startRefused) {
    // Nothing was captured. Kept, the session would block every later
    // start as a paused recording, and the next run would take it up again.
    auto end = _abandonStart(std::exchange(_startRefusal, std::nullopt).value_or(""));
    co_await std::move(end);
    co_return;
  }
  if (_endedWhile("starting capture")) {
    auto end = _abandonStart(std::nullopt);
    co_await std::move(end);
    co_return;
  }

  {
    auto onDisk = SessionMetadataStorage::committed();
    try {
      co_await std::move(onDisk);
    } catch (const std::exception& e) {
      // The put stays in memory and is written with the next transaction;
      // the recording goes on rather than lose what the user says.
      _log(kStoreTag, std::string("ERROR: the session's record is not on disk yet: ") + e.what());
    }
  }
  // The last step before the session exists at the service: ended here, no
  // socket is opened.
  if (_endedWhile("waiting for the session's record")) {
    auto end = _abandonStart(std::nullopt);
    co_await std::move(end);
    co_return;
  }

  _log("WS", "Initializing WebSocket controller", LogLevel::debug);
  _initWebsocketAndConnect(sessionId);

  _log("UPLOAD", "Initializing Upload Manager", LogLevel::debug);
  _createUploadManager(sessionId);
  _log("UPLOAD", "Upload Manager initialized", LogLevel::debug);
  // From here on a stop or cancel finds the record, the socket and the
  // upload manager and ends the session itself.
  release.gate->release();

  {
    auto init = LocalNotificationHandler::instance().initNotifications();
    co_await std::move(init);
  }
  _notificationsReady = true;
  // A capture that started meanwhile gets its notification now.
  if (!_ended && isRecording) _showRecordingNotification(isPaused);
}

bool VoiceNoteRecorderController::isStarting() const { return _sessionObjects && !_sessionObjects->open; }

bool VoiceNoteRecorderController::_endedWhile(const char* step) {
  if (!_ended) return false;
  _log("INIT", std::string("Stopped or discarded while ") + step + " - not starting capture");
  return true;
}

void VoiceNoteRecorderController::_initWebsocketAndConnect(const std::string& sessionId) {
  auto client = std::make_unique<VoiceNoteWebsocketController>(_relay.get());
  client->sessionId = sessionId;
  client->calendarMeetingId = calendarMeetingId.value_or("");
  client->channels = channels;
  _wssController = std::move(client);
  startDetached(_wssController->connectWebsocket(), "websocket connect");
}

void VoiceNoteRecorderController::_createUploadManager(const std::string& sessionId, bool readFolder) {
  std::weak_ptr<VoiceNoteRecorderController> weak = weak_from_this();
  auto socket = std::make_shared<VoiceNoteWebsocketUploadSocket>(_wssController.get());
  // Plain lambdas that call members: a coroutine lambda's captures would die
  // with the manager that holds it while the coroutine still runs.
  _uploadManager = std::make_unique<ChunkUploadManager>(
      _logService,
      [weak](const std::string& chunkId) {
        auto c = weak.lock();
        if (!c) return;
        c->_log("UPLOAD", "Chunk uploaded: " + chunkId, LogLevel::debug);
        startDetached(c->_deleteChunkFile(chunkId), "deleting an uploaded chunk file");
      },
      [weak]() -> QCoro::Task<> {
        if (auto c = weak.lock()) return c->_onSessionComplete();
        return []() -> QCoro::Task<> { co_return; }();
      },
      [weak](const std::string& message) {
        auto c = weak.lock();
        if (!c) return;
        c->_log("UPLOAD", "Upload error: " + message);
        if (message == ChunkUploadManager::kUploadFailed) {
          c->_log("UPLOAD", "Upload failed after max retries - notifying UI");
          if (auto s = c->_svc()) s->onUploadFailed();
        }
      },
      sessionId, std::move(socket),
      [weak] {
        if (auto c = weak.lock()) c->_log("UPLOAD", "All chunks uploaded", LogLevel::debug);
      },
      [weak] {
        if (auto c = weak.lock()) c->_onReplayDrained();
      },
      readFolder ? std::max(channels, 1) : 0);
}

QCoro::Task<> VoiceNoteRecorderController::startRecording() {
  auto self = shared_from_this();
  elapsed = std::chrono::seconds(0);
  _resetTimerWarningFlags();
  std::exception_ptr failure;
  try {
    auto start = _startNativeRecording();
    co_await std::move(start);
    _startTimer();
    isPaused = false;
    isRecording = true;
    _notify();
    if (auto s = _svc()) s->onRecorderResumeOrStarted();
    GlobalMembers::eventBus().fire(LiveRecordingStartEvent());
    if (_notificationsReady) _showRecordingNotification(false);
  } catch (...) {
    failure = std::current_exception();
  }
  // Whatever the host answered (or failed to), the session's set-up goes on.
  if (_hostStartAnswer) _hostStartAnswer->release();
  if (!failure) co_return;
  // Refused, or stopped or discarded meanwhile: the start (_initializeSteps)
  // drops the session and tells the service.
  if (_startRefused || _ended) co_return;
  isRecording = false;
  isPaused = true;
  _notify();
  std::rethrow_exception(failure);
}

QCoro::Task<> VoiceNoteRecorderController::_abandonStart(std::optional<std::string> reason) {
  auto self = shared_from_this();
  if (_startAbandoned) co_return;
  _startAbandoned = true;
  _ended = true;
  _cancelling = true;  // chunk files announced from now on are neither stored nor sent
  _log("RECORD", reason ? "Recording not started - dropping the session: " + *reason
                        : std::string("Stopped or discarded before the recording began - dropping the session"));
  _stopTimer();
  _disposeFrameSender();
  _framesActive = false;
  const auto sid = data.sessionId;
  if (sid) {
    // First, before any wait: a start pressed meanwhile must not find the
    // record as an unfinished session and take it up again.
    auto record = SessionMetadataStorage::removeSession(*sid);
    co_await std::move(record);
  }
  if (_hostCapturing) {
    // The host answered the start after the stop or discard was pressed:
    // its capture belongs to nobody.
    auto stop = NativeAudioRecordingService::stopRecording();
    co_await std::move(stop);
    _hostCapturing = false;
  }
  if (sid) {
    try {
      auto forget = forgetSession(*sid);
      co_await std::move(forget);
    } catch (const std::exception& e) {
      _log("RECORD", std::string("Could not forget the session that did not start: ") + e.what());
    }
  }
  // As after a discard: the disclosure route and the pending uploads are
  // released.
  auto end = _endAsCancelled();
  co_await std::move(end);
  if (auto s = _svc()) s->onRecorderStartRefused(reason.value_or(""));
  _selfUntilEndAck.reset();
}

void VoiceNoteRecorderController::_captureStarted() {
  _hostCapturing = true;
  _chunkedBytes = 0;
  _held.restart(int64_t{2} * std::max(channels, 1) * _sampleRate, kHeldCaptureSeconds);
}

QCoro::Task<> VoiceNoteRecorderController::_startNativeRecording() {
  const std::string sessionId = data.sessionId.value_or("");
  if (_endedWhile("starting capture")) {
    if (_hostStartAnswer) _hostStartAnswer->release();
    throw std::runtime_error("recording ended before capture started");
  }
  auto call = NativeAudioRecordingService::startRecording(channels, sessionId, _callerAppBundleId);
  const EncodableMap reply = co_await std::move(call);
  struct Answered {
    std::shared_ptr<Gate> gate;
    ~Answered() {
      if (gate) gate->release();
    }
  } answered{_hostStartAnswer};
  // A refusal counts even when a stop came meanwhile: the session never
  // captured anything, and the user must hear why.
  if (!NativeAudioRecordingService::succeeded(reply)) {
    _startRefused = true;
    const std::string message = NativeAudioRecordingService::message(reply);
    // The service hears the reason once the session is dropped (startRecording).
    _startRefusal = message;
    throw std::runtime_error("Failed to start native recording: " + message);
  }
  _captureStarted();
  // Stopped or discarded while the host answered: the start stops the
  // capture again and drops the session.
  if (_endedWhile("starting capture")) throw std::runtime_error("recording ended while capture started");
  _startFrameSender(sessionId);
}

// Starts capture again for a session whose capture is not running (a failed
// start, or a resumed session whose host start failed). Answers the host's
// message on failure.
QCoro::Task<std::optional<std::string>> VoiceNoteRecorderController::_restartCapture() {
  const std::string sessionId = data.sessionId.value_or("");
  _log("RECORD", "Nothing is capturing for this session - starting capture again");
  auto call = NativeAudioRecordingService::startRecording(channels, sessionId,
                                                          _resumedFromStore ? std::nullopt : _callerAppBundleId);
  const EncodableMap reply = co_await std::move(call);
  if (_endedWhile("starting capture again")) co_return std::string("recording ended");
  if (!NativeAudioRecordingService::succeeded(reply)) co_return NativeAudioRecordingService::message(reply);
  _captureStarted();
  // A stored session sends its chunk files; a live one streams frames.
  if (!_resumedFromStore) _startFrameSender(sessionId);
  co_return std::nullopt;
}

// ---- timer ----------------------------------------------------------------------------------

// The recording's time counts from its first sample, not from the host's
// answer: the tick waits for the first audio of this start or resume.
void VoiceNoteRecorderController::_startTimer() {
  if (_recordTimer) _recordTimer->stop();
  _clockAwaitsAudio = true;
  _runStartedMonoMs.reset();
  _runStartedAtMs.reset();
}

void VoiceNoteRecorderController::_startClockAtFirstSample(int64_t blockBytes) {
  _clockAwaitsAudio = false;
  // The block arrives when its last sample was captured; its first one is
  // a block's length older.
  const int64_t bytesPerSecond = int64_t(std::max(channels, 1)) * 2 * _sampleRate;
  const int64_t blockMs = std::clamp<int64_t>(blockBytes * 1000 / bytesPerSecond, 0, 999);
  // The start is kept on the monotonic clock, which the user cannot set;
  // the wall-clock start the views count from is derived from it.
  _runStartedMonoMs = appClock().monotonicMs() - blockMs - elapsed.count() * 1000;
  const int64_t firstSampleAtMs = appClock().nowMs() - blockMs;
  _runStartedAtMs = firstSampleAtMs - elapsed.count() * 1000;
  if (!_recordTimer) _recordTimer = appClock().createTimer();
  std::weak_ptr<VoiceNoteRecorderController> weak = weak_from_this();
  _recordTimer->start(1000 - blockMs, false, [weak] {
    auto c = weak.lock();
    if (!c) return;
    c->_recordTimer->start(1000, true, [weak] {
      if (auto c = weak.lock()) c->_onTick();
    });
    c->_onTick();
  });
  _logData("TIMER", "Recording time counts from the first sample",
           {{"firstSampleAtMs", std::to_string(firstSampleAtMs)}, {"elapsedSeconds", std::to_string(elapsed.count())}},
           LogLevel::debug);
  if (auto s = _svc()) s->onRecorderClockStarted();
}

std::optional<int64_t> VoiceNoteRecorderController::recordingStartedAtMs() const {
  if (!isRecording || isPaused || !_runStartedMonoMs || !_runStartedAtMs) return std::nullopt;
  // Wall now less the recorded time. The value given out before is kept
  // while the two agree, so it does not move by the clocks' jitter; once
  // the wall clock was set, the derived one holds.
  const int64_t derived = appClock().nowMs() - (appClock().monotonicMs() - *_runStartedMonoMs);
  const int64_t moved = derived - *_runStartedAtMs;
  if (moved > -kWallClockStepMs && moved < kWallClockStepMs) return _runStartedAtMs;
  return derived;
}

void VoiceNoteRecorderController::_stopTimer() {
  if (_recordTimer) _recordTimer->stop();
  _clockAwaitsAudio = false;
  _runStartedMonoMs.reset();
  _runStartedAtMs.reset();
}

void VoiceNoteRecorderController::_resetTimerWarningFlags() {
  _firstWarningShown = false;
  _finalWarningShown = false;
  _autoStopTriggered = false;
  _chimePeriods = 0;
}

void VoiceNoteRecorderController::_onTick() {
  elapsed += std::chrono::seconds(1);
  // The wall clock was set since the last tick: the start time moves with
  // it (the service publishes it again), the recorded time does not.
  if (const auto startedAt = recordingStartedAtMs(); startedAt && startedAt != _runStartedAtMs) {
    _logData("TIMER", "Wall clock was set - start time moved",
             {{"movedMs", std::to_string(*startedAt - *_runStartedAtMs)}});
    _runStartedAtMs = startedAt;
  }
  auto service = _svc();
  if (service) service->onRecorderProgressUpdate();
  const int64_t s = elapsed.count();
  if (!_autoStopTriggered && s >= kStopSeconds) {
    _log("TIMER", "Recording reached stop time limit - triggering auto-stop");
    _autoStopTriggered = true;
    if (service) service->onRecordingAutoStop();
    return;
  }
  if (!_finalWarningShown && s >= kFinalWarningSeconds) {
    _log("TIMER", "Recording reached final warning threshold");
    _finalWarningShown = true;
    _firstWarningShown = true;
    if (service) service->onRecordingFinalWarning(5);
    return;
  }
  if (!_firstWarningShown && s >= kFirstWarningSeconds) {
    _log("TIMER", "Recording reached first warning threshold");
    _firstWarningShown = true;
    if (service) service->onRecordingFirstWarning(10);
  }
  if (s >= kChimePeriodSeconds && s / kChimePeriodSeconds > _chimePeriods) {
    _chimePeriods = s / kChimePeriodSeconds;
    if (service) service->onRecordingLongRunning();
  }
}

void VoiceNoteRecorderController::_checkTimerLimitsOnResume(int64_t s) {
  if (s >= kFirstWarningSeconds) {
    _firstWarningShown = true;
    _log("TIMER", "Resume: First warning threshold already passed");
  }
  if (s >= kFinalWarningSeconds) {
    _finalWarningShown = true;
    _log("TIMER", "Resume: Final warning threshold already passed");
  }
  if (s >= kStopSeconds && !_autoStopTriggered) {
    _log("TIMER", "Resume: Stop time already exceeded - triggering auto-stop");
    _autoStopTriggered = true;
    if (auto service = _svc()) service->onRecordingAutoStop();
  }
}

// ---- pause, resume, power events ---------------------------------------------------------------

QCoro::Task<> VoiceNoteRecorderController::pauseRecording() {
  auto self = shared_from_this();
  isPaused = true;
  // A pause the user asks for is the user's own, also when the system had
  // paused first: a later system resume must not undo it.
  _pausedDueToInterruption = false;
  _stopTimer();
  _notify();
  if (auto s = _svc()) s->onRecorderPaused();
  _showRecordingNotification(true);
  {
    // Blocks the host captured before its pause takes effect still arrive,
    // ahead of its answer; they are framed like any other.
    _hostPausePending = true;
    auto pause = NativeAudioRecordingService::pauseRecording();
    co_await std::move(pause);
    _hostPausePending = false;
  }
  if (!isPaused) co_return;  // resumed while the host paused
  if (_wssController && _wssController->isWebsocketConnected()) {
    _wssController->sendPauseReq();
    _pauseOwedToService = false;
  } else {
    // No socket yet (or a gap): the service hears the pause once it connects.
    _pauseOwedToService = true;
    _log("WS", "Paused without a connection - the pause is sent when the socket connects", LogLevel::debug);
  }
}

QCoro::Task<> VoiceNoteRecorderController::resumeRecording() {
  auto self = shared_from_this();
  auto call = NativeAudioRecordingService::resumeRecording();
  const EncodableMap reply = co_await std::move(call);
  if (_ended) co_return;  // stopped or discarded while the host resumed
  const bool resumedNow =
      NativeAudioRecordingService::succeeded(reply) && NativeAudioRecordingService::message(reply) == "resumed";
  if (!resumedNow && !_hostCapturing) {
    // Nothing captures for this session (its start failed): a running timer
    // over silence would lose the user's audio without a word.
    auto restart = _restartCapture();
    const std::optional<std::string> failure = co_await std::move(restart);
    if (_ended) co_return;
    if (failure) {
      _log("RECORD", "Could not start capture on resume: " + *failure);
      if (auto s = _svc()) s->onRecorderOrWssError(*failure);
      co_return;
    }
  }
  isPaused = false;
  isRecording = true;
  _pausedDueToInterruption = false;
  // A pause the service never heard of is over: its audio simply goes on.
  _pauseOwedToService = false;
  _startTimer();
  _notify();
  if (auto s = _svc()) s->onRecorderResumeOrStarted();
  _showRecordingNotification(false);
}

void VoiceNoteRecorderController::_handleRecordingPausedDueToCall() {
  _log("CALL", "Recording paused due to call");
  if (!isRecording || isPaused) return;
  isPaused = true;
  _pausedDueToInterruption = true;
  _stopTimer();
  _notify();
  auto service = _svc();
  if (service) service->onRecorderPaused();
  _showRecordingNotification(true);
  if (service) service->onRecorderOrWssError("Recording paused due to interruption");
}

void VoiceNoteRecorderController::_handleRecordingResumedAfterCall() {
  _log("CALL", "Recording resumed after call");
  if (!isRecording || !isPaused) return;
  if (!_pausedDueToInterruption) {
    // The user paused: keep it so, and make the host pause again if it
    // resumed capture on its own.
    _log("CALL", "Paused by the user - staying paused");
    startDetached(NativeAudioRecordingService::pauseRecording(), "re-pausing the host");
    return;
  }
  isPaused = false;
  _pausedDueToInterruption = false;
  _startTimer();
  _notify();
  if (auto s = _svc()) s->onRecorderResumeOrStarted();
  _showRecordingNotification(false);
}

void VoiceNoteRecorderController::_handleNativeAmplitude(double amplitude, double) {
  if (waveValues.size() >= kWaveValues) waveValues.pop_front();
  waveValues.push_back(amplitude);
  _notify();
}

void VoiceNoteRecorderController::_handleAudioData(const QByteArray& bytes) {
  const int64_t inputBefore = _frameSender ? _frameSender->inputBytes() : -1;
  if (isRecording && (!isPaused || _hostPausePending)) {
    _feedFrames(bytes);
    _keepUnframedTail(bytes);
  }
  if (_clockAwaitsAudio && isRecording && !isPaused && !bytes.isEmpty()) _startClockAtFirstSample(bytes.size());
  const bool framed = _frameSender && _frameSender->inputBytes() == inputBefore + bytes.size();
  _held.add(bytes, framed ? std::optional<int64_t>(inputBefore) : std::nullopt);
}

// ---- frames -----------------------------------------------------------------------------------

void VoiceNoteRecorderController::_startFrameSender(const std::string& sessionId) {
  _disposeFrameSender();
  _framesActive = true;
  // Until the socket is up the audio is held from its first sample, as
  // during a replay, and frames take it over the moment the socket connects
  // (_onReplayDrained): nothing waits for the first chunk file.
  _replaying = !(_wssController && _wssController->isWebsocketConnected());
  _unframedTail.clear();
  _resumeFramesAtNextChunk = false;
  _gapPending = true;
  _heldChunks.clear();
  std::weak_ptr<VoiceNoteRecorderController> weak = weak_from_this();
  _frameSender = std::make_unique<LiveFrameSender>(
      [weak] {
        auto c = weak.lock();
        return c && c->_wssController && c->_wssController->isWebsocketConnected();
      },
      channels,
      [weak](const std::string& id, const std::string& base64) {
        auto c = weak.lock();
        if (c && c->_wssController) c->_wssController->sendAudioData(id, base64);
      },
      sessionId);
  _log("FRAMES", "Streaming " + std::to_string(PcmFramer::kFrameMs) + "ms frames for " + sessionId, LogLevel::debug);
}

void VoiceNoteRecorderController::_feedFrames(const QByteArray& bytes) {
  if (_replaying || !_frameSender) return;
  _frameSender->addAudio(bytes);
}

void VoiceNoteRecorderController::_keepUnframedTail(const QByteArray& bytes) {
  if (!_replaying || !_frameSender) {
    if (!_unframedTail.isEmpty()) _unframedTail.clear();
    return;
  }
  _unframedTail.append(bytes);
  // Two seconds: more than the host's file thread lags behind its capture
  // on a busy disk; beyond that the frames wait for a later file.
  const qsizetype limit = qsizetype(std::max(channels, 1)) * 2 * _sampleRate * 2;
  if (_unframedTail.size() > limit) _unframedTail.remove(0, _unframedTail.size() - limit);
}

// The stored mark is the covered-chunk mark: written each time it crosses a
// chunk boundary (twice a second while frames flow, never per frame),
// so after a kill no chunk file whose audio the frames delivered is sent
// again, and none whose audio they did not deliver is skipped.
void VoiceNoteRecorderController::_persistAckedMark(bool force) {
  const int64_t mark = _coveredThrough;
  if (!data.sessionId || mark <= 0) return;
  if (!force && mark <= _persistedMark) return;
  _persistedMark = mark;
  // Forced past the persister's once-a-second pace: the mark moves only at
  // chunk boundaries, and each one crossed must be on disk.
  _ackedPersister.persist(*data.sessionId, mark, /*force=*/true);
}

void VoiceNoteRecorderController::_noteHeldChunk(const std::string& chunkId, int64_t sizeBytes) {
  const auto stamp = chunkIdStamp(chunkId);
  if (!stamp || !_frameSender) return;  // never counted covered: replayed
  // The chunk files cut the capture in order: this one ends where the files
  // announced so far end. Its bytes went into the sender at a fixed distance
  // from their place in the capture when every block since its start was
  // framed.
  const int64_t captureBegin = _chunkedBytes - sizeBytes;
  const std::optional<int64_t> inputBegin = _held.senderInputAt(captureBegin);
  _heldChunks.push_back(
      {*stamp, _frameSender->lastStampMs(), _frameSender->pendingBytes() > 0, sizeBytes, inputBegin});
  _advanceCoveredMark();
  _stageAckedPartial();
}

std::optional<AckedPartialChunk> VoiceNoteRecorderController::_ackedPartial() const {
  if (!_frameSender || _heldChunks.empty()) return std::nullopt;
  const HeldChunk& held = _heldChunks.front();
  const auto acked = _frameSender->ackedInputBytes();
  if (!held.senderInputBegin || !acked) return std::nullopt;
  const int64_t bytes = *acked - *held.senderInputBegin;
  if (bytes <= 0 || bytes >= held.sizeBytes) return std::nullopt;
  return AckedPartialChunk{held.chunkStamp, bytes, _frameSender->ackedThrough()};
}

// Staged only where the mark is written anyway (a held chunk's record, a
// chunk crossed), so the partial mark adds no write of its own.
void VoiceNoteRecorderController::_stageAckedPartial() {
  if (!data.sessionId) return;
  const auto partial = _ackedPartial();
  if (!partial || partial == _stagedPartial) return;
  _stagedPartial = partial;
  AckedThroughStore::instance().setPartial(*data.sessionId, *partial);
}

void VoiceNoteRecorderController::_advanceCoveredMark() {
  if (!_frameSender) return;
  const int64_t acked = _frameSender->ackedThrough();
  const int64_t before = _coveredThrough;
  while (!_heldChunks.empty()) {
    const HeldChunk& held = _heldChunks.front();
    // The host announces a chunk after posting its last block, so the frames
    // emitted by then hold all of its audio, except the bytes still waiting
    // in the framer: those go out in the next frame.
    const bool covered = held.lastFrameAtReady > 0 && (held.tailPending ? held.lastFrameAtReady < acked
                                                                       : held.lastFrameAtReady <= acked);
    if (!covered) break;
    _coveredThrough = std::max(_coveredThrough, held.chunkStamp);
    _heldChunks.pop_front();
  }
  if (_coveredThrough > before) {
    _persistAckedMark();
    _stageAckedPartial();
  }
}

void VoiceNoteRecorderController::_stopFrameSender() {
  if (!_frameSender) return;
  _frameSender->flush();
  _advanceCoveredMark();
  _persistAckedMark(true);
  // The sender stays until stop's last replay: acknowledgements of the last
  // frames still arrive and decide which chunk files are covered.
}

void VoiceNoteRecorderController::_finishFrames() {
  _persistAckedMark(true);
  _disposeFrameSender();
  // Nothing frames the audio any more: a chunk file announced from here on
  // (a late final one) is sent, as no later replay would pick it up.
  _framesActive = false;
  _replaying = false;
  _resumeFramesAtNextChunk = false;
}

void VoiceNoteRecorderController::_disposeFrameSender() {
  if (!_frameSender) return;
  // No acknowledgement of its frames counts from here on: copies of lost
  // chunks that waited for them go out instead (not for a discarded session).
  if (!_cancelling) _held.releaseAwaiting(_frameSender.get());
  _frameSender->dispose();
  _frameSender.reset();
}

// ---- stop and cancel ------------------------------------------------------------------------------

QCoro::Task<> VoiceNoteRecorderController::_waitAtMost(std::shared_ptr<FinalChunkWait> wait, int64_t timeoutMs) {
  if (wait->done) co_return;
  wait->timer = appClock().createTimer();
  std::weak_ptr<FinalChunkWait> weakWait = wait;
  wait->timer->start(timeoutMs, false, [weakWait] {
    if (auto w = weakWait.lock()) w->complete(false);
  });
  CallbackAwaitable<bool> awaitable([wait](std::function<void(bool)> done) {
    if (wait->done) {
      done(wait->received);
      return;
    }
    wait->waiter = std::move(done);
  });
  co_await awaitable;
}

// A chunk file is replayed unless frames are known to have delivered its
// audio; frames still on their way would then arrive as well. So stop waits
// for their acknowledgements as long as the service is visibly working
// through them, and replays only what then stays unacknowledged.
QCoro::Task<> VoiceNoteRecorderController::_waitForFrameAcks() {
  auto self = shared_from_this();
  if (!_frameSender || _frameSender->inFlightCount() == 0 || !_wssController ||
      !_wssController->isWebsocketConnected())
    co_return;
  _logData("STOP", "Waiting for acknowledgements of frames in flight",
           {{"inFlight", std::to_string(_frameSender->inFlightCount())},
            {"quietMs", std::to_string(kFrameAckQuietMs)},
            {"maxWaitMs", std::to_string(kFrameAckMaxWaitMs)}});
  const int64_t startedAt = appClock().monotonicMs();
  auto wait = std::make_shared<FinalChunkWait>();
  _frameAckWait = wait;
  wait->limitTimer = appClock().createTimer();
  std::weak_ptr<FinalChunkWait> weakWait = wait;
  wait->limitTimer->start(kFrameAckMaxWaitMs, false, [weakWait] {
    if (auto w = weakWait.lock()) {
      w->limitReached = true;
      w->complete(false);
    }
  });
  // The quiet timer: restarted by every acknowledgement (_noteAckDuringStop).
  auto waiting = _waitAtMost(wait, kFrameAckQuietMs);
  co_await std::move(waiting);
  if (_frameAckWait == wait) _frameAckWait.reset();
  const std::string waitedMs = std::to_string(appClock().monotonicMs() - startedAt);
  const std::string left = std::to_string(_frameSender ? _frameSender->inFlightCount() : 0);
  if (wait->received)
    _logData("STOP", "Every frame acknowledged", {{"waitedMs", waitedMs}});
  else if (wait->limitReached)
    _logData("STOP", "Acknowledgements still coming at the wait's limit - unacknowledged frames' chunk files are sent",
             {{"waitedMs", waitedMs}, {"inFlight", left}});
  else if (!_wssController || !_wssController->isWebsocketConnected())
    _logData("STOP", "Socket lost while waiting for acknowledgements - unacknowledged frames' chunk files are sent",
             {{"waitedMs", waitedMs}, {"inFlight", left}});
  else
    _logData("STOP", "Acknowledgements stopped coming - unacknowledged frames' chunk files are sent",
             {{"waitedMs", waitedMs}, {"inFlight", left}});
}

// Any acknowledgement shows the service still working through what it was
// sent: stop's wait for the last frames goes on for another quiet period.
void VoiceNoteRecorderController::_noteAckDuringStop() {
  const auto& wait = _frameAckWait;
  if (!wait || wait->done) return;
  if (_frameSender && _frameSender->inFlightCount() == 0) {
    wait->complete(true);
    return;
  }
  if (!wait->timer) return;
  std::weak_ptr<FinalChunkWait> weakWait = wait;
  wait->timer->start(kFrameAckQuietMs, false, [weakWait] {
    if (auto w = weakWait.lock()) w->complete(false);
  });
}

QCoro::Task<> VoiceNoteRecorderController::stopRecording(std::optional<std::string> title, bool) {
  auto self = shared_from_this();
  _ended = true;  // an initialise or start still waiting must not start capture
  // Nobody else may hold a stopped recorder: it keeps itself until END.
  _selfUntilEndAck = self;
  {
    // A capture that started before the session's record and socket were
    // made ends once they exist: its audio is stored and sent like any.
    auto ready = _awaitGate(_sessionObjects);
    co_await std::move(ready);
  }
  if (_startAbandoned) {
    // The start ended before the recording began (refused, failed, or by
    // this stop): it dropped the session; nothing is stored or sent.
    _log("STOP", "The recording never began - nothing was recorded, no END is sent");
    _selfUntilEndAck.reset();
    co_return;
  }
  _logData("STOP", "stopRecording called",
           {{"title", title.value_or("null")}, {"elapsedSeconds", std::to_string(elapsed.count())}});
  setSessionTitle(title);

  if (const auto sid = data.sessionId) {
    const QDateTime endTime = appClock().nowLocal();
    auto end = SessionMetadataStorage::updateEndTime(*sid, endTime);
    co_await std::move(end);
    auto secs = SessionMetadataStorage::updateElapsedSeconds(*sid, elapsed.count());
    co_await std::move(secs);
    auto sent = SessionMetadataStorage::markEndEventSent(*sid);
    co_await std::move(sent);
    _logData(kStoreTag, "Updated session metadata",
             {{"endTime", endTime.toString(Qt::ISODateWithMs).toStdString()},
              {"elapsedSeconds", std::to_string(elapsed.count())},
              {"endEventSent", "true"}}, LogLevel::debug);
  }

  _log("STOP", "Stopping native recording (Android)", LogLevel::debug);
  auto wait = std::make_shared<FinalChunkWait>();
  _finalChunkCompleter = wait;
  {
    auto stop = NativeAudioRecordingService::stopRecording();
    co_await std::move(stop);
  }
  _hostCapturing = false;

  _stopFrameSender();
  _stopTimer();
  isRecording = false;
  isPaused = false;
  _notify();
  if (auto s = _svc()) s->onRecorderPaused();
  GlobalMembers::eventBus().fire(LiveRecordingStopEvent());
  startDetached(removeNotification(), "removing the recording notification");

  if (!wait->done && _held.capturedBytes() <= _chunkedBytes) {
    // Every byte the host delivered is in an announced chunk file (a paused
    // capture, one taken up again and never resumed, or a stop on a chunk
    // boundary): the host has no last chunk to write.
    _logData("STOP", "No audio since the last chunk file - no final chunk to wait for",
             {{"capturedBytes", std::to_string(_held.capturedBytes())}, {"chunkedBytes", std::to_string(_chunkedBytes)}});
  } else {
    _log("STOP", "Waiting for final chunk callback (timeout: 3s)", LogLevel::debug);
    try {
      auto waiting = _waitAtMost(wait, kFinalChunkWaitMs);
      co_await std::move(waiting);
      if (wait->received)
        _log("STOP", "Final chunk callback received", LogLevel::debug);
      else
        _log("STOP", "WARNING: Final chunk callback timeout - proceeding anyway");
    } catch (const std::exception& e) {
      _log("STOP", std::string("ERROR waiting for final chunk: ") + e.what());
    }
  }
  _finalChunkCompleter.reset();
  // The host has written or lost its last chunk: the disk's counts are said.
  _held.settleLines();

  _log("END", "Queuing end event (title: " + title.value_or("null") + ")", LogLevel::debug);
  _log("LOG", "Uploading intermediate logs (END button pressed)", LogLevel::debug);
  {
    auto logs = _logService;
    auto upload = logs->uploadCurrentLogs();
    co_await std::move(upload);
  }
  {
    auto acks = _waitForFrameAcks();
    co_await std::move(acks);
  }
  // Lost chunks whose frames are still unacknowledged now are sent from
  // memory, ahead of the replay and the END.
  _held.releaseAwaiting(_frameSender.get());
  {
    auto replay = _replayGap();
    co_await std::move(replay);
  }
  _finishFrames();
  if (_uploadManager) _uploadManager->queueEndEvent(title, /*byStop=*/true);
  _log("STOP", "Recording stopped - uploads will continue in background");
  if (!_uploadManager) _selfUntilEndAck.reset();  // nothing will ever acknowledge
}

QCoro::Task<> VoiceNoteRecorderController::cancelAndDispose() {
  auto self = shared_from_this();
  _ended = true;
  _cancelling = true;  // chunk files announced from now on are not stored or sent
  {
    // The session's record is made after its capture started: forgotten
    // only once it exists, or it would come back as an unfinished session.
    auto ready = _awaitGate(_sessionObjects);
    co_await std::move(ready);
  }
  // The start ended before the recording began and dropped all of it.
  if (_startAbandoned) co_return;
  _stopTimer();
  {
    auto stop = NativeAudioRecordingService::stopRecording();
    co_await std::move(stop);
  }
  _hostCapturing = false;
  _disposeFrameSender();
  _framesActive = false;
  {
    auto cancel = LocalNotificationHandler::instance().cancelRecordingNotification();
    try {
      co_await std::move(cancel);
    } catch (const std::exception& e) {
      _log("CANCEL", std::string("Could not remove the recording notification: ") + e.what());
    }
  }
  if (_wssController) _wssController->sendCancelReq();

  if (const auto sid = data.sessionId) {
    try {
      auto forget = forgetSession(*sid);
      co_await std::move(forget);
    } catch (const std::exception& e) {
      _log("CANCEL", std::string("Could not forget the session: ") + e.what());
    }
  } else {
    auto note = AppModel::deleteVoiceNote(data.sessionId);
    co_await std::move(note);
  }
  _held.dropCopies("the session was discarded");
  auto end = _endAsCancelled();
  co_await std::move(end);
  _selfUntilEndAck.reset();
}

QCoro::Task<> VoiceNoteRecorderController::_endAsCancelled() {
  if (_uploadManager) _uploadManager->dispose();
  if (_wssController) {
    auto dispose = _wssController->dispose();
    co_await std::move(dispose);
  }
  _releaseSessionObjects();
  isRecording = false;
  isPaused = false;
  _notify();
  GlobalMembers::eventBus().fire(LiveRecordingCancelEvent());
}

QCoro::Task<> VoiceNoteRecorderController::disposeUpload() {
  auto self = shared_from_this();
  _log("DISPOSE", "Upload stopped for good - the session goes to pending uploads, or the logout wipes it unless kept");
  _stopTimer();
  _disposeFrameSender();
  _framesActive = false;
  if (_uploadManager) _uploadManager->dispose();
  if (_wssController) {
    auto dispose = _wssController->dispose();
    co_await std::move(dispose);
  }
  {
    auto write = _writeHeldCopies();
    co_await std::move(write);
  }
  // Socket and upload manager go: nothing is left that could connect again,
  // and the controller no longer keeps itself alive for an END that will
  // never be acknowledged.
  _releaseSessionObjects();
  _selfUntilEndAck.reset();
}

QCoro::Task<> VoiceNoteRecorderController::_writeHeldCopies() {
  auto copies = _held.takeCopies();
  if (copies.empty()) co_return;
  const std::string sid = data.sessionId.value_or("");
  int64_t writtenBytes = 0;
  std::vector<std::string> written, failed;
  std::string error;
  for (auto& copy : copies) {
    // Under the id it went on the socket as: a copy the service did take,
    // its acknowledgement lost, is the same piece there when it comes again.
    const auto path = session_paths::chunkFilePath(sid, copy.frameId);
    try {
      if (!path) throw std::invalid_argument("no session folder for " + copy.frameId);
      audio_file_controller::writeChunkFile(sid, copy.frameId, copy.pcm);
    } catch (const std::exception& e) {
      failed.push_back(copy.chunkId);
      error = e.what();
      continue;
    }
    const auto stamp = chunkIdStamp(copy.frameId);
    auto row = std::make_shared<ChunkMetadata>(copy.frameId, sid, path->toStdString(), copy.pcm.size(),
                                               stamp ? QDateTime::fromMSecsSinceEpoch(*stamp) : appClock().nowLocal());
    try {
      auto add = UploadQueueStorage::addChunk(row);
      co_await std::move(add);
      auto total = SessionMetadataStorage::incrementTotalChunks(sid);
      co_await std::move(total);
      auto stored = SessionMetadataStorage::incrementChunksStoredCount(sid);
      co_await std::move(stored);
    } catch (const std::exception& e) {
      // The file stays: a session taken up again reads its folder.
      _logData("CHUNK", "Row of a held copy's chunk file not stored", {{"chunkId", copy.frameId}, {"error", e.what()}});
    }
    written.push_back(copy.chunkId);
    writtenBytes += copy.pcm.size();
  }
  auto ids = [](const std::vector<std::string>& list) {
    std::string out;
    for (size_t i = 0; i < list.size() && i < 10; ++i) out += (i ? ", " : "") + list[i];
    if (list.size() > 10) out += ", ... " + std::to_string(list.size() - 10) + " more";
    return out;
  };
  if (!written.empty())
    _logData("CHUNK", "Held audio of lost chunks written to the session folder for the pending uploads",
             {{"copies", std::to_string(written.size())}, {"bytes", std::to_string(writtenBytes)}, {"chunkIds", ids(written)}});
  if (!failed.empty())
    _logData("CHUNK", "Held audio of lost chunks could not be written - lost",
             {{"copies", std::to_string(failed.size())}, {"chunkIds", ids(failed)}, {"error", error}}, LogLevel::warning);
}

void VoiceNoteRecorderController::_releaseSessionObjects() {
  _relay->settle();
  _finished = true;
  _held.settleLines();
  deleteSoon(std::move(_uploadManager), _relay);
  deleteSoon(std::move(_wssController), _relay);
}

// ---- chunk files -------------------------------------------------------------------------------------

QCoro::Task<> VoiceNoteRecorderController::_handleNativeChunkReady(std::string chunkId, std::string sessionId) {
  auto self = shared_from_this();
  // Announced while the session's record and upload manager are still being
  // made: handled once they exist, in the order announced.
  const Gate::OpenOnExit turn{std::make_shared<Gate>()};
  {
    auto mine = _takeChunkTurn(turn.gate, sessionId);
    if (!co_await std::move(mine)) co_return;
  }
  _logData("CHUNK", "Native chunk ready", {{"chunkId", chunkId}, {"sessionId", sessionId}}, LogLevel::debug);
  _noteChunkStamp(chunkId);

  // Ids from the host become a path only when they are well formed and the
  // chunk belongs to this session.
  const auto path = session_paths::chunkFilePath(sessionId, chunkId);
  if (!path || !QFileInfo::exists(*path)) {
    _held.placesLost();
    _log("CHUNK", "ERROR: Chunk file not found: " + (path ? path->toStdString() : chunkId + " (malformed id)"));
    // Its length is not known; the host cuts whole chunks but for the last
    // one, which it announces after every other: so it held a whole chunk,
    // or all that no file announced so far holds.
    _chunkedBytes += std::clamp<int64_t>(_held.capturedBytes() - _chunkedBytes, 0, _fullChunkBytes());
    _completeFinalChunkWaitIfChunked("Completing wait despite missing file");
    co_return;
  }
  const int64_t size = QFileInfo(*path).size();
  _chunkedBytes += size;
  // The disk writes again: the count of what it lost is said now.
  _held.settleLines();
  _logData("CHUNK", "Chunk file exists", {{"chunkId", chunkId}, {"sizeBytes", std::to_string(size)}}, LogLevel::debug);
  auto chunk = std::make_shared<ChunkMetadata>(chunkId, sessionId, path->toStdString(), size, appClock().nowLocal());

  // Decided now, before any wait: framing switches at this file's end, and
  // blocks of the next file that came before this event are framed first.
  const bool send = !_framesActive || _replaying;
  if (_replaying && _resumeFramesAtNextChunk) _resumeFramesAfterChunk();

  // Its place in the capture is counted: the next event may go on.
  if (!send) _noteHeldChunk(chunkId, size);
  turn.gate->release();

  if (send) {
    _log("CHUNK", "Enqueuing chunk to upload manager: " + chunkId, LogLevel::debug);
    if (_uploadManager) {
      auto enqueue = _uploadManager->enqueueChunk(chunk);
      co_await std::move(enqueue);
    } else {
      auto add = UploadQueueStorage::addChunk(chunk);
      co_await std::move(add);
    }
  } else {
    // The record goes to disk in this turn's transaction, with the mark and
    // with how far acknowledged frames reach into this file by now (noted
    // above, in this same turn).
    auto add = UploadQueueStorage::addChunk(chunk);
    co_await std::move(add);
    auto count = SessionMetadataStorage::incrementChunksStoredCount(sessionId);
    co_await std::move(count);
    _logData("CHUNK", "Held as crash insurance (frames are the upload)",
             {{"chunkId", chunkId}, {"ackedThrough", std::to_string(ackedThrough())}}, LogLevel::debug);
  }

  if (data.sessionId) {
    auto secs = SessionMetadataStorage::updateElapsedSeconds(*data.sessionId, elapsed.count());
    co_await std::move(secs);
    _log(kStoreTag, "Updated elapsedSeconds: " + std::to_string(elapsed.count()) + "s", LogLevel::debug);
  }
  _completeFinalChunkWaitIfChunked("Final chunk received, completing wait");
}

QCoro::Task<bool> VoiceNoteRecorderController::_takeChunkTurn(std::shared_ptr<Gate> mine, std::string sessionId) {
  if (_cancelling || _finished || data.sessionId != sessionId) co_return false;
  auto before = std::exchange(_lastChunkTurn, std::move(mine));
  // Taken before any wait: the order of the calls is the order announced.
  auto objects = _sessionObjects;
  {
    auto ready = _awaitGate(objects);
    co_await std::move(ready);
  }
  {
    auto previous = _awaitGate(before);
    co_await std::move(previous);
  }
  co_return !(_cancelling || _finished || data.sessionId != sessionId);
}

QCoro::Task<> VoiceNoteRecorderController::_handleNativeChunkLost(std::string chunkId, std::string sessionId,
                                                                   int64_t bytes) {
  auto self = shared_from_this();
  const Gate::OpenOnExit turn{std::make_shared<Gate>()};
  {
    auto mine = _takeChunkTurn(turn.gate, sessionId);
    if (!co_await std::move(mine)) co_return;
  }
  _noteLostChunk(chunkId, bytes);
  // The host has nothing more of this span: when it was the last one, a
  // stop waiting for it waits no longer.
  _completeFinalChunkWaitIfChunked("Final chunk lost, completing wait");
}

bool VoiceNoteRecorderController::awaitingFinalChunk() const {
  return _finalChunkCompleter && !_finalChunkCompleter->done;
}

int64_t VoiceNoteRecorderController::_fullChunkBytes() const {
  return int64_t{2} * std::max(channels, 1) * (_sampleRate / 2);
}

void VoiceNoteRecorderController::_noteChunkStamp(const std::string& chunkId) {
  if (const auto stamp = chunkIdStamp(chunkId)) _lastChunkStamp = std::max(_lastChunkStamp, *stamp);
}

void VoiceNoteRecorderController::_completeFinalChunkWaitIfChunked(const char* text) {
  // Until the host answered the stop, more audio may come.
  if (!_finalChunkCompleter || _finalChunkCompleter->done || _hostCapturing) return;
  // On a slow disk the files come well after their audio: an earlier
  // file's event does not end the wait, only the count does.
  if (_chunkedBytes < _held.capturedBytes()) {
    _logData("CHUNK", "Still waiting for the last chunk file",
             {{"capturedBytes", std::to_string(_held.capturedBytes())}, {"chunkedBytes", std::to_string(_chunkedBytes)}},
             LogLevel::debug);
    return;
  }
  _log("CHUNK", text, LogLevel::debug);
  _finalChunkCompleter->complete(true);
}

void VoiceNoteRecorderController::_noteLostChunk(const std::string& chunkId, int64_t bytes) {
  // Frame ids for its audio go between the chunk announced before it and
  // its own stamp.
  const int64_t afterStamp = _lastChunkStamp;
  _noteChunkStamp(chunkId);
  // The chunks cut the capture in order: this one is the span after the
  // files announced so far.
  const HeldCapture::LostChunk lost{chunkId, chunkIdStamp(chunkId), afterStamp, _chunkedBytes, _chunkedBytes + bytes,
                                    data.sessionId};
  bool framesTookIt = false;
  if (_replaying && _resumeFramesAtNextChunk) {
    // Its audio was held back from the frames and is in no file: the frames
    // take over where it begins, while the audio since then is still held.
    _resumeFramesAfterChunk();
    framesTookIt = !_replaying;
  } else if (_framesActive && !_replaying) {
    framesTookIt = true;
  }
  _chunkedBytes += bytes;
  // Counted as carried only once its frames are acknowledged; otherwise its
  // copy from memory goes out in its place (the socket's ready first).
  _held.noteLost(lost, _frameSender.get(), framesTookIt);
}

QCoro::Task<> VoiceNoteRecorderController::_replayGap() {
  auto self = shared_from_this();
  if (!data.sessionId || !_uploadManager) co_return;
  const std::string sid = *data.sessionId;
  // Frames stop at once, not after the store answered: a frame sent now and
  // a chunk file replayed for the same moment would deliver it twice.
  _replaying = true;
  _resumeFramesAtNextChunk = false;
  auto get = AckedThroughStore::instance().get(sid);
  const int64_t stored = co_await std::move(get);
  if (_finished || !_uploadManager) co_return;
  // Both marks are chunk stamps whose audio the acknowledged frames hold.
  const int64_t mark = std::max(stored, _coveredThrough);

  auto rows = UploadQueueStorage::getChunksForSession(sid);
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a->createdAt < b->createdAt; });
  int replayed = 0;
  for (const auto& row : rows) {
    const auto stamp = chunkIdStamp(row->chunkId);
    if (mark > 0 && stamp && *stamp <= mark) continue;  // the frames delivered it
    _uploadManager->replayChunk(row);
    ++replayed;
  }
  if (replayed == 0) _onReplayDrained();
  // A connection that opens on no gap (the first one) replays nothing.
  _logData("REPLAY", "Socket gap closed",
           {{"sessionId", sid}, {"filesReplayed", std::to_string(replayed)}, {"ackedThrough", std::to_string(mark)}},
           replayed > 0 ? LogLevel::info : LogLevel::debug);
}

void VoiceNoteRecorderController::_onReplayDrained() {
  if (!_replaying) return;
  if (!_framesActive) {
    _replaying = false;
    return;
  }
  // Every chunk file announced so far went to the upload manager; what came
  // after the last one is held. Frames take over from that file's end now,
  // or, when more came than is held, after the next chunk file, which is
  // then sent.
  _resumeFramesAtNextChunk = true;
  if (_held.capturedBytes() - _chunkedBytes <= _unframedTail.size()) {
    _resumeFramesAfterChunk();
    return;
  }
  _log("REPLAY", "Backlog drained - frames resume after the next chunk file", LogLevel::debug);
}

void VoiceNoteRecorderController::_resumeFramesAfterChunk() {
  // Audio that arrived after this file's end belongs to the next file, which
  // the frames will be taken to cover: it goes into them first.
  const int64_t beyond = _held.capturedBytes() - _chunkedBytes;
  if (beyond > _unframedTail.size()) {
    _logData("REPLAY", "Audio past the chunk file no longer held - frames wait for the next one",
             {{"bytesPastFile", std::to_string(beyond)}, {"bytesHeld", std::to_string(_unframedTail.size())}});
    return;
  }
  _resumeFramesAtNextChunk = false;
  _replaying = false;
  // Every chunk file since the gap opened went to the upload manager.
  if (_frameSender) {
    _frameSender->markGapFilled();
    if (beyond > 0) {
      _frameSender->addAudio(_unframedTail.right(beyond));
      _held.framedFrom(_chunkedBytes, _frameSender->inputBytes());
    }
  }
  _unframedTail.clear();
  _log("REPLAY", "Backlog on the server - frames carry the audio again", LogLevel::debug);
}

// ---- socket callbacks ---------------------------------------------------------------------------------

// The socket's first message: before the connect's waiters (the upload
// manager's chunks and END) and before onSessionConnected, the copies of lost
// chunks go out, so each is ahead of the END on every socket.
void VoiceNoteRecorderController::_onSessionReadyToSend() { _held.frameHeld(); }

void VoiceNoteRecorderController::_onSessionConnected() {
  _log("WS", "WebSocket session connected", LogLevel::debug);
  _log("WS", "Notifying upload manager that WebSocket is connected", LogLevel::debug);
  if (_uploadManager) _uploadManager->onWebSocketConnected();
  if (_gapPending) {
    _gapPending = false;
    startDetached(_replayGap(), "gap replay");
  }
  // After the audio held from before the pause went out (the replay above
  // hands it to the frames at once when nothing waits to be replayed).
  if (std::exchange(_pauseOwedToService, false) && isPaused && !_ended && _wssController) {
    _log("WS", "Sending the pause made before the socket connected");
    _wssController->sendPauseReq();
  }
  startDetached(AppModel::saveUpdateVoiceNote(data), "saving the voice note");
}

void VoiceNoteRecorderController::_onSessionDisconnected() {
  if (_uploadManager) _uploadManager->onWebSocketDisconnected();
  if (_frameSender) _frameSender->onDisconnected();
  // Copies of lost chunks not acknowledged go out again on the next socket,
  // under the same id, and so do those whose frames were still in flight.
  _held.onDisconnected(_frameSender.get());
  // Acknowledgements of frames sent on this socket will not come.
  if (_frameAckWait) _frameAckWait->complete(false);
  if (_framesActive) _gapPending = true;
}

void VoiceNoteRecorderController::_onSessionDataResponse(const std::string& type, const std::string& id) {
  if (type != "chunk_received") return;
  _log("WS", "Chunk ACK received: " + id, LogLevel::debug);
  if (_frameSender && _frameSender->onAck(id)) {
    _advanceCoveredMark();
    _held.onFramesAcknowledged(*_frameSender);
    // Once a stop began, how far the acknowledgements reach into the held
    // chunk files goes to disk with each one: a kill before the last ones
    // came then sends again only what is still unacknowledged. (While
    // recording the partial mark rides on the chunk records' writes.)
    if (_ended && !_cancelling) _stageAckedPartial();
    _noteAckDuringStop();
    return;
  }
  _noteAckDuringStop();
  if (_held.claimAck(id)) return;
  if (_uploadManager) startDetached(_uploadManager->handleChunkAck(id), "chunk acknowledgement");
}

void VoiceNoteRecorderController::_onSessionEnded() {
  if (_uploadManager) startDetached(_uploadManager->handleEndEventAck(), "END acknowledgement");
}

// ---- after END ----------------------------------------------------------------------------------------

QCoro::Task<> VoiceNoteRecorderController::_onSessionComplete() {
  auto self = shared_from_this();
  _log("END", "End event ACK received - Session complete");
  if (data.sessionId) {
    GlobalMembers::eventBus().fire(LiveRecordingEndAckEvent(*data.sessionId));
    _log("END", "LiveRecordingEndAckEvent fired", LogLevel::debug);
  }
  {
    auto logs = _logService;
    auto end = logs->endSession();
    co_await std::move(end);
  }
  auto dispose = _disposeStates();
  co_await std::move(dispose);
}

QCoro::Task<> VoiceNoteRecorderController::_deleteChunkFile(std::string chunkId) {
  const auto path = session_paths::chunkFilePath(data.sessionId.value_or("unknown"), chunkId);
  if (!path) {
    logLine("Chunk file path refused for " + chunkId);
    co_return;
  }
  if (!QFile::exists(*path)) {
    logLine("Chunk file already gone: " + path->toStdString());
    co_return;
  }
  if (!QFile::remove(*path)) logLine("Could not delete chunk file: " + path->toStdString());
}

QCoro::Task<> VoiceNoteRecorderController::_disposeStates() {
  auto self = shared_from_this();
  // Held audio goes ahead of END on every socket and the service answers
  // in turn: a copy still unacknowledged now did not reach it.
  _held.dropCopies("the service acknowledged END and not them");
  if (_uploadManager) _uploadManager->dispose();
  if (_wssController) {
    auto dispose = _wssController->dispose();
    co_await std::move(dispose);
  }
  _releaseSessionObjects();
  if (auto s = _svc()) s->onRecordingUploaded(data.sessionId.value_or(""));
  isRecording = false;
  isPaused = false;
  _notify();
  _selfUntilEndAck.reset();
}

// ---- resume a stored session -------------------------------------------------------------------------

QCoro::Task<> VoiceNoteRecorderController::resumeFromStore(std::shared_ptr<SessionMetadata> stored) {
  auto self = shared_from_this();
  const std::string sid = stored->sessionId;
  {
    auto resume = _logService->resumeSession(sid);
    co_await std::move(resume);
  }
  if (_endedWhile("closing the earlier session's log")) {
    // The stop or discard met the earlier session (this one was not taken
    // up yet) and the recorder is done: this session is left as ended, so
    // the pending uploads send it with its END and no later start takes it
    // up again. Its audio stays on disk until then.
    try {
      auto ended = SessionMetadataStorage::markEndEventSent(sid);
      co_await std::move(ended);
      _logData("RESUME", "Ended before the stored session was taken up - it goes to pending uploads",
               {{"sessionId", sid}});
    } catch (const std::exception& e) {
      _log("RESUME", std::string("Could not mark the stored session ended: ") + e.what());
    }
    co_return;
  }
  _log("RESUME", "Session resumed from the record store");
  _logData("RESUME", "Session info",
           {{"sessionId", sid},
            {"chunksStoredCount", std::to_string(stored->chunksStoredCount)},
            {"endEventSent", str(stored->endEventSent)}});
  data.sessionId = sid;
  data.title = stored->title;
  data.createdAt = stored->createdAt;
  elapsed = std::chrono::seconds(stored->elapsedSeconds >= 1 ? stored->elapsedSeconds
                                                              : stored->chunksStoredCount * 500 / 1000);
  isPaused = true;
  isRecording = false;
  channels = static_cast<int>(stored->channels);
  _resumedFromStore = true;
  calendarMeetingId.reset();
  _initWebsocketAndConnect(sid);
  // Every chunk file of its folder the service has not acknowledged goes,
  // whether its row was stored or not.
  _createUploadManager(sid, /*readFolder=*/true);
  {
    auto init = LocalNotificationHandler::instance().initNotifications();
    co_await std::move(init);
  }
  _notificationsReady = true;
  if (_endedWhile("resuming the stored session")) co_return;
  {
    // Opened paused: what the microphone hears before the user resumes is
    // not theirs to record.
    auto start = NativeAudioRecordingService::startRecording(channels, sid, std::nullopt, true);
    const EncodableMap reply = co_await std::move(start);
    // A stop during this wait reached the host after the start: it ended
    // the capture, and pausing it now would reopen nothing.
    if (_endedWhile("starting the stored session's capture")) co_return;
    if (NativeAudioRecordingService::succeeded(reply)) {
      _captureStarted();
      // Already paused; said again so the host's state is the app's either way.
      auto pause = NativeAudioRecordingService::pauseRecording();
      co_await std::move(pause);
      if (_endedWhile("pausing the stored session's capture")) co_return;
    } else {
      logLine("Failed to start native recording service: " + NativeAudioRecordingService::message(reply));
    }
  }
  _notify();
  if (auto s = _svc()) s->onRecorderPaused();
  GlobalMembers::eventBus().fire(LiveRecordingStartEvent());
  // Only now: an automatic stop requested here runs after every step of the
  // resume, so none of them reopens the host's capture behind the stop.
  if (!_ended) _checkTimerLimitsOnResume(elapsed.count());
}

}  // namespace norvo
