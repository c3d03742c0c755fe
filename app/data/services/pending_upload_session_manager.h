#pragma once
// Sessions whose END the service never acknowledged (the app was closed,
// crashed or lost its connection first) become pending-upload cards, which
// the web app shows among its meetings, and are uploaded one at a time, each
// on its own socket and chunk upload manager, until the service acknowledged
// END and the recording shows as a regular meeting card.
//
// Everything runs on the app's event loop. Scans and the wipe never overlap:
// callers that ask for a scan while one runs share it. Waits that outlive a
// pause, a cancel or a wipe notice the change (a generation number) and stop.

#include <QCoroTask>
#include <QDateTime>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/logging.h"
#include "support/value_notifier.h"

namespace norvo {

class ClockTimer;
class ConnectivityMonitor;
class RecordingLogService;

// One card. Shared: the list, the current-upload slot and every published copy
// of the list hold the same object.
struct PendingUploadSession {
  static constexpr const char* kQueued = "queued";
  static constexpr const char* kUploading = "uploading";
  static constexpr const char* kPaused = "paused";
  static constexpr const char* kFailed = "failed";
  static constexpr const char* kCompleted = "completed";

  std::string sessionId;
  std::optional<std::string> title;
  QDateTime createdAt;
  std::string status = kQueued;
  int64_t totalChunks = 0;
  int64_t uploadedChunks = 0;
  int64_t elapsedSeconds = 0;
  int64_t channels = 1;

  std::string toString() const;
};

using PendingUploadSessionPtr = std::shared_ptr<PendingUploadSession>;
using PendingUploadSessionList = std::vector<PendingUploadSessionPtr>;

// A published copy of the list. Every publish is a new value (the cards are
// shared objects whose fields change in place), so listeners hear each one.
struct PendingSessionsValue {
  PendingUploadSessionList sessions;
  uint64_t serial = 0;
  bool operator==(const PendingSessionsValue& other) const { return serial == other.serial; }
};

// What the recording session service tells the manager about the sessions
// its own recorders still hold in this process: the one being recorded and
// those whose upload a stopped recorder still drives.
class LiveRecordingUploads {
 public:
  virtual ~LiveRecordingUploads() = default;
  // Ids of the session being recorded and of every session still uploading
  // through a recorder of this process.
  virtual std::vector<std::string> liveSessionIds() const = 0;
  // Stops the recorder-driven upload of this session, if one runs.
  virtual QCoro::Task<> stopLiveUpload(std::string sessionId) = 0;
  // Stops every recorder-driven upload (logout).
  virtual QCoro::Task<> stopAllLiveUploads() = 0;
};

// The socket and chunk sender of one pending upload. The default opens a live
// socket client of its own and a chunk upload manager over it.
class PendingUploadPipeline {
 public:
  struct Callbacks {
    std::function<void(const std::string& chunkId)> onChunkUploaded;
    std::function<QCoro::Task<>()> onSessionComplete;
    std::function<void(const std::string& error)> onUploadError;
  };
  virtual ~PendingUploadPipeline() = default;
  // Opens the socket (a failed open is only logged), then creates the chunk
  // sender, which loads every chunk still stored and starts sending.
  virtual QCoro::Task<> start() = 0;
  // END goes behind the stored chunks.
  virtual void queueEndEvent(std::optional<std::string> title) = 0;
  virtual bool isConnected() const = 0;
  virtual void sendCancelReq() = 0;
  virtual QCoro::Task<> dispose() = 0;
};

using PendingUploadPipelineFactory = std::function<std::unique_ptr<PendingUploadPipeline>(
    const PendingUploadSession& card, std::shared_ptr<RecordingLogService> log, PendingUploadPipeline::Callbacks)>;

std::unique_ptr<PendingUploadPipeline> createLivePendingUploadPipeline(const PendingUploadSession& card,
                                                                       std::shared_ptr<RecordingLogService> log,
                                                                       PendingUploadPipeline::Callbacks callbacks);

// The two conditions under which a pending session is complete.
struct SessionCompletionState {
  bool endAck = false;
  bool recentCard = false;
  std::string toString() const;
};

class PendingUploadSessionManager {
 public:
  static constexpr int64_t kInternetWaitMs = 5'000;
  static constexpr int64_t kPauseSettleMs = 100;
  static constexpr int64_t kMaxAgeDays = 2;
  // Back-off between attempts at a session taken over from a live upload
  // that gave up: doubled after each failed attempt, up to the maximum.
  static constexpr int64_t kTakeOverRetryMs = 30'000;
  static constexpr int64_t kTakeOverRetryMaxMs = 600'000;

  // The process-wide manager.
  static PendingUploadSessionManager& instance();
  // Ends the process-wide one (the composition root, at shutdown); the next
  // use makes a new one.
  static void endInstance();

  // Own instances for tests; the factory defaults to the live socket pipeline.
  explicit PendingUploadSessionManager(PendingUploadPipelineFactory factory = createLivePendingUploadPipeline);
  ~PendingUploadSessionManager();
  PendingUploadSessionManager(const PendingUploadSessionManager&) = delete;
  PendingUploadSessionManager& operator=(const PendingUploadSessionManager&) = delete;

  PendingUploadSessionList pendingSessions() const { return _sessions; }
  bool isOnline() const { return _isOnline; }
  bool isInitialized() const { return _initialized; }
  bool isPaused() const { return _paused; }
  bool isMonitoring() const { return _monitoring; }
  PendingUploadSessionPtr currentSession() const { return _currentSession; }

  ValueNotifier<PendingSessionsValue> sessionsNotifier;
  ValueNotifier<bool> onlineNotifier{true};
  std::function<void(const std::string& sessionId)> onSessionCompleted;

  // Not owned; the recording session service installs itself.
  void setLiveRecordingUploads(LiveRecordingUploads* live) { _live = live; }

  QCoro::Task<> initialize();
  QCoro::Task<> registerReleasedSession(std::string sessionId);
  void completeReleasedSession(const std::string& sessionId);
  // A recorder's own upload of the session gave up ("UPLOAD_FAILED") and
  // was stopped: the manager uploads the session itself from now on, as a
  // queued card, and tries again with back-off after each failed attempt.
  QCoro::Task<> takeOverSession(std::string sessionId);
  void onReleasedSessionProgress(const std::string& sessionId);
  QCoro::Task<> notifyRecentCardAppeared(std::string sessionId);
  QCoro::Task<> clearAllPendingData();
  // The wipe of a logout forced by an expired session: every stored session
  // not yet delivered stays (records, chunk files; one whose END was never
  // queued is marked as ended, so it is uploaded with its END) and is
  // recorded as kept for `ownerId`; everything else goes as in the full wipe.
  QCoro::Task<> clearAllPendingDataKeepingFor(std::string ownerId);
  // Before a sign-in stores its user: recordings kept for that user stay for
  // upload; anything else pending (another account's kept recordings, or
  // leftovers) is wiped, so it is never sent with the new account's token.
  QCoro::Task<> prepareForSignIn(std::string userId);

  QCoro::Task<> startSequentialUpload();
  QCoro::Task<> pause();
  QCoro::Task<> resume();
  // Only a well-formed session id (24 lowercase hex characters) that names a
  // card or a stored session is acted on.
  QCoro::Task<> cancelSession(std::string sessionId);
  void startConnectivityMonitoring();

 private:
  QCoro::Task<> _wipe(std::optional<std::string> keepFor);
  QCoro::Task<> _scan();
  QCoro::Task<> _takeUpOrphanAudio();
  QCoro::Task<> _cleanupOrphanFolders(std::set<std::string> kept);
  QCoro::Task<> _uploadSession(PendingUploadSessionPtr card, bool retry = false);
  void _waitForInternetAndRetry(PendingUploadSessionPtr card);
  void _stopInternetWait();
  QCoro::Task<> _internetWaitTick(PendingUploadSessionPtr card, uint64_t generation);
  QCoro::Task<> _handleSessionCompleted(PendingUploadSessionPtr card);
  QCoro::Task<> _completeCurrentSession(std::weak_ptr<bool> weak, PendingUploadSessionPtr card);
  QCoro::Task<> _checkAndCompleteSession(PendingUploadSessionPtr card, SessionCompletionState& state);
  // Forgets the session; chunk files `keep` names stay on disk.
  QCoro::Task<> _cleanupSessionStorage(std::string sessionId, std::function<bool(const std::string&)> keep = {});
  // Stores rows for the chunk files in a stored session's folder that have
  // none; the number of rows it has afterwards.
  QCoro::Task<int64_t> _adoptChunkFiles(std::string sessionId, int channels);
  QCoro::Task<> _handleSessionFailed(PendingUploadSessionPtr card, std::string error);
  QCoro::Task<> _disposeCurrentUpload();
  void _scheduleTakeOverRetry(const std::string& sessionId);
  void _forgetTakeOver(const std::string& sessionId);
  QCoro::Task<> _handleInternetConnected();
  void _handleInternetDisconnected();
  // Every reachability answer of the process, and the monitor's transitions:
  // the flag and the cards' paused state follow the newest.
  void _followConnection(bool online, bool monitorTransition);
  void _stopFollowingConnection();
  void _publishSessions();
  void _setOnline(bool value);
  void _logUpload(const std::string& tag, const std::string& message, LogLevel level = LogLevel::info) const;
  void _sortSessions();
  PendingUploadSessionPtr _find(const std::string& sessionId) const;
  bool _isLive(const std::string& sessionId) const;
  QCoro::Task<> _lockStore();
  void _unlockStore();

  PendingUploadPipelineFactory _factory;
  PendingUploadSessionList _sessions;
  uint64_t _publishSerial = 0;
  PendingUploadSessionPtr _currentSession;
  std::unique_ptr<PendingUploadPipeline> _pipeline;
  std::shared_ptr<RecordingLogService> _logService;
  bool _paused = false;
  bool _initialized = false;
  bool _isOnline = true;
  bool _monitoring = false;
  std::unique_ptr<ConnectivityMonitor> _connectivity;
  int _answers = -1;  // subscription to the process's reachability answers
  std::map<std::string, SessionCompletionState> _completion;
  std::set<std::string> _released;
  std::set<std::string> _recent;
  // Per session, every chunk its uploads in this process were given.
  std::map<std::string, std::set<std::string>> _sentChunks;
  LiveRecordingUploads* _live = nullptr;
  // Sessions taken over from a live upload: the next back-off delay and its timer.
  std::map<std::string, int64_t> _takeOverDelayMs;
  std::map<std::string, std::unique_ptr<ClockTimer>> _takeOverTimers;

  // Bumped by pause, cancel of the current session and the wipe: a wait that
  // sees another number on waking gives up.
  uint64_t _generation = 0;
  std::unique_ptr<ClockTimer> _waitTimer;
  bool _waitTickRunning = false;

  // One scan at a time; callers during a scan share its end.
  bool _scanRunning = false;
  std::vector<std::function<void()>> _scanWaiters;
  // Scans and the wipe take this in turn.
  bool _storeLocked = false;
  std::deque<std::function<void()>> _storeWaiters;

  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace norvo
