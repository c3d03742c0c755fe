#pragma once
// One recording session from its creation to the service's acknowledgement
// of its END: drives the host's capture, streams 50 ms frames over the live
// socket, holds the host's 0.5 s chunk files as insurance and sends them when
// frames could not deliver their audio, counts the recording time and
// enforces the two-hour limit.
//
// Ownership: controllers are shared objects (create()). A stopped controller
// keeps itself alive until its END is acknowledged (or it is cancelled), then
// releases its upload manager and socket. Everything that calls back into a
// controller (timers, the audio channel, the socket, the upload manager)
// holds only a weak handle or a registration the controller owns, so no
// callback reaches a destroyed controller.

#include <QCoroTask>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/recording/acked_through_store.h"
#include "core/recording/held_capture.h"
#include "data/datasource/remote/voice_note_websocket_controller.h"
#include "data/models/voice_note_data.h"
#include "data/services/native_audio_recording_service.h"
#include "support/json.h"
#include "support/logging.h"

namespace norvo {

class ChunkUploadManager;
class ClockTimer;
class LiveFrameSender;
class RecordingLogService;
class SessionMetadata;

// What the app-wide recording service receives from its recorder.
class RecorderServiceCallbacks {
 public:
  virtual ~RecorderServiceCallbacks() = default;
  virtual void onRecorderOrWssError(const std::string& message) = 0;
  virtual void onMicrophonePermissionDenied() = 0;
  virtual void onRecorderResumeOrStarted() = 0;
  virtual void onRecorderPaused() = 0;
  virtual void onRecorderProgressUpdate() = 0;
  virtual void onRecordingAutoStop() = 0;
  virtual void onRecordingFirstWarning(int minutes) = 0;
  virtual void onRecordingFinalWarning(int minutes) = 0;
  virtual void onRecordingLongRunning() = 0;
  virtual void onUploadFailed() = 0;
  virtual void onRecordingUploaded(const std::string& sessionId) = 0;
  virtual void onLiveTranscript(const Json& message) = 0;
  // The first audio of a start or resume arrived: the recording's time
  // counts from its first sample (recordingStartedAtMs()).
  virtual void onRecorderClockStarted() {}
  // The start of a new session ended before the recording began, and the
  // recorder dropped it: nothing of it is left to resume or upload. The
  // message is the reason to show (the host's refusal, a record that could
  // not be saved), empty when a stop or discard ended it.
  virtual void onRecorderStartRefused(const std::string& message) { onRecorderOrWssError(message); }
};

class VoiceNoteRecorderController : public std::enable_shared_from_this<VoiceNoteRecorderController> {
  struct Passkey {};

 public:
  static constexpr int64_t kFirstWarningSeconds = 6600;
  static constexpr int64_t kFinalWarningSeconds = 6900;
  static constexpr int64_t kStopSeconds = 7200;
  static constexpr int64_t kChimePeriodSeconds = 1800;
  static constexpr int64_t kFinalChunkWaitMs = 3000;
  // Stop waits for the acknowledgements of its last frames while they still
  // come: until none came for kFrameAckQuietMs, and kFrameAckMaxWaitMs at
  // most. A service that is behind still holds those frames; sending their
  // chunk files as well would deliver the audio twice.
  static constexpr int64_t kFrameAckQuietMs = 3000;
  static constexpr int64_t kFrameAckMaxWaitMs = 60000;
  static constexpr size_t kWaveValues = 100;
  // How much of the latest capture stays in memory: the host's file thread
  // drops a pending chunk file once its disk is a minute behind, and the
  // audio of a chunk reported lost is then still here to be framed.
  static constexpr int64_t kHeldCaptureSeconds = 65;
  static constexpr const char* kActiveSessionMessage = "Please end or resume your existing recording first";
  static constexpr const char* kRecordNotSavedMessage =
      "Recording not started: it could not be saved on this computer. Check the free disk space, then try again.";

  // The microphone question of the platform. Desktop Linux has no per-app
  // microphone permission, so the default answers yes; tests replace it.
  using PermissionCheck = std::function<QCoro::Task<bool>()>;
  static void setMicrophonePermissionCheck(PermissionCheck check);

  static std::shared_ptr<VoiceNoteRecorderController> create(std::weak_ptr<RecorderServiceCallbacks> service);
  VoiceNoteRecorderController(Passkey, std::weak_ptr<RecorderServiceCallbacks> service);
  ~VoiceNoteRecorderController();
  VoiceNoteRecorderController(const VoiceNoteRecorderController&) = delete;
  VoiceNoteRecorderController& operator=(const VoiceNoteRecorderController&) = delete;

  // ---- operations of the recording service ----
  void setSessionTitle(std::optional<std::string> title);
  std::optional<std::string> getSessionTitle() const { return data.title; }
  QCoro::Task<> initializeRecorder(std::optional<std::string> callerAppBundleId = std::nullopt);
  QCoro::Task<> startRecording();
  QCoro::Task<> pauseRecording();
  QCoro::Task<> resumeRecording();
  QCoro::Task<> stopRecording(std::optional<std::string> title, bool isAutoStop = false);
  QCoro::Task<> cancelAndDispose();
  // Stops the session's upload for good without telling the server or the
  // service and without deleting anything (logout: the wipe removes the
  // files). The controller is released afterwards.
  QCoro::Task<> disposeUpload();
  QCoro::Task<> removeNotification();
  QCoro::Task<> resumeFromStore(std::shared_ptr<SessionMetadata> stored);

  // ---- change notification ----
  int addListener(std::function<void()> listener);
  void removeListener(int id);

  // ---- state ----
  VoiceNoteData data;
  std::optional<std::string> calendarMeetingId;
  int channels = 1;
  bool isRecording = false;
  bool isPaused = false;
  std::chrono::seconds elapsed{0};
  std::deque<double> waveValues;

  const std::optional<std::string>& sessionId() const { return data.sessionId; }
  VoiceNoteWebsocketController* wssController() const { return _wssController.get(); }
  ChunkUploadManager* uploadManager() const { return _uploadManager.get(); }
  bool pausedDueToInterruption() const { return _pausedDueToInterruption; }
  bool framesActive() const { return _framesActive; }
  bool replaying() const { return _replaying; }
  // The frame sender's acked-through mark (0 without a sender).
  int64_t ackedThrough() const;
  // The stamp of the last chunk file known to be delivered by frames (0 when
  // none); chunk files up to it are not replayed.
  int64_t coveredThrough() const { return _coveredThrough; }
  size_t framesInFlight() const;
  // While recording: the wall-clock ms at which a recording of the current
  // length would have begun, counted from the first sample of this start or
  // resume. It follows the wall clock when that is set (so wall now less it
  // stays the recorded time) and keeps still otherwise. Nothing before that
  // sample arrived, or while paused.
  std::optional<int64_t> recordingStartedAtMs() const;
  // True once END was acknowledged or the session was cancelled: the
  // controller has released its socket and upload manager.
  bool isFinished() const { return _finished; }
  // A stop waits for the host to chunk (or report lost) the last of the
  // audio it delivered.
  bool awaitingFinalChunk() const;
  // True while a new session's start runs up to its socket: a stop or
  // discard from here ends it before any recording (the start drops what it
  // made).
  bool isStarting() const;

  // The 24-character hexadecimal session id: seconds since the epoch, then
  // random parts.
  static std::string _generateObjectId();

 private:
  class SocketRelay;
  struct FinalChunkWait;
  struct Gate;
  static QCoro::Task<> _awaitGate(std::shared_ptr<Gate> gate);
  using Fields = std::vector<std::pair<std::string, std::string>>;

  void _installReceivers();
  void _notify();
  // `level` decides only whether the console shows the line; the session's
  // log file keeps every one.
  void _log(const std::string& tag, const std::string& text, LogLevel level = LogLevel::info) const;
  void _logData(const std::string& tag, const std::string& text, const Fields& fields,
                LogLevel level = LogLevel::info) const;
  std::shared_ptr<RecorderServiceCallbacks> _svc() const { return _service.lock(); }

  QCoro::Task<> _initializeSteps();
  // True (and logged) once a stop or cancel began: the caller must not go on
  // towards capture after its wait.
  bool _endedWhile(const char* step);
  std::string _newSessionId() const;
  void _initWebsocketAndConnect(const std::string& sessionId);
  // `readFolder`: a session of an earlier run, whose folder may hold chunk
  // files no row names (a kill between the host's write and the row).
  void _createUploadManager(const std::string& sessionId, bool readFolder = false);
  QCoro::Task<> _startNativeRecording();
  // The one end of a new session's start that did not reach its socket
  // (refused, a record that could not be saved, a stop or discard at any of
  // its waits): a capture the host began is stopped, the session's record,
  // log entry and folder go, nothing is sent, and the service hears the
  // reason (none for a stop or discard).
  QCoro::Task<> _abandonStart(std::optional<std::string> reason);
  // A capture of this session began at the host: counts start afresh.
  void _captureStarted();
  QCoro::Task<std::optional<std::string>> _restartCapture();
  // Arms the 1 s tick; it starts with the first audio that arrives.
  void _startTimer();
  void _startClockAtFirstSample(int64_t blockBytes);
  void _stopTimer();
  void _onTick();
  void _resetTimerWarningFlags();
  void _checkTimerLimitsOnResume(int64_t seconds);
  void _showRecordingNotification(bool paused);

  // Frames.
  void _startFrameSender(const std::string& sessionId);
  void _feedFrames(const QByteArray& bytes);
  void _keepUnframedTail(const QByteArray& bytes);
  void _persistAckedMark(bool force = false);
  void _noteHeldChunk(const std::string& chunkId, int64_t sizeBytes);
  void _advanceCoveredMark();
  // How far acknowledged frames reach into the first held chunk file they do
  // not cover whole; staged beside the mark when it moved.
  std::optional<AckedPartialChunk> _ackedPartial() const;
  void _stageAckedPartial();
  void _stopFrameSender();
  void _finishFrames();
  void _disposeFrameSender();

  // Host events.
  void _handleAudioData(const QByteArray& bytes);
  void _handleNativeAmplitude(double amplitude, double db);
  void _handleRecordingPausedDueToCall();
  void _handleRecordingResumedAfterCall();
  QCoro::Task<> _handleNativeChunkReady(std::string chunkId, std::string sessionId);
  QCoro::Task<> _handleNativeChunkLost(std::string chunkId, std::string sessionId, int64_t bytes);
  // Host chunk events, ready and lost, are handled in the order the host
  // announced them: each waits for the session objects and for the event
  // before it to have done its accounting (its turn, released by the caller).
  // False when the event no longer concerns this recorder (another session,
  // or it was cancelled or finished meanwhile).
  QCoro::Task<bool> _takeChunkTurn(std::shared_ptr<Gate> mine, std::string sessionId);
  // A chunk the host cut and could not write: its audio still counts as cut
  // into chunks, so the files after it keep their place in the capture.
  void _noteLostChunk(const std::string& chunkId, int64_t bytes);
  // The announced chunk's stamp is the lower bound of the next lost chunk's
  // frame ids.
  void _noteChunkStamp(const std::string& chunkId);
  // Bytes of a whole chunk file of this capture.
  int64_t _fullChunkBytes() const;
  // Ends stop's wait for the last chunk once every byte the host delivered
  // is in an announced chunk file or reported lost.
  void _completeFinalChunkWaitIfChunked(const char* text);

  // Gap replay and the upload manager's callbacks.
  QCoro::Task<> _replayGap();
  QCoro::Task<> _waitAtMost(std::shared_ptr<FinalChunkWait> wait, int64_t timeoutMs);
  QCoro::Task<> _waitForFrameAcks();
  void _noteAckDuringStop();
  void _onReplayDrained();
  void _resumeFramesAfterChunk();
  QCoro::Task<> _onSessionComplete();
  QCoro::Task<> _deleteChunkFile(std::string chunkId);
  QCoro::Task<> _disposeStates();
  void _releaseSessionObjects();
  // The live upload ends without the service's END (handed to the pending
  // uploads, or kept by a logout): the copies of lost chunks still held
  // become chunk files of the session's folder, with their rows, so whoever
  // sends the session next sends them too.
  QCoro::Task<> _writeHeldCopies();
  // Lets go of the socket and the upload manager, shows idle and releases
  // what a running recording held (disclosure route, pending uploads).
  QCoro::Task<> _endAsCancelled();

  // Socket callbacks (through the relay).
  void _onSessionReadyToSend();
  void _onSessionConnected();
  void _onSessionDisconnected();
  void _onSessionDataResponse(const std::string& type, const std::string& id);
  void _onSessionEnded();

  std::weak_ptr<RecorderServiceCallbacks> _service;
  std::shared_ptr<SocketRelay> _relay;
  std::unique_ptr<VoiceNoteWebsocketController> _wssController;
  std::unique_ptr<ChunkUploadManager> _uploadManager;
  std::unique_ptr<LiveFrameSender> _frameSender;
  std::shared_ptr<RecordingLogService> _logService;
  std::unique_ptr<NativeAudioRecordingService::Registration> _audioRegistration;
  std::unique_ptr<ClockTimer> _recordTimer;
  std::shared_ptr<FinalChunkWait> _finalChunkCompleter;
  // Set by stop: the controller lives on, with nobody else holding it, until
  // the END acknowledgement.
  std::shared_ptr<VoiceNoteRecorderController> _selfUntilEndAck;

  bool _pausedDueToInterruption = false;
  bool _firstWarningShown = false;
  bool _finalWarningShown = false;
  bool _autoStopTriggered = false;
  int64_t _chimePeriods = 0;
  bool _isInitializing = false;
  std::optional<std::string> _callerAppBundleId;
  int _sampleRate = NativeAudioRecordingService::kSampleRate;
  bool _framesActive = false;
  bool _gapPending = false;
  bool _replaying = false;
  // The replay drained: frames take over again at the next chunk boundary.
  bool _resumeFramesAtNextChunk = false;
  // Chunk files held while frames carry their audio, oldest first, with the
  // stamp of the last frame emitted when each was announced.
  struct HeldChunk {
    int64_t chunkStamp;
    int64_t lastFrameAtReady;
    bool tailPending;  // part of its audio was still in the framer
    int64_t sizeBytes;
    // Where its first byte went into the frame sender; nothing when part of
    // it was not framed (or the chunk files' place in the capture is not
    // known), so acknowledged frames never count for part of it.
    std::optional<int64_t> senderInputBegin;
  };
  std::deque<HeldChunk> _heldChunks;
  // Highest stamp of a held chunk file whose audio acknowledged frames hold;
  // this is the mark that is stored and that decides what is replayed.
  int64_t _coveredThrough = 0;
  int64_t _persistedMark = 0;
  // A pause was asked of the host and it has not answered yet.
  bool _hostPausePending = false;
  // A pause made while the socket was not connected: sent when it connects,
  // unless the recording was resumed meanwhile.
  bool _pauseOwedToService = false;
  // Stop's wait for the acknowledgements of frames still in flight.
  std::shared_ptr<FinalChunkWait> _frameAckWait;
  AckedMarkPersister _ackedPersister;
  // The host answered a start for this session and no stop since.
  bool _hostCapturing = false;
  // The host's reason for refusing the start of a new session; set only
  // while that start fails.
  std::optional<std::string> _startRefusal;
  // Bytes of the current capture that the host announced in chunk files
  // (those it delivered as audio: _held.capturedBytes()). Audio beyond what
  // the chunk files hold is still in the host's chunk writer: its stop
  // writes it as a last chunk.
  int64_t _chunkedBytes = 0;
  // The latest audio held back from the frames during a replay. The host
  // writes chunk files on a thread of their own, so blocks of the next file
  // can arrive before a file is announced: frames that take over at that
  // announcement start from these, where the file ends.
  QByteArray _unframedTail;
  // The latest capture (kHeldCaptureSeconds of it), where it went into the
  // frames, and the copies of lost chunks the frames did not deliver.
  HeldCapture _held;
  // Stamp of the chunk announced last (ready or lost), this capture or not.
  int64_t _lastChunkStamp = 0;
  // The turn of the host chunk event announced last.
  std::shared_ptr<Gate> _lastChunkTurn;
  std::optional<AckedPartialChunk> _stagedPartial;
  // The notification service answered its set-up: the recording
  // notification can be shown (the capture does not wait for it).
  bool _notificationsReady = false;
  bool _resumedFromStore = false;
  bool _clockAwaitsAudio = false;
  // Made when a new session's start begins (its capture starts before its
  // socket and upload manager exist): opened when they exist, or when the
  // start ended without them. Stop, discard and chunk events wait for it.
  std::shared_ptr<Gate> _sessionObjects;
  // Opened when the host answered the start of a new session.
  std::shared_ptr<Gate> _hostStartAnswer;
  bool _startRefused = false;
  // The start ended before the recording began (_abandonStart, or a refused
  // microphone): a stop or discard finds nothing to do.
  bool _startAbandoned = false;
  // The recording's start on the monotonic clock (its first sample less
  // the time recorded before), and the wall-clock start given out, derived
  // from it and derived again when the wall clock is set.
  std::optional<int64_t> _runStartedMonoMs;
  std::optional<int64_t> _runStartedAtMs;
  bool _cancelling = false;
  // Set when stop or cancel begins; never cleared.
  bool _ended = false;
  bool _finished = false;

  std::map<int, std::function<void()>> _listeners;
  int _nextListenerId = 1;
};

}  // namespace norvo
