#pragma once
// Delivers the raw chunk files of one recording session over the session's
// live socket and keeps the upload-queue box in step with what the service
// acknowledged: a send queue, a window of at most 40 unacknowledged chunks, a
// sweep that resends chunks whose acknowledgement is late, reconnection after
// network or socket loss, END repeated until acknowledged, and the wipe of
// every local trace of the session afterwards.
//
// Everything runs on the app's event loop. Timers, waits and time stamps go
// through appClock() so tests run on virtual time. Coroutines that outlive the
// manager hold a guard and stop at their next resumption.

#include <QCoroTask>
#include <QPointer>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "data/models/chunk_metadata.h"
#include "support/logging.h"
#include "support/repeated_lines.h"

namespace norvo {

struct AckedPartialChunk;

class ClockTimer;
class ConnectivityMonitor;
class RecordingLogService;
class VoiceNoteWebsocketController;

// What the upload manager needs of a session's live socket client.
class ChunkUploadSocket {
 public:
  using ResultFn = std::function<void(bool)>;
  virtual ~ChunkUploadSocket() = default;
  virtual bool isWebsocketConnected() const = 0;
  // A connect (the owner's first one, or a reconnect the client started on
  // its own) is under way and has not answered yet.
  virtual bool isConnecting() const { return false; }
  // Hands one chunk's audio to the socket; may throw when that fails.
  virtual void sendAudioData(const std::string& chunkId, const std::string& base64) = 0;
  // Closes and reopens the socket; `onResult` learns whether it came back.
  virtual QCoro::Task<> forceReconnect(ResultFn onResult) = 0;
  // True when the END message was written.
  virtual QCoro::Task<bool> sendEndReq(std::optional<std::string> title) = 0;
};

// The real live socket client behind ChunkUploadSocket. The owner keeps the
// client; once it is gone the socket reads as disconnected and sends nothing.
class VoiceNoteWebsocketUploadSocket final : public ChunkUploadSocket {
 public:
  explicit VoiceNoteWebsocketUploadSocket(VoiceNoteWebsocketController* controller);
  bool isWebsocketConnected() const override;
  bool isConnecting() const override;
  void sendAudioData(const std::string& chunkId, const std::string& base64) override;
  QCoro::Task<> forceReconnect(ResultFn onResult) override;
  QCoro::Task<bool> sendEndReq(std::optional<std::string> title) override;

 private:
  QPointer<VoiceNoteWebsocketController> _controller;
};

class ChunkUploadManager {
 public:
  static constexpr size_t kSendWindow = 40;
  static constexpr int kMaxImmediateRetries = 5;
  static constexpr int64_t kQueueCheckIntervalMs = 10'000;
  static constexpr int64_t kSweepIntervalMs = 10'000;
  static constexpr int64_t kAckTimeoutMs = 45'000;
  static constexpr int64_t kReconnectLoopIntervalMs = 5'000;
  static constexpr int64_t kReconnectResultTimeoutMs = 10'000;
  static constexpr int64_t kEndRetryDelayMs = 5'000;
  static constexpr int kMaxEndRetries = 30;
  // Forced reconnections that may fail in a row while the machine is online
  // once END is queued (the recording stopped, or a stored session is sent)
  // before the session is given up: a service that never takes the session
  // back must not keep the client reconnecting for ever. While the person
  // still records, failures never end the live upload: the loop goes on
  // until the service takes a socket again.
  static constexpr int kMaxFailedReconnects = 30;
  static constexpr const char* kUploadFailed = "UPLOAD_FAILED";
  static constexpr const char* kDefaultEndTitle = "Voice Note";
  // The largest chunk file the host writes: 0.5 s of 16-bit samples at
  // 24000 Hz, per channel.
  static constexpr int64_t kChunkBytesPerChannel = 24'000;

  using ChunkIdFn = std::function<void(const std::string&)>;
  using TextFn = std::function<void(const std::string&)>;
  using CompleteFn = std::function<QCoro::Task<>()>;

  // `folderChannels` > 0: the session was recorded by an earlier run; at
  // load its folder is read as well as its rows (the files are the truth,
  // the rows an index of them), its files holding that many channels.
  ChunkUploadManager(std::shared_ptr<RecordingLogService> logService, ChunkIdFn onChunkUploaded,
                     CompleteFn onSessionComplete, TextFn onUploadError, std::string sessionId,
                     std::shared_ptr<ChunkUploadSocket> websocket, std::function<void()> onAllChunksUploaded = {},
                     std::function<void()> onReplayDrained = {}, int folderChannels = 0);
  ~ChunkUploadManager();
  ChunkUploadManager(const ChunkUploadManager&) = delete;
  ChunkUploadManager& operator=(const ChunkUploadManager&) = delete;

  const std::string sessionId;

  QCoro::Task<> enqueueChunk(std::shared_ptr<ChunkMetadata> chunk);
  void replayChunk(std::shared_ptr<ChunkMetadata> chunk);
  QCoro::Task<> handleChunkAck(std::string chunkId);

  void onWebSocketConnected();
  void onWebSocketDisconnected();
  // `byStop`: the person just stopped the recording; its first attempt may
  // reconnect at once even while the loop waits for its next tick.
  void queueEndEvent(std::optional<std::string> title, bool byStop = false);
  QCoro::Task<> handleEndEventAck();
  void dispose();

  // Finishes session wipes that a crash left half-done: sessions whose END
  // acknowledgement is recorded. Chunk rows whose session record is gone are
  // no wipe's (a wipe removes the record last): the record was lost, so only
  // the rows go, and the session's chunk files stay for the pending uploads,
  // which take them up under the account that recorded them.
  // Call once at start-up, after the upload-queue and session boxes opened.
  static QCoro::Task<> repairInterruptedWipes();

  // Read-only views for the owner and tests.
  size_t queueSize() const { return _queue.size(); }
  size_t inFlightCount() const { return _inFlight.size(); }
  std::vector<std::string> queuedChunkIds() const;
  std::vector<std::string> inFlightChunkIds() const;
  bool isDisposed() const { return _isDisposed; }
  bool isEndEventQueued() const { return _endEventQueued; }
  bool isEndEventAckReceived() const { return _endEventAckReceived; }
  int retryAttempts() const { return _retryAttempts; }
  bool pendingChunksLoaded() const { return _loaded; }

 private:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct _InFlightChunk {
    std::shared_ptr<ChunkMetadata> chunk;
    int64_t sentAt;  // monotonic ms
  };
  enum class SendResult { sent, lost, failed };

  // `level` decides only whether the console shows the line; the session's
  // log file keeps every one.
  void _log(const std::string& tag, const std::string& text, LogLevel level = LogLevel::info) const;
  void _logData(const std::string& tag, const std::string& text, const Fields& data,
                LogLevel level = LogLevel::info) const;
  // A line of a state that lasts (the connection down, END awaiting its
  // acknowledgement), known by its tag and text: said once, then at most
  // every 30 s with how often it came; `_settleRepeats` says the counts left
  // when the state changes. Console and log file alike get only these.
  void _logRepeated(const std::string& tag, const std::string& text, LogLevel level = LogLevel::info);
  void _logDataRepeated(const std::string& tag, const std::string& text, const Fields& data,
                        LogLevel level = LogLevel::info, const std::string& keyExtra = {});
  void _settleRepeats();
  // Every answer to "is the service reachable" goes through here.
  void _noteOnlineAnswer(bool online);
  void _fireProgress() const;
  QCoro::Task<> _flushLog();

  void _initialize();
  QCoro::Task<> _loadPendingChunks();
  // The session folder's chunk files that no stored row names (of any
  // status): audio the host wrote before a kill took the app down ahead of
  // the row.
  // Files left out of the load for their stamp: the wipe after END keeps
  // them, as the service never had them.
  std::set<std::string> _skippedForStamp;
  std::vector<std::shared_ptr<ChunkMetadata>> _unindexedChunkFiles(
      const std::vector<std::shared_ptr<ChunkMetadata>>& rows);
  // Stores the row of a chunk file taken up from the folder and counts it.
  QCoro::Task<> _indexTakenUpChunk(std::shared_ptr<ChunkMetadata> chunk);
  // A stored chunk whose start acknowledged frames hold: only the rest is
  // sent, under an id that sorts after those frames.
  void _sendRestOnly(const std::shared_ptr<ChunkMetadata>& chunk, const AckedPartialChunk& partial,
                     const std::vector<std::shared_ptr<ChunkMetadata>>& rows);
  void _startPass();
  QCoro::Task<> _processQueue();
  void _discardLostChunk(const std::shared_ptr<ChunkMetadata>& chunk, const std::string& reason);
  QCoro::Task<SendResult> _uploadChunkWithRetry(std::shared_ptr<ChunkMetadata> chunk);
  QCoro::Task<SendResult> _uploadChunk(std::shared_ptr<ChunkMetadata> chunk);
  QCoro::Task<> _finishIfDrained();
  void _startPeriodicQueueCheck();
  void _stopPeriodicQueueCheck();
  QCoro::Task<> _periodicCheck();
  void _sweepUnackedChunks();
  void _requeue(std::vector<std::shared_ptr<ChunkMetadata>> chunks);
  bool _isKnown(const std::string& chunkId) const;
  void _removeFromQueue(const std::shared_ptr<ChunkMetadata>& chunk);

  // Gets the socket back: a connected socket is kept (unless a send just
  // failed on it), a connect already under way is waited for, and only then
  // is a reconnection forced. While the reconnection loop runs only its own
  // attempts (`byLoop`) force one: a pass at every chunk file, an END
  // attempt or a failed send would otherwise open sockets at their own pace
  // while the service refuses them. The one exception is the stop's first
  // attempt (`_stopMayForce`): its END does not wait for the loop's next
  // tick. A forced reconnection that fails leaves the loop running.
  QCoro::Task<bool> _reconnectWebSocket(bool evenIfConnected = false, bool byLoop = false);
  // A socket that is down always has an attempt ahead of it while the
  // session still needs one: the loop runs unless it already does.
  void _keepRetrying();
  QCoro::Task<bool> _waitForConnectInFlight();
  void _settleConnectWaiters(bool ok);
  // `tryNow`: the first attempt is made at once (a dropped socket while the
  // service may well be up), the loop's period only paces the later ones.
  void _startReconnectionLoop(bool tryNow = false);
  void _stopReconnectionLoop();
  QCoro::Task<> _reconnectTick();
  void _handleConnected();
  void _handleDisconnected();
  void _giveUp(const std::string& reason);
  QCoro::Task<> _sendEndEvent();
  void _scheduleEndEventRetry();
  QCoro::Task<> _endRetryTick();
  QCoro::Task<> _clearSessionStorage();

  // Read the session folder as well as the rows at load (a session of an
  // earlier run), with files of this many channels; 0: the rows only.
  const int _folderChannels;
  RepeatedLines _repeats;
  bool _answeredOffline = false;  // the last reachability answer was no
  bool _socketUp = false;  // told connected since the last disconnection
  std::shared_ptr<ChunkUploadSocket> _websocket;
  std::shared_ptr<RecordingLogService> _logService;
  std::unique_ptr<ConnectivityMonitor> _connectivity;
  std::deque<std::shared_ptr<ChunkMetadata>> _queue;
  // Insertion-ordered: ids in the order they were sent.
  std::vector<std::pair<std::string, _InFlightChunk>> _inFlight;
  bool _isProcessing = false;
  bool _passRequested = false;  // asked for while a pass ran
  bool _loaded = false;
  bool _endEventQueued = false;
  std::optional<std::string> _endTitle;
  bool _isDisposed = false;
  std::unique_ptr<ClockTimer> _reconnectTimer;
  int _reconnectAttempts = 0;
  // When the last at-once reconnection was tried (monotonic ms): a service
  // that accepts the socket and drops it again is tried at the loop's pace.
  std::optional<int64_t> _lastImmediateReconnectMs;
  // Failed forced reconnections while online since END was queued.
  int _failedReconnects = 0;
  // A stop just queued END: its first attempt (a pass's or the END's own)
  // may force one reconnection at once, even while the loop waits.
  bool _stopMayForce = false;
  // The END retry armed last found no socket to write on: once a socket is
  // back, END goes at once instead of at that timer.
  bool _endAwaitsSocket = false;
  // A forced reconnection of ours is running; callers join it.
  bool _forcing = false;
  struct _ConnectWait;
  std::vector<std::shared_ptr<_ConnectWait>> _connectWaiters;
  bool _gaveUp = false;
  std::unique_ptr<ClockTimer> _queueCheckTimer;
  std::unique_ptr<ClockTimer> _sweepTimer;
  bool _allUploadedNotified = false;
  bool _replayPending = false;
  bool _endEventAckReceived = false;
  bool _endSending = false;
  std::unique_ptr<ClockTimer> _endRetryTimer;
  int _retryAttempts = 0;
  // END messages written since the last acknowledgement of any kind; the
  // give-up limit counts these.
  int _endWritesUnanswered = 0;
  // An END was handed to the socket at least once.
  bool _endWritten = false;
  std::optional<int64_t> _lastAckAtMs;  // monotonic
  // An acknowledgement came since the last END was written (or since the
  // last retry that found one): the service is working through its backlog
  // and will reach the END; writing it again would only queue another.
  bool _ackedSinceEnd = false;
  // An END retry is deciding whether to write (it asks whether the machine
  // is online): the drained check must not write one beside it.
  bool _endRetryChecking = false;

  ChunkIdFn onChunkUploaded;
  CompleteFn onSessionComplete;
  TextFn onUploadError;
  std::function<void()> onAllChunksUploaded;
  std::function<void()> onReplayDrained;

  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace norvo
