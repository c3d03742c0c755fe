#include "data/services/pending_upload_session_manager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "core/analytics/app_analytics.h"
#include "core/recording/audio_file_controller.h"
#include "core/recording/recording_time.h"
#include "core/recording/session_folder_owner.h"
#include "core/recording/session_forgetter.h"
#include "data/datasource/local/box_store.h"
#include "data/datasource/remote/voice_note_websocket_controller.h"
#include "data/services/native_audio_recording_service.h"
#include "data/models/chunk_metadata.h"
#include "data/models/session_metadata.h"
#include "data/services/chunk_upload_manager.h"
#include "data/services/connectivity_monitor.h"
#include "data/services/kept_sessions.h"
#include "data/services/recording_log_service.h"
#include "support/clock.h"
#include "support/logging.h"
#include "support/repeated_lines.h"
#include "support/tasks.h"
#include "toolkit/callback_awaitable.h"
#include "toolkit/session_paths.h"
#include "support/module_owned.h"

namespace norvo {
namespace {

constexpr int64_t kDayMs = 86'400'000;

std::string errorText(const std::exception& e) { return e.what(); }

std::string cut100(const std::string& text) { return text.size() <= 100 ? text : text.substr(0, 100) + "..."; }

void track(AnalyticsParameters params) {
  params["platform"] = std::string("unknown");
  startDetached(AppAnalytics::logEvent(std::move(params)), "analytics");
}

// Receives the events of a pending upload's own socket and hands them to its
// chunk upload manager once that exists.
class PendingUploadWebSocketCallback final : public ILiveAudioWssCallback {
 public:
  ChunkUploadManager* manager = nullptr;
  // The upload's log: the attempts' lines go to the session's log file too.
  std::shared_ptr<RecordingLogService> log;
  // Each attempt while the service is away says these: once, then counted.
  void onSessionConnecting() override { attempt("WebSocket connecting...", {}, LogLevel::debug); }
  void onSessionConnected() override {
    attempts_.settle();
    connected_ = true;
    logLine(lcRecording(), LogLevel::debug, "WebSocket connected");
    if (manager) manager->onWebSocketConnected();
  }
  void onSessionDisconnected() override {
    // A socket the service refused (said "error" and closed) was never
    // connected: one more failed attempt.
    if (std::exchange(connected_, false)) logLine(lcRecording(), LogLevel::debug, "WebSocket disconnected");
    else attempt("WebSocket disconnected");
    if (manager) manager->onWebSocketDisconnected();
  }
  // Counted by its kind: the text may differ at every attempt.
  void onSessionError(const std::string& message, const std::string& kind) override {
    attempt("WebSocket error: " + message, "error: " + kind);
  }
  void onSessionDataResponse(const std::string& type, const std::string& data) override {
    logLine(lcRecording(), LogLevel::debug, "Session data response: type=" + type + ", data=" + data);
    if (type == "chunk_received") {
      logLine(lcRecording(), LogLevel::debug, "Chunk ACK received: " + data);
      if (manager) startDetached(manager->handleChunkAck(data), "chunk acknowledgement");
    }
  }
  void onSessionCancelled() override { logLine("Session cancelled"); }
  void onSessionEnded() override {
    logLine(lcRecording(), LogLevel::debug, "Session ended - END event ACK received");
    if (manager) startDetached(manager->handleEndEventAck(), "END acknowledgement");
  }
  // The upload goes: counts not yet said are said now.
  void settle() { attempts_.settle(); }

 private:
  // Known by `key`, or by its text when none is given.
  void attempt(const std::string& line, const std::string& key = {}, LogLevel level = LogLevel::info) {
    attempts_.note(key.empty() ? line : key, [line, level, log = log](const std::string& repeats) {
      if (log && log->isOpen()) log->log("WS", line + repeats, level);
      else logLine(lcRecording(), level, line + repeats);
    });
  }
  RepeatedLines attempts_;
  bool connected_ = false;
};

// The live socket client and chunk upload manager of one pending upload.
// Disposal stops both at once and deletes them on a later turn of the event
// loop, because it is often requested from inside their own callbacks.
class LivePendingUploadPipeline final : public PendingUploadPipeline {
 public:
  LivePendingUploadPipeline(const PendingUploadSession& card, std::shared_ptr<RecordingLogService> log,
                            Callbacks callbacks)
      : parts_(std::make_shared<Parts>()), card_(card), log_(std::move(log)), callbacks_(std::move(callbacks)) {
    parts_->callback.log = log_;
    parts_->client = std::make_unique<VoiceNoteWebsocketController>(&parts_->callback);
    parts_->client->sessionId = card.sessionId;
    parts_->client->channels = static_cast<int>(card.channels);
    parts_->client->sessionCreated = false;
  }
  ~LivePendingUploadPipeline() override { release(); }

  QCoro::Task<> start() override {
    auto parts = parts_;
    auto connect = parts->client->connectWebsocket();
    co_await std::move(connect);
    if (parts->released) co_return;
    if (log_) log_->log("PENDING", "Creating ChunkUploadManager", LogLevel::debug);
    parts->manager = std::make_unique<ChunkUploadManager>(
        log_, callbacks_.onChunkUploaded, callbacks_.onSessionComplete, callbacks_.onUploadError, card_.sessionId,
        std::make_shared<VoiceNoteWebsocketUploadSocket>(parts->client.get()), std::function<void()>{}, std::function<void()>{},
        static_cast<int>(card_.channels));
    parts->callback.manager = parts->manager.get();
    if (log_) log_->log("PENDING", "Upload manager created", LogLevel::debug);
  }
  void queueEndEvent(std::optional<std::string> title) override {
    if (parts_->manager) parts_->manager->queueEndEvent(std::move(title));
  }
  bool isConnected() const override { return parts_->client && parts_->client->isWebsocketConnected(); }
  void sendCancelReq() override {
    if (parts_->client) parts_->client->sendCancelReq();
  }
  QCoro::Task<> dispose() override {
    release();
    co_return;
  }

 private:
  struct Parts {
    PendingUploadWebSocketCallback callback;
    std::unique_ptr<VoiceNoteWebsocketController> client;
    std::unique_ptr<ChunkUploadManager> manager;
    bool released = false;
  };
  void release() {
    if (parts_->released) return;
    parts_->released = true;
    parts_->callback.settle();
    parts_->callback.manager = nullptr;
    if (parts_->manager) parts_->manager->dispose();
    auto parts = parts_;
    // The socket closes in the background; the parts stay alive until it did.
    startDetached(
        [](std::shared_ptr<Parts> p) -> QCoro::Task<> {
          if (p->client) {
            auto closing = p->client->dispose();
            co_await std::move(closing);
          }
          QTimer::singleShot(0, [p]() mutable { p.reset(); });
        }(parts),
        "closing a pending upload's socket");
  }
  std::shared_ptr<Parts> parts_;
  PendingUploadSession card_;
  std::shared_ptr<RecordingLogService> log_;
  Callbacks callbacks_;
};

}  // namespace

std::unique_ptr<PendingUploadPipeline> createLivePendingUploadPipeline(const PendingUploadSession& card,
                                                                       std::shared_ptr<RecordingLogService> log,
                                                                       PendingUploadPipeline::Callbacks callbacks) {
  return std::make_unique<LivePendingUploadPipeline>(card, std::move(log), std::move(callbacks));
}

std::string PendingUploadSession::toString() const {
  return "PendingUploadSession(sessionId: " + sessionId + ", title: " + title.value_or("null") +
         ", status: " + status + ", chunks: " + std::to_string(uploadedChunks) + "/" + std::to_string(totalChunks) +
         ")";
}

std::string SessionCompletionState::toString() const {
  return std::string("CompletionState(endAck: ") + (endAck ? "true" : "false") +
         ", recentCard: " + (recentCard ? "true" : "false") + ")";
}

// ---- Life ----------------------------------------------------------------------

namespace {
ModuleOwned<PendingUploadSessionManager>& managerSlot() {
  static auto* slot = new ModuleOwned<PendingUploadSessionManager>();
  return *slot;
}
}  // namespace

PendingUploadSessionManager& PendingUploadSessionManager::instance() {
  return managerSlot().get([] { return std::make_shared<PendingUploadSessionManager>(); });
}

void PendingUploadSessionManager::endInstance() { managerSlot().end(); }

PendingUploadSessionManager::PendingUploadSessionManager(PendingUploadPipelineFactory factory)
    : _factory(std::move(factory)),
      _connectivity(std::make_unique<ConnectivityMonitor>(ConnectivityMonitor::sharedNetworkState())) {}

PendingUploadSessionManager::~PendingUploadSessionManager() {
  *_alive = false;
  _stopInternetWait();
  _stopFollowingConnection();
  if (_connectivity) _connectivity->stopMonitoring();
  _pipeline.reset();
}

void PendingUploadSessionManager::_publishSessions() {
  sessionsNotifier.setValue(PendingSessionsValue{_sessions, ++_publishSerial});
}

void PendingUploadSessionManager::_setOnline(bool value) {
  _isOnline = value;
  onlineNotifier.setValue(value);
}

void PendingUploadSessionManager::_logUpload(const std::string& tag, const std::string& message,
                                             LogLevel level) const {
  if (_logService) _logService->log(tag, message, level);
}

void PendingUploadSessionManager::_sortSessions() {
  std::stable_sort(_sessions.begin(), _sessions.end(),
                   [](const auto& a, const auto& b) { return a->createdAt < b->createdAt; });
}

PendingUploadSessionPtr PendingUploadSessionManager::_find(const std::string& sessionId) const {
  for (const auto& card : _sessions)
    if (card->sessionId == sessionId) return card;
  return nullptr;
}

bool PendingUploadSessionManager::_isLive(const std::string& sessionId) const {
  if (!_live) return false;
  const auto ids = _live->liveSessionIds();
  return std::find(ids.begin(), ids.end(), sessionId) != ids.end();
}

QCoro::Task<> PendingUploadSessionManager::_lockStore() {
  if (!_storeLocked) {
    _storeLocked = true;
    co_return;
  }
  CallbackAwaitable<bool> turn([this](std::function<void(bool)> done) {
    _storeWaiters.push_back([done = std::move(done)] { done(true); });
  });
  co_await turn;
}

void PendingUploadSessionManager::_unlockStore() {
  if (_storeWaiters.empty()) {
    _storeLocked = false;
    return;
  }
  // The lock passes straight to the next waiter.
  auto next = std::move(_storeWaiters.front());
  _storeWaiters.pop_front();
  next();
}

// ---- Folders -------------------------------------------------------------------

namespace {

// The largest chunk file the host writes: 0.5 s of 16-bit samples at
// 24000 Hz, per channel.
constexpr qint64 kChunkBytesPerChannel = NativeAudioRecordingService::kSampleRate / 2 * 2;

bool isPlausibleChunkStamp(int64_t stampMs, int64_t nowMs) { return recording_time::isPlausible(stampMs, nowMs); }

// A chunk file left out for its stamp (see recording_time): it is never sent,
// so nothing that forgets its session deletes it before the logout's wipe.
bool skippedForItsStamp(const std::string& chunkId, int64_t nowMs) {
  const auto stamp = chunkIdStamp(chunkId);
  return !stamp || !isPlausibleChunkStamp(*stamp, nowMs);
}

// The chunk files of a session to keep when it is forgotten: those left out
// for their stamp, that is with no chunk record (`sent`) to send them by.
std::function<bool(const std::string&)> keepSkippedChunks(std::set<std::string> sent) {
  return [sent = std::move(sent), nowMs = appClock().nowMs()](const std::string& chunkId) {
    return !sent.count(chunkId) && skippedForItsStamp(chunkId, nowMs);
  };
}

std::set<std::string> storedChunkIds(const std::string& sessionId) {
  std::set<std::string> ids;
  for (const auto& chunk : UploadQueueStorage::getChunksForSession(sessionId)) ids.insert(chunk->chunkId);
  return ids;
}

// The recorder's chunk files in a session folder (by name), with their
// stamps: regular files of ours with one link, never through a link, of a
// size a chunk of `channels` can have, stamped at a time the recorder could
// have written them. Anything else is not a chunk; `notChunks` says why,
// each reason counted however many files share it.
std::vector<std::shared_ptr<ChunkMetadata>> chunkFilesIn(const QFileInfo& folder, const std::string& sid, int channels,
                                                         RepeatedLines& notChunks) {
  std::vector<std::shared_ptr<ChunkMetadata>> chunks;
  const qint64 maxBytes = kChunkBytesPerChannel * channels;
  const int64_t now = appClock().nowMs();
  const auto files = QDir(folder.absoluteFilePath()).entryInfoList({"*.raw"}, QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
  auto notChunk = [&notChunks](const std::string& kind, const std::string& why, const std::string& name) {
    const std::string line = "Not a chunk file (" + why + "): " + name;
    notChunks.note(kind, [line](const std::string& repeats) { logLine(line + repeats); });
  };
  for (const QFileInfo& file : files) {
    const std::string chunkId = file.completeBaseName().toStdString();
    const auto path = session_paths::chunkFilePath(sid, chunkId);
    if (!path || chunkId.rfind(sid + "_", 0) != 0) continue;
    // Named as a chunk; its stamp may still be no time at all (past 64
    // bits, or years ahead): it would date the recording out of the age
    // limit's reach.
    const auto stamp = chunkIdStamp(chunkId);
    if (!stamp || !isPlausibleChunkStamp(*stamp, now)) {
      notChunk("stamp", "stamp is not a plausible time", chunkId + ".raw");
      continue;
    }
    struct stat st {};
    if (::lstat(QFile::encodeName(*path).constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || st.st_nlink != 1)
      continue;
    if (st.st_size <= 0 || st.st_size > maxBytes || st.st_size % (2 * channels) != 0) {
      notChunk("size", std::to_string(st.st_size) + " bytes", chunkId + ".raw");
      continue;
    }
    chunks.push_back(std::make_shared<ChunkMetadata>(chunkId, sid, path->toStdString(), st.st_size,
                                                     QDateTime::fromMSecsSinceEpoch(*stamp)));
  }
  return chunks;
}

// Whether the folder holds audio by the recorder's names: a non-empty plain
// file named as one of the session's chunks (of whatever size or owner).
// With `implausiblyStamped`, only such files whose stamp is no time the
// recorder could have written now (see isPlausibleChunkStamp).
bool holdsAudio(const QFileInfo& folder, const std::string& sid, bool implausiblyStamped = false) {
  const auto names = QDir(folder.absoluteFilePath()).entryList({"*.raw"}, QDir::AllEntries | QDir::Hidden | QDir::System);
  const int64_t now = appClock().nowMs();
  return std::any_of(names.begin(), names.end(), [&](const QString& name) {
    const std::string chunkId = name.chopped(4).toStdString();
    const auto path = session_paths::chunkFilePath(sid, chunkId);
    struct stat st {};
    if (!path || ::lstat(QFile::encodeName(*path).constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
      return false;
    if (!implausiblyStamped) return true;
    const auto stamp = chunkIdStamp(chunkId);
    return !stamp || !isPlausibleChunkStamp(*stamp, now);
  });
}

}  // namespace

// A session folder that holds chunk files but has no record lost it (the
// record could not be stored, or was removed while its files stayed). When
// the folder's mark names the signed-in account, its audio is that user's
// only copy: it becomes a stored session whose END is due, so it is
// uploaded like any pending one, instead of being swept. A folder of
// another account, or of none known (no mark), is never uploaded under the
// signed-in one, and neither is a folder that a wipe or a session's
// deletion could not empty.
QCoro::Task<> PendingUploadSessionManager::_takeUpOrphanAudio() {
  RepeatedLines notChunks;
  try {
    const QString root = session_paths::audioRawRoot();
    if (!QFileInfo(root).isDir()) co_return;
    std::set<std::string> known;
    for (const auto& s : SessionMetadataStorage::getAllSessions()) known.insert(s->sessionId);
    if (_live)
      for (const auto& id : _live->liveSessionIds()) known.insert(id);
    const auto undeleted = session_folder_owner::undeletedFolders();
    const auto folders = QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QFileInfo& folder : folders) {
      const std::string sid = folder.fileName().toStdString();
      if (known.count(sid) || folder.isSymLink() || !session_paths::isValidSessionId(sid)) continue;
      if (!holdsAudio(folder, sid)) continue;
      if (undeleted.count(sid)) {
        logLine("Not taking up session folder " + sid + ": it was to be deleted and could not be emptied");
        continue;
      }
      std::string why;
      const auto mark = session_folder_owner::readMark(sid, &why);
      if (!mark) {
        logLine("Not taking up session folder " + sid + ": its account is not known (" + why + ")");
        continue;
      }
      if (!session_folder_owner::isSignedInAccounts(*mark)) {
        logLine("Not taking up session folder " + sid + ": it was recorded under another account");
        continue;
      }
      auto chunks = chunkFilesIn(folder, sid, mark->channels, notChunks);
      if (chunks.empty()) continue;
      std::sort(chunks.begin(), chunks.end(),
                [](const auto& a, const auto& b) { return chunkIdStamp(a->chunkId) < chunkIdStamp(b->chunkId); });
      for (const auto& chunk : chunks) {
        auto add = UploadQueueStorage::addChunk(chunk);
        co_await add;
      }
      const auto count = static_cast<int64_t>(chunks.size());
      // The folder's age comes from its newest chunk: one stray file with an
      // old stamp must not date the whole recording back (and expire it).
      // Neither end is ahead of now: a stamp within the clock's slack must
      // not keep the recording out of the age limit either.
      const QDateTime now = appClock().nowLocal();
      const QDateTime newest = std::min(chunks.back()->createdAt, now);
      const QDateTime start = std::min(std::max(chunks.front()->createdAt, newest.addMSecs(-count * 500)), newest);
      auto record = std::make_shared<SessionMetadata>(sid, "Voice note", start, count, true, false, mark->channels,
                                                      count, newest, count * 500 / 1000);
      auto save = SessionMetadataStorage::saveSession(record);
      co_await save;
      logLine("Took up orphan folder " + sid + " with " + std::to_string(count) +
              " chunk files as a pending upload (it had no session record)");
    }
  } catch (const std::exception& e) {
    logLine("Error taking up orphan audio: " + errorText(e));
  }
  notChunks.settle();
}

QCoro::Task<int64_t> PendingUploadSessionManager::_adoptChunkFiles(std::string sessionId, int channels) {
  RepeatedLines notChunks;
  const auto folder = session_paths::sessionChunkDir(sessionId);
  const QFileInfo info(folder.value_or(QString()));
  if (!folder || info.isSymLink() || !info.isDir()) co_return 0;
  auto chunks = chunkFilesIn(info, sessionId, channels == 2 ? 2 : 1, notChunks);
  notChunks.settle();
  for (const auto& chunk : chunks) {
    auto add = UploadQueueStorage::addChunk(chunk);
    co_await add;
  }
  if (!chunks.empty())
    logLine("Session " + sessionId + " had " + std::to_string(chunks.size()) +
            " chunk files and no chunk records - they are uploaded with it");
  co_return static_cast<int64_t>(UploadQueueStorage::getChunksForSession(sessionId).size());
}

QCoro::Task<> PendingUploadSessionManager::_cleanupOrphanFolders(std::set<std::string> kept) {
  logLine(lcRecording(), LogLevel::debug, "Checking for orphan folders...");
  int deleted = 0;
  int keptFolders = 0;
  try {
    // Any stored session, and whatever the recorders of this process hold,
    // still needs its folder: a live recording's chunks are its only copy.
    for (const auto& s : SessionMetadataStorage::getAllSessions()) kept.insert(s->sessionId);
    if (_live)
      for (const auto& id : _live->liveSessionIds()) kept.insert(id);
    const QString root = session_paths::audioRawRoot();
    auto undeleted = session_folder_owner::undeletedFolders();
    if (QFileInfo(root).isDir()) {
      const auto entries = QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
      for (const QFileInfo& entry : entries) {
        const std::string name = entry.fileName().toStdString();
        if (kept.count(name)) continue;
        if (entry.isSymLink() || !session_paths::isValidSessionId(name)) {
          logLine("Leaving unknown entry in audio_raw alone: " + name);
          continue;
        }
        // Audio of another account, or of none known, is neither uploaded
        // nor deleted under this one: the next wipe deletes it. Neither is
        // audio of this one the take-up left (stamped at no time it could
        // have recorded, files it could not read as chunks, a take-up that
        // failed): the service never had it. What was already meant to be
        // deleted goes now when it can.
        if (!undeleted.count(name) && holdsAudio(entry, name)) {
          const auto mark = session_folder_owner::readMark(name);
          if (!mark || !session_folder_owner::isSignedInAccounts(*mark))
            logLine("Leaving session folder " + name + " to the next wipe: its audio is not this account's");
          else if (holdsAudio(entry, name, true))
            logLine("Leaving session folder " + name + " to the next wipe: its chunk files carry no plausible time");
          else
            logLine("Leaving session folder " + name + " to the next wipe: it holds audio that was not taken up");
          continue;
        }
        logLine("Found orphan folder in Documents: " + name);
        const auto removal = audio_file_controller::deleteSessionFolder(name);
        using Outcome = audio_file_controller::SessionFolderRemoval::Outcome;
        if (removal.outcome == Outcome::deleted) {
          logLine("Deleted orphan folder: " + entry.absoluteFilePath().toStdString());
          ++deleted;
        } else if (removal.outcome == Outcome::kept) {
          logLine("Kept orphan folder: " + entry.absoluteFilePath().toStdString() + " (" + removal.keptText() +
                  " stay; its " + std::to_string(removal.removed) + " chunk files were deleted)");
          ++keptFolders;
        }
      }
    }
    // Undeleted folders that are gone since need no remembering.
    if (std::erase_if(undeleted, [](const std::string& id) {
          const QFileInfo folder(*session_paths::sessionChunkDir(id));
          return !folder.exists() && !folder.isSymLink();
        }) > 0)
      session_folder_owner::setUndeletedFolders(undeleted);
    if (deleted > 0) logLine("Cleaned up " + std::to_string(deleted) + " orphan folders");
    else logLine(lcRecording(), LogLevel::debug, "No orphan folders found");
    if (keptFolders > 0)
      logLine("Kept " + std::to_string(keptFolders) + " orphan folders that hold entries the recorder did not write");
  } catch (const std::exception& e) {
    logLine("Error cleaning up orphan folders: " + errorText(e));
  }
  co_return;
}

// ---- Scan ----------------------------------------------------------------------

QCoro::Task<> PendingUploadSessionManager::initialize() {
  auto alive = _alive;
  if (_initialized) {
    logLine("PendingUploadSessionManager already initialized - skipping");
    co_return;
  }
  if (_scanRunning) {
    // Share the running scan instead of listing every card twice.
    CallbackAwaitable<bool> shared([this](std::function<void(bool)> done) {
      _scanWaiters.push_back([done = std::move(done)] { done(true); });
    });
    co_await shared;
    co_return;
  }
  _scanRunning = true;
  auto lock = _lockStore();
  co_await lock;
  if (!*alive) co_return;
  auto scan = _scan();
  co_await scan;
  if (!*alive) co_return;
  _unlockStore();
  _scanRunning = false;
  auto waiters = std::move(_scanWaiters);
  _scanWaiters.clear();
  for (auto& w : waiters) w();
}

QCoro::Task<> PendingUploadSessionManager::_scan() {
  auto alive = _alive;
  if (_initialized) co_return;  // a wipe or another scan ran while we queued
  auto check = ConnectivityMonitor::checkOnline();
  const bool online = co_await check;
  if (!*alive) co_return;
  if (!online) {
    logLine("No internet connection - skipping pending upload initialization");
    logLine("   Pending uploads will be initialized when internet becomes available");
    co_return;
  }
  try {
    std::erase_if(_sessions, [this](const auto& card) { return !_released.count(card->sessionId); });
    {
      auto takeUp = _takeUpOrphanAudio();
      co_await takeUp;
      if (!*alive) co_return;
    }
    const auto pending = SessionMetadataStorage::getPendingSessions();
    const auto chunks = UploadQueueStorage::getAllChunks();
    std::set<std::string> kept;
    const auto keptForUser = KeptSessions::read();
    for (const auto& record : pending) {
      const std::string id = record->sessionId;
      kept.insert(id);
      int64_t since = record->createdAt.toMSecsSinceEpoch();
      if (keptForUser) since = keptForUser->ageCountsFromMs(id, since);
      const int64_t nowMs = appClock().nowMs();
      const int64_t days = (nowMs - since) / kDayMs;
      // A start no clock could rightly have written dates nothing: such a
      // recording is uploaded, never expired.
      if (days > kMaxAgeDays && !isPlausibleChunkStamp(record->createdAt.toMSecsSinceEpoch(), nowMs)) {
        logLine("Session " + id + " has no plausible start time - uploaded, not expired");
      } else if (days > kMaxAgeDays) {
        logLine("Session " + id + " is older than 2 days (" + std::to_string(days) + " days) - removing");
        auto forget = _cleanupSessionStorage(id, keepSkippedChunks(storedChunkIds(id)));
        co_await forget;
        if (!*alive) co_return;
        logLine("Cleaned up expired session: " + id);
        continue;
      }
      if (_released.count(id) || _isLive(id)) {
        logLine("Skipping session " + id + " - the recorder still owns its upload");
        continue;
      }
      if (_recent.count(id)) {
        logLine("Skipping session " + id + " - already handled as recent recording");
        continue;
      }
      int64_t n = std::count_if(chunks.begin(), chunks.end(), [&](const auto& c) { return c->sessionId == id; });
      int64_t stored = record->chunksStoredCount;
      if (stored == 0 && n == 0) {
        // Nothing was ever counted for it, yet its folder may hold chunk
        // files (the app ended between the host writing one and its row):
        // they were never sent, so they are sent now rather than deleted
        // with the "empty" session.
        auto adopt = _adoptChunkFiles(id, static_cast<int>(record->channels));
        n = co_await adopt;
        if (!*alive) co_return;
      }
      if (stored == 0 && n > 0) {
        logLine("Migrating old session " + id + ": updating chunksStoredCount from 0 to " + std::to_string(n));
        stored = n;
        auto update = SessionMetadataStorage::updateChunksStoredCount(id, n);
        co_await update;
        if (!*alive) co_return;
      }
      if (stored == 0) {
        auto forget = _cleanupSessionStorage(id, keepSkippedChunks(storedChunkIds(id)));
        co_await forget;
        if (!*alive) co_return;
        logLine("Cleaned up zero-chunk session: " + id);
        continue;
      }
      if (_find(id)) continue;
      auto card = std::make_shared<PendingUploadSession>();
      card->sessionId = id;
      card->title = record->title;
      card->createdAt = record->createdAt;
      card->status = PendingUploadSession::kQueued;
      card->totalChunks = stored;
      card->elapsedSeconds = record->elapsedSeconds;
      card->channels = record->channels;
      _sessions.push_back(std::move(card));
    }
    _sortSessions();
    logLine("Found " + std::to_string(_sessions.size()) + " pending upload sessions");
    auto sweep = _cleanupOrphanFolders(kept);
    co_await sweep;
    if (!*alive) co_return;
    _initialized = true;
    _publishSessions();
  } catch (const std::exception& e) {
    logLine("Error initializing PendingUploadSessionManager: " + errorText(e));
  }
}

// ---- Released and recent sessions ---------------------------------------------

QCoro::Task<> PendingUploadSessionManager::registerReleasedSession(std::string sessionId) {
  if (_find(sessionId)) co_return;
  const auto record = SessionMetadataStorage::getSession(sessionId);
  if (!record) {
    logLine("Released session " + sessionId + " has no metadata - skipping");
    co_return;
  }
  int64_t count = record->chunksStoredCount;
  if (count == 0) count = static_cast<int64_t>(UploadQueueStorage::getChunksForSession(sessionId).size());
  if (count == 0) {
    logLine("Released session " + sessionId + " has no chunks - nothing to upload");
    co_return;
  }
  auto card = std::make_shared<PendingUploadSession>();
  card->sessionId = sessionId;
  card->title = record->title;
  card->createdAt = record->createdAt;
  card->totalChunks = count;
  card->elapsedSeconds = record->elapsedSeconds;
  card->channels = record->channels;
  _sessions.push_back(std::move(card));
  _sortSessions();
  _released.insert(sessionId);
  logLine("Registered released session " + sessionId + " (" + std::to_string(count) + " chunks)");
  _publishSessions();
}

void PendingUploadSessionManager::completeReleasedSession(const std::string& sessionId) {
  _released.erase(sessionId);
  _forgetTakeOver(sessionId);
  _recent.insert(sessionId);
  const auto removed = std::erase_if(_sessions, [&](const auto& c) { return c->sessionId == sessionId; });
  if (removed > 0) {
    logLine("Released session " + sessionId + " uploaded - removing its card");
    _publishSessions();
  }
}

void PendingUploadSessionManager::onReleasedSessionProgress(const std::string& sessionId) {
  auto card = _find(sessionId);
  if (!card) return;
  const auto record = SessionMetadataStorage::getSession(sessionId);
  int64_t total = record ? record->chunksStoredCount : 0;
  if (total < 1) total = card->totalChunks;
  const auto remaining = static_cast<int64_t>(UploadQueueStorage::getChunksForSession(sessionId).size());
  const int64_t uploaded = std::clamp<int64_t>(total - remaining, 0, std::max<int64_t>(total, 0));
  if (uploaded == card->uploadedChunks && total == card->totalChunks) return;
  card->uploadedChunks = uploaded;
  card->totalChunks = total;
  card->status = PendingUploadSession::kUploading;
  _publishSessions();
}

QCoro::Task<> PendingUploadSessionManager::takeOverSession(std::string sessionId) {
  auto alive = _alive;
  _released.erase(sessionId);
  if (!_initialized) {
    // Not scanned yet (a recording resumed at start hands its upload over
    // before the first scan): the scan lists the session with the others.
    auto init = initialize();
    co_await init;
    if (!*alive) co_return;
    if (!_initialized) {
      logLine("Session " + sessionId + " is uploaded once the pending uploads are initialized");
      co_return;
    }
  }
  auto card = _find(sessionId);
  if (!card) {
    const auto record = SessionMetadataStorage::getSession(sessionId);
    if (!record) {
      logLine("Taken-over session " + sessionId + " has no metadata - skipping");
      co_return;
    }
    card = std::make_shared<PendingUploadSession>();
    card->sessionId = sessionId;
    card->title = record->title;
    card->createdAt = record->createdAt;
    card->totalChunks = record->chunksStoredCount > 0
                            ? record->chunksStoredCount
                            : static_cast<int64_t>(UploadQueueStorage::getChunksForSession(sessionId).size());
    card->elapsedSeconds = record->elapsedSeconds;
    card->channels = record->channels;
    _sessions.push_back(card);
    _sortSessions();
  }
  card->status = PendingUploadSession::kQueued;
  if (!_takeOverDelayMs.count(sessionId)) _takeOverDelayMs[sessionId] = kTakeOverRetryMs;
  logLine("Took over the upload of session " + sessionId + " from its recorder");
  _publishSessions();
  auto start = startSequentialUpload();
  co_await start;
}

void PendingUploadSessionManager::_scheduleTakeOverRetry(const std::string& sessionId) {
  auto it = _takeOverDelayMs.find(sessionId);
  if (it == _takeOverDelayMs.end()) return;
  const int64_t delay = it->second;
  it->second = std::min(delay * 2, kTakeOverRetryMaxMs);
  auto& timer = _takeOverTimers[sessionId];
  if (timer) timer->stop();
  timer = appClock().createTimer();
  logLine("Retrying session " + sessionId + " in " + std::to_string(delay / 1000) + " s");
  std::weak_ptr<bool> weak = _alive;
  timer->start(delay, false, [this, weak, sessionId] {
    auto guard = weak.lock();
    if (!guard || !*guard) return;
    auto card = _find(sessionId);
    if (!card || card->status != PendingUploadSession::kFailed) return;
    card->status = PendingUploadSession::kQueued;
    _publishSessions();
    startDetached(startSequentialUpload(), "retrying a taken-over session");
  });
}

void PendingUploadSessionManager::_forgetTakeOver(const std::string& sessionId) {
  _takeOverDelayMs.erase(sessionId);
  if (auto it = _takeOverTimers.find(sessionId); it != _takeOverTimers.end()) {
    if (it->second) it->second->stop();
    _takeOverTimers.erase(it);
  }
}

QCoro::Task<> PendingUploadSessionManager::notifyRecentCardAppeared(std::string sessionId) {
  _recent.insert(sessionId);
  logLine(lcRecording(), LogLevel::debug, "Recent card appeared for session: " + sessionId);
  logLine(lcRecording(), LogLevel::debug,
          "Session " + sessionId + " marked as recent recording (will not create duplicate grey card)");
  auto card = _find(sessionId);
  if (!card) {
    logLine("Session not found in pending list: " + sessionId);
    co_return;
  }
  auto& state = _completion[sessionId];
  state.recentCard = true;
  logLine(lcRecording(), LogLevel::debug, "Completion state: " + state.toString());
  auto check = _checkAndCompleteSession(card, state);
  co_await check;
}

// ---- Wipe ----------------------------------------------------------------------

QCoro::Task<> PendingUploadSessionManager::clearAllPendingData() {
  auto wipe = _wipe(std::nullopt);
  co_await std::move(wipe);
}

QCoro::Task<> PendingUploadSessionManager::clearAllPendingDataKeepingFor(std::string ownerId) {
  auto wipe = _wipe(std::move(ownerId));
  co_await std::move(wipe);
}

QCoro::Task<> PendingUploadSessionManager::prepareForSignIn(std::string userId) {
  const auto kept = KeptSessions::read();
  if (kept && !userId.empty() && kept->ownerId == userId) {
    logLine("Signing in the user of " + std::to_string(kept->sessionIds.size()) +
            " kept recording(s) - they stay for upload");
    // The record stays until each of its sessions is delivered, so their
    // age counts from this sign-in rather than from the recording.
    auto released = *kept;
    released.signedInAgainAtMs = appClock().nowMs();
    released.write();
    co_return;
  }
  if (kept) {
    logLine("Another account signs in - wiping the " + std::to_string(kept->sessionIds.size()) +
            " kept recording(s) first");
    kept->forgetWithPreferences();
  }
  auto wipe = _wipe(std::nullopt);
  co_await std::move(wipe);
}

QCoro::Task<> PendingUploadSessionManager::_wipe(std::optional<std::string> keepFor) {
  auto alive = _alive;
  logLine(keepFor ? "Clearing pending upload data, keeping recordings not yet delivered..."
                  : "Clearing ALL pending upload data...");
  auto lock = _lockStore();
  co_await lock;
  if (!*alive) co_return;
  ++_generation;
  _stopInternetWait();
  // Every step runs even when one before it failed: a logout must leave as
  // little of the former user's data as it can. The first failure is
  // reported once all of them ran.
  std::optional<std::string> failure;
  auto step = [&failure](const std::exception& e) {
    logLine("Error clearing pending upload data: " + errorText(e));
    if (!failure) failure = e.what();
  };
  try {
    auto dispose = _disposeCurrentUpload();
    co_await dispose;
  } catch (const std::exception& e) {
    step(e);
  }
  if (!*alive) co_return;
  // Recorders that still upload a stopped session must not keep sending
  // with the next user's token.
  if (_live) {
    try {
      auto stopLive = _live->stopAllLiveUploads();
      co_await stopLive;
    } catch (const std::exception& e) {
      step(e);
    }
    if (!*alive) co_return;
  }
  _connectivity->stopMonitoring();
  _stopFollowingConnection();
  _monitoring = false;
  // Sessions kept for their user: every stored one the service has not
  // acknowledged. Their folders, records and chunk records stay.
  std::set<std::string> kept;
  if (keepFor) {
    try {
      for (const auto& session : SessionMetadataStorage::getAllSessions()) {
        if (!session || session->endEventAckReceived) continue;
        kept.insert(session->sessionId);
        if (!session->endEventSent) {
          // Never stopped (the stop failed or never ran): ended now, so its
          // upload sends END with what the record holds.
          auto ended = SessionMetadataStorage::markEndEventSent(session->sessionId);
          co_await std::move(ended);
        }
      }
    } catch (const std::exception& e) {
      step(e);
    }
    if (!*alive) co_return;
  }
  try {
    // Only the recorder's chunk folders and files, never through a link
    // below audio_raw; a linked audio_raw is emptied of them where it points.
    const QString root = session_paths::audioRawRoot();
    const OwnFilesRemoval removal = removeOwnFiles(root, audio_file_controller::audioRawEntries(kept), kept.empty());
    if (!removal.failed.isEmpty()) throw std::runtime_error("could not delete " + removal.failed.join(", ").toStdString());
    if (!removal.kept.isEmpty())
      logLine("Left " + std::to_string(removal.kept.size()) +
              " entries in audio_raw: kept recordings, links, or files the recorder did not write");
  } catch (const std::exception& e) {
    step(e);
  }
  try {
    // A session folder this wipe could not empty (read-only, entries of
    // another user, an I/O error) loses its record below: it is remembered,
    // so no later scan takes its audio up, whoever signs in; the next scan
    // or wipe deletes it when it can.
    std::set<std::string> left;
    const QString root = session_paths::audioRawRoot();
    for (const QFileInfo& entry : QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
      const std::string id = entry.fileName().toStdString();
      if (entry.isSymLink() || !session_paths::isValidSessionId(id) || kept.count(id)) continue;
      logLine("Could not empty session folder " + id + " - it is never uploaded");
      left.insert(id);
    }
    if (!left.empty() || !session_folder_owner::undeletedFolders().empty()) session_folder_owner::setUndeletedFolders(left);
  } catch (const std::exception& e) {
    step(e);
  }
  if (kept.empty()) {
    try {
      auto sessions = SessionMetadataStorage::clearAll();
      co_await sessions;
    } catch (const std::exception& e) {
      step(e);
    }
    try {
      auto chunks = UploadQueueStorage::clearAll();
      co_await chunks;
    } catch (const std::exception& e) {
      step(e);
    }
  } else {
    try {
      for (const auto& session : SessionMetadataStorage::getAllSessions()) {
        if (!session || kept.count(session->sessionId)) continue;
        auto remove = SessionMetadataStorage::removeSession(session->sessionId);
        co_await std::move(remove);
      }
      std::set<std::string> chunkSessions;
      for (const auto& chunk : UploadQueueStorage::getAllChunks())
        if (chunk && !kept.count(chunk->sessionId)) chunkSessions.insert(chunk->sessionId);
      for (const auto& id : chunkSessions) {
        auto remove = UploadQueueStorage::removeChunksForSessionAtomically(id);
        co_await std::move(remove);
      }
      // What was deleted must not stay readable in the stores' logs.
      BoxStore::checkpointAll();
    } catch (const std::exception& e) {
      step(e);
    }
  }
  if (keepFor) {
    try {
      if (kept.empty()) {
        KeptSessions::forget();
      } else {
        KeptSessions{*keepFor, std::vector<std::string>(kept.begin(), kept.end()), std::nullopt}.write();
        logLine("Kept " + std::to_string(kept.size()) + " recording(s) not yet delivered until their user signs in");
      }
    } catch (const std::exception& e) {
      step(e);
    }
  }
  if (!*alive) co_return;
  // Uploads that recorders drove were stopped above: nothing is released any more.
  _released.clear();
  _sessions.clear();
  _currentSession.reset();
  _pipeline.reset();
  _paused = false;
  _initialized = false;
  _setOnline(true);
  _recent.clear();
  _completion.clear();
  _sentChunks.clear();
  for (const auto& [id, delay] : std::map<std::string, int64_t>(_takeOverDelayMs)) _forgetTakeOver(id);
  // The emptied list goes out too: the web app's next page and its cancel
  // check read the published cards, which must not be the former user's.
  _publishSessions();
  _unlockStore();
  if (failure) throw std::runtime_error(*failure);
  logLine("All pending upload data cleared successfully");
}

// ---- Sequential upload ---------------------------------------------------------

QCoro::Task<> PendingUploadSessionManager::startSequentialUpload() {
  if (!_initialized) {
    logLine("Manager not initialized, call initialize() first");
    co_return;
  }
  if (_paused) {
    logLine("Manager is paused, cannot start upload");
    co_return;
  }
  if (_currentSession) {
    logLine("Already uploading session: " + _currentSession->sessionId);
    co_return;
  }
  PendingUploadSessionPtr next;
  for (const auto& card : _sessions) {
    if (_released.count(card->sessionId) || _isLive(card->sessionId)) continue;
    if (card->status == PendingUploadSession::kQueued || card->status == PendingUploadSession::kPaused) {
      next = card;
      break;
    }
  }
  if (!next) {
    logLine("No more pending sessions to upload");
    co_return;
  }
  logLine("Starting upload for session: " + next->sessionId);
  auto upload = _uploadSession(next);
  co_await upload;
}

QCoro::Task<> PendingUploadSessionManager::_uploadSession(PendingUploadSessionPtr card, bool retry) {
  auto alive = _alive;
  const std::string id = card->sessionId;
  if (!retry && _currentSession && _currentSession->sessionId == id) {
    logLine("Already uploading this session: " + id + " - skipping duplicate call");
    co_return;
  }
  const uint64_t generation = _generation;
  std::optional<std::string> failure;
  try {
    if (_pipeline) {
      logLine("Upload manager already exists - disposing old one first");
      auto old = std::move(_pipeline);
      auto dispose = old->dispose();
      co_await dispose;
      if (!*alive) co_return;
    }
    _currentSession = card;
    _logService = std::make_shared<RecordingLogService>();
    auto logService = _logService;
    auto resume = logService->resumeSession(id);
    co_await resume;
    if (!*alive || generation != _generation || _currentSession != card) co_return;
    _logUpload("PENDING", "Starting pending upload for session: " + id, LogLevel::debug);
    logService->logData("PENDING", "Session info",
                        {{"title", card->title.value_or("null")},
                         {"totalChunks", std::to_string(card->totalChunks)},
                         {"uploadedChunks", std::to_string(card->uploadedChunks)}},
                        LogLevel::debug);
    auto check = ConnectivityMonitor::checkOnline();
    const bool online = co_await check;
    if (!*alive || generation != _generation || _currentSession != card) co_return;
    if (!online) {
      _logUpload("PENDING", "No internet, waiting to upload");
      _waitForInternetAndRetry(card);
      co_return;
    }
    card->status = PendingUploadSession::kUploading;
    _publishSessions();
    _logUpload("PENDING", "Uploading session: " + id, LogLevel::debug);
    track({{"session_id", id},
           {"source", std::string("pending")},
           {"chunks_count", card->totalChunks},
           {"elapsed_seconds", card->elapsedSeconds}});

    std::weak_ptr<bool> weak = alive;
    PendingUploadPipeline::Callbacks callbacks;
    callbacks.onChunkUploaded = [this, weak, card](const std::string& chunkId) {
      auto guard = weak.lock();
      if (!guard || !*guard || _currentSession != card) return;
      // One a chunk, two a second of audio: the session's log file keeps
      // them, the console only when its debug lines are asked for.
      _logUpload("UPLOAD", "Chunk uploaded: " + chunkId, LogLevel::debug);
      card->uploadedChunks += 1;
      _publishSessions();
    };
    // Not a coroutine itself: a lambda's captures live in the std::function,
    // which the upload may drop while the completion still runs.
    callbacks.onSessionComplete = [this, weak, card]() { return _completeCurrentSession(weak, card); };
    callbacks.onUploadError = [this, weak, card](const std::string& error) {
      auto guard = weak.lock();
      if (!guard || !*guard || _currentSession != card) return;
      _logUpload("UPLOAD", "ERROR: Upload error: " + error);
      if (error == ChunkUploadManager::kUploadFailed)
        startDetached(_handleSessionFailed(card, error), "pending upload failure");
    };
    // What this upload sends: the chunks stored for the session now (its
    // upload manager leaves a file out for its stamp itself, and keeps it).
    // At the session's completion such a file stays until the logout's wipe.
    _sentChunks[id].merge(storedChunkIds(id));
    _pipeline = _factory(*card, logService, std::move(callbacks));
    auto* pipeline = _pipeline.get();
    auto start = pipeline->start();
    co_await start;
    if (!*alive || generation != _generation || _currentSession != card || _pipeline.get() != pipeline) co_return;
    _logUpload("END", "Queuing END event", LogLevel::debug);
    pipeline->queueEndEvent(card->title);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure || !*alive) co_return;
  if (_logService) _logUpload("ERROR", "Error uploading session: " + *failure);
  auto fail = _handleSessionFailed(card, *failure);
  co_await fail;
}

QCoro::Task<> PendingUploadSessionManager::_completeCurrentSession(std::weak_ptr<bool> weak,
                                                                  PendingUploadSessionPtr card) {
  auto guard = weak.lock();
  if (!guard || !*guard || _currentSession != card) co_return;
  _logUpload("END", "END event ACK received", LogLevel::debug);
  auto done = _handleSessionCompleted(card);
  co_await done;
}

void PendingUploadSessionManager::_waitForInternetAndRetry(PendingUploadSessionPtr card) {
  _stopInternetWait();
  _waitTimer = appClock().createTimer();
  const uint64_t generation = _generation;
  std::weak_ptr<bool> weak = _alive;
  _waitTimer->start(kInternetWaitMs, true, [this, weak, card, generation] {
    auto guard = weak.lock();
    if (!guard || !*guard || _waitTickRunning) return;
    startDetached(_internetWaitTick(card, generation), "waiting for the internet");
  });
}

void PendingUploadSessionManager::_stopInternetWait() {
  if (_waitTimer) _waitTimer->stop();
}

QCoro::Task<> PendingUploadSessionManager::_internetWaitTick(PendingUploadSessionPtr card, uint64_t generation) {
  auto alive = _alive;
  // The wait belongs to one session and one generation: a pause, cancel or
  // wipe since it began ends it.
  if (generation != _generation || _currentSession != card || _paused) {
    _stopInternetWait();
    co_return;
  }
  _waitTickRunning = true;
  auto check = ConnectivityMonitor::checkOnline();
  const bool online = co_await check;
  if (!*alive) co_return;
  _waitTickRunning = false;
  if (generation != _generation || _currentSession != card || _paused) {
    _stopInternetWait();
    co_return;
  }
  if (!online) co_return;
  _stopInternetWait();
  logLine("Internet available, retrying session: " + card->sessionId);
  auto retry = _uploadSession(card, true);
  co_await retry;
}

// ---- Completion and failure ----------------------------------------------------

QCoro::Task<> PendingUploadSessionManager::_handleSessionCompleted(PendingUploadSessionPtr card) {
  auto alive = _alive;
  const std::string id = card->sessionId;
  logLine("END event ACK received for session: " + id);
  track({{"session_id", id},
         {"source", std::string("pending")},
         {"chunks_count", card->totalChunks},
         {"elapsed_seconds", card->elapsedSeconds}});
  if (_logService && _logService->isOpen()) {
    auto logService = _logService;
    logService->log("COMPLETE", "Session upload completed", LogLevel::debug);
    auto end = logService->endSession();
    co_await end;
    if (!*alive) co_return;
    if (_logService == logService) _logService.reset();
  }
  auto& state = _completion[id];
  state.endAck = true;
  logLine(lcRecording(), LogLevel::debug, "Completion state: " + state.toString());
  if (onSessionCompleted) onSessionCompleted(id);
  logLine(lcRecording(), LogLevel::debug, "Waiting for recent card to appear in UI before removing grey card...");
  auto check = _checkAndCompleteSession(card, _completion[id]);
  co_await check;
}

QCoro::Task<> PendingUploadSessionManager::_checkAndCompleteSession(PendingUploadSessionPtr card,
                                                                    SessionCompletionState& state) {
  auto alive = _alive;
  const std::string id = card->sessionId;
  if (!(state.endAck && state.recentCard)) {
    logLine(lcRecording(), LogLevel::debug, "Waiting for completion conditions:");
    logLine(lcRecording(), LogLevel::debug, std::string("   END ACK: ") + (state.endAck ? "✅" : "❌"));
    logLine(lcRecording(), LogLevel::debug, std::string("   Recent card: ") + (state.recentCard ? "✅" : "❌"));
    co_return;
  }
  logLine(lcRecording(), LogLevel::debug, "Both conditions met! Fully completing session: " + id);
  card->status = PendingUploadSession::kCompleted;
  if (_currentSession == card) {
    auto dispose = _disposeCurrentUpload();
    co_await dispose;
    if (!*alive) co_return;
  }
  // Delivered: what its uploads sent. A chunk file they never had because
  // of its stamp stays until the logout's wipe.
  auto sent = _sentChunks[id];
  sent.merge(storedChunkIds(id));
  auto cleanup = _cleanupSessionStorage(id, keepSkippedChunks(std::move(sent)));
  co_await cleanup;
  if (!*alive) co_return;
  _sentChunks.erase(id);
  _completion.erase(id);
  _recent.erase(id);
  _forgetTakeOver(id);
  std::erase(_sessions, card);
  _publishSessions();
  auto next = startSequentialUpload();
  co_await next;
}

QCoro::Task<> PendingUploadSessionManager::_cleanupSessionStorage(std::string sessionId,
                                                                   std::function<bool(const std::string&)> keep) {
  try {
    auto forget = forgetSession(sessionId, {}, std::move(keep));
    co_await forget;
  } catch (const std::exception& e) {
    logLine("Error during cleanup for session " + sessionId + ": " + errorText(e));
  }
}

QCoro::Task<> PendingUploadSessionManager::_handleSessionFailed(PendingUploadSessionPtr card, std::string error) {
  auto alive = _alive;
  const std::string id = card->sessionId;
  logLine("Session failed: " + id + ", error: " + error);
  track({{"session_id", id},
         {"source", std::string("pending")},
         {"error_message", cut100(error)},
         {"chunks_count", card->totalChunks}});
  if (_logService && _logService->isOpen()) {
    auto logService = _logService;
    logService->log("FAILED", "Session upload failed: " + error);
    auto end = logService->endSession();
    co_await end;
    if (!*alive) co_return;
    if (_logService == logService) _logService.reset();
  }
  card->status = PendingUploadSession::kFailed;
  _publishSessions();
  _scheduleTakeOverRetry(id);
  if (_currentSession == card) {
    auto dispose = _disposeCurrentUpload();
    co_await dispose;
    if (!*alive) co_return;
  }
  auto next = startSequentialUpload();
  co_await next;
}

QCoro::Task<> PendingUploadSessionManager::_disposeCurrentUpload() {
  _stopInternetWait();
  auto pipeline = std::move(_pipeline);
  _currentSession.reset();
  if (pipeline) {
    auto dispose = pipeline->dispose();
    co_await dispose;
  }
}

// ---- Pause, resume, cancel -----------------------------------------------------

QCoro::Task<> PendingUploadSessionManager::pause() {
  auto alive = _alive;
  if (_paused) {
    logLine("Already paused");
    co_return;
  }
  logLine(lcRecording(), LogLevel::debug, "Pausing pending uploads...");
  _paused = true;
  ++_generation;
  _stopInternetWait();
  if (_currentSession) {
    _currentSession->status = PendingUploadSession::kPaused;
    _publishSessions();
  }
  // The interrupted card stays listed as "paused" and is picked again on
  // resume; only its socket and sender go.
  auto dispose = _disposeCurrentUpload();
  co_await dispose;
  if (!*alive) co_return;
  auto settle = appClock().delay(kPauseSettleMs);
  co_await settle;
  if (!*alive) co_return;
  logLine(lcRecording(), LogLevel::debug, "Pending uploads paused and WebSocket closed");
}

QCoro::Task<> PendingUploadSessionManager::resume() {
  if (!_paused) {
    logLine("Not paused, nothing to resume");
    co_return;
  }
  logLine(lcRecording(), LogLevel::debug, "Resuming pending uploads...");
  _paused = false;
  if (_currentSession) {
    _currentSession->status = PendingUploadSession::kQueued;
    _currentSession.reset();
  }
  auto alive = _alive;
  auto start = startSequentialUpload();
  co_await start;
  if (!*alive) co_return;
  logLine(lcRecording(), LogLevel::debug, "Pending uploads resumed");
}

QCoro::Task<> PendingUploadSessionManager::cancelSession(std::string sessionId) {
  auto alive = _alive;
  // The id comes from the web app and names a folder to delete: only a
  // well-formed id of a listed card or a stored session is acted on.
  if (!session_paths::isValidSessionId(sessionId)) {
    logLine("Refusing to cancel a malformed session id");
    co_return;
  }
  auto card = _find(sessionId);
  if (!card && !SessionMetadataStorage::getSession(sessionId)) {
    logLine("Refusing to cancel unknown session: " + sessionId);
    co_return;
  }
  logLine("Cancelling session: " + sessionId);
  if (card)
    track({{"session_id", sessionId},
           {"source", std::string("pending")},
           {"reason", std::string("user_cancelled")},
           {"chunks_count", card->totalChunks}});
  const bool wasCurrent = _currentSession && _currentSession->sessionId == sessionId;
  if (wasCurrent) {
    logLine("Cancelling currently uploading session");
    ++_generation;
    if (_pipeline && _pipeline->isConnected()) _pipeline->sendCancelReq();
    auto dispose = _disposeCurrentUpload();
    co_await dispose;
    if (!*alive) co_return;
  }
  // A released session is still sent by its recorder: stop that too, or it
  // would keep uploading files we are about to delete.
  if (_released.count(sessionId) || _isLive(sessionId)) {
    _released.erase(sessionId);
    if (_live) {
      auto stop = _live->stopLiveUpload(sessionId);
      co_await stop;
      if (!*alive) co_return;
    }
  }
  auto cleanup = _cleanupSessionStorage(sessionId);
  co_await cleanup;
  if (!*alive) co_return;
  if (card) {
    std::erase(_sessions, card);
    _publishSessions();
  }
  _completion.erase(sessionId);
  _recent.erase(sessionId);
  _sentChunks.erase(sessionId);
  _forgetTakeOver(sessionId);
  logLine("Session cancelled and cleaned up: " + sessionId);
  if (wasCurrent && !_sessions.empty() && !_paused && _isOnline) {
    logLine("Starting next session after cancel");
    auto next = startSequentialUpload();
    co_await next;
  }
}

// ---- Connectivity --------------------------------------------------------------

void PendingUploadSessionManager::startConnectivityMonitoring() {
  logLine("Starting connectivity monitoring for pending uploads...");
  _monitoring = true;
  std::weak_ptr<bool> weak = _alive;
  _connectivity->startMonitoring(
      [this, weak] {
        auto guard = weak.lock();
        if (guard && *guard) _followConnection(true, true);
      },
      [this, weak] {
        auto guard = weak.lock();
        if (guard && *guard) _followConnection(false, true);
      });
  // The monitor hears only the platform's network changes; a service that
  // goes away (or comes back) shows first in the checks the uploads make
  // before they pause or resume. The flag follows every one of them.
  if (_answers < 0)
    _answers = ConnectivityMonitor::subscribeAnswers([this, weak](bool online) {
      auto guard = weak.lock();
      if (guard && *guard) _followConnection(online, false);
    });
}

void PendingUploadSessionManager::_stopFollowingConnection() {
  if (_answers >= 0) ConnectivityMonitor::unsubscribeAnswers(_answers);
  _answers = -1;
}

void PendingUploadSessionManager::_followConnection(bool online, bool monitorTransition) {
  // The monitor's first "connected" also starts the scan that an offline
  // start skipped, whatever the flag said until then.
  const bool firstConnect = online && monitorTransition && !_initialized;
  if (online == _isOnline && !firstConnect) return;
  if (online)
    startDetached(_handleInternetConnected(), "internet reconnected");
  else
    _handleInternetDisconnected();
}

void PendingUploadSessionManager::_handleInternetDisconnected() {
  logLine("Internet disconnected - pausing pending uploads");
  _setOnline(false);
  if (_currentSession) {
    _currentSession->status = PendingUploadSession::kPaused;
    _publishSessions();
  }
}

QCoro::Task<> PendingUploadSessionManager::_handleInternetConnected() {
  auto alive = _alive;
  logLine("Internet reconnected - resuming pending uploads");
  _setOnline(true);
  if (_initialized && _currentSession) {
    logLine("Resuming current upload: " + _currentSession->sessionId);
    _currentSession->status = PendingUploadSession::kUploading;
    _publishSessions();
  } else if (_initialized) {
    if (_sessions.empty()) co_return;
    logLine("Starting next upload from queue...");
    auto start = startSequentialUpload();
    co_await start;
  } else {
    logLine("Not initialized (likely launched offline) - initializing now");
    auto init = initialize();
    co_await init;
    if (!*alive) co_return;
    if (_initialized && !_paused) {
      auto start = startSequentialUpload();
      co_await start;
    }
  }
}

}  // namespace norvo
