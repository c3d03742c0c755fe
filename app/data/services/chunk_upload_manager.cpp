#include "data/services/chunk_upload_manager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "core/events.h"
#include "core/global_members.h"
#include "core/recording/acked_through_store.h"
#include "core/recording/live_frame_sender.h"
#include "core/recording/recording_time.h"
#include "core/recording/session_forgetter.h"
#include "data/datasource/local/box_store.h"
#include "data/datasource/remote/voice_note_websocket_controller.h"
#include "data/models/session_metadata.h"
#include "data/services/connectivity_monitor.h"
#include "data/services/recording_log_service.h"
#include "support/clock.h"
#include "support/file_links.h"
#include "support/logging.h"
#include "support/tasks.h"
#include "toolkit/callback_awaitable.h"
#include "toolkit/session_paths.h"

namespace norvo {

namespace {

constexpr const char* kStorageTag = "STORAGE";

std::string str(bool b) { return b ? "true" : "false"; }
std::string str(int64_t n) { return std::to_string(n); }
std::string str(size_t n) { return std::to_string(n); }
std::string str(int n) { return std::to_string(n); }
std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + "]";
}
std::string errorText(const std::exception& e) { return e.what(); }

// The queued chunk ids a line lists: the first few and how many more. The
// queue grows by two chunk files a second while the service is away, and a
// line per chunk file listing all of them would grow the session's log file
// with the square of the outage.
constexpr size_t kListedIds = 10;
std::string listedIds(const std::deque<std::shared_ptr<ChunkMetadata>>& queue) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < queue.size() && i < kListedIds; ++i) ids.push_back(queue[i]->chunkId);
  if (queue.size() > kListedIds) ids.push_back("... " + std::to_string(queue.size() - kListedIds) + " more");
  return list(ids);
}

}  // namespace

// ---- VoiceNoteWebsocketUploadSocket -----------------------------------------

VoiceNoteWebsocketUploadSocket::VoiceNoteWebsocketUploadSocket(VoiceNoteWebsocketController* controller)
    : _controller(controller) {}

bool VoiceNoteWebsocketUploadSocket::isWebsocketConnected() const {
  return _controller && _controller->isWebsocketConnected();
}

bool VoiceNoteWebsocketUploadSocket::isConnecting() const {
  return _controller && _controller->wssState == VoiceWssStates::CONNECTING;
}

void VoiceNoteWebsocketUploadSocket::sendAudioData(const std::string& chunkId, const std::string& base64) {
  if (!_controller) throw std::runtime_error("socket client is gone");
  _controller->sendAudioData(chunkId, base64);
}

QCoro::Task<> VoiceNoteWebsocketUploadSocket::forceReconnect(ResultFn onResult) {
  if (!_controller) {
    if (onResult) onResult(false);
    co_return;
  }
  auto task = _controller->forceReconnect(std::move(onResult));
  co_await std::move(task);
}

QCoro::Task<bool> VoiceNoteWebsocketUploadSocket::sendEndReq(std::optional<std::string> title) {
  if (!_controller) co_return false;
  auto task = _controller->sendEndReq(std::move(title));
  co_return co_await std::move(task);
}

// ---- Construction and logging -------------------------------------------------

ChunkUploadManager::ChunkUploadManager(std::shared_ptr<RecordingLogService> logService, ChunkIdFn onChunkUploaded_,
                                       CompleteFn onSessionComplete_, TextFn onUploadError_, std::string sessionId_,
                                       std::shared_ptr<ChunkUploadSocket> websocket,
                                       std::function<void()> onAllChunksUploaded_,
                                       std::function<void()> onReplayDrained_, int folderChannels)
    : sessionId(std::move(sessionId_)),
      _folderChannels(std::max(folderChannels, 0)),
      _websocket(std::move(websocket)),
      _logService(std::move(logService)),
      _connectivity(std::make_unique<ConnectivityMonitor>(ConnectivityMonitor::sharedNetworkState())),
      onChunkUploaded(std::move(onChunkUploaded_)),
      onSessionComplete(std::move(onSessionComplete_)),
      onUploadError(std::move(onUploadError_)),
      onAllChunksUploaded(std::move(onAllChunksUploaded_)),
      onReplayDrained(std::move(onReplayDrained_)) {
  _log("UPLOAD", "Creating ChunkUploadManager for session: " + sessionId, LogLevel::debug);
  _initialize();
}

ChunkUploadManager::~ChunkUploadManager() {
  // Counts of repeated lines not yet said are said now, not lost.
  _repeats.settle();
  // Coroutines still suspended somewhere see this and end at their next step.
  *_alive = false;
  if (_connectivity) _connectivity->stopMonitoring();
  _settleConnectWaiters(false);
}

void ChunkUploadManager::_log(const std::string& tag, const std::string& text, LogLevel level) const {
  if (_logService && _logService->isOpen()) {
    _logService->log(tag, text, level);
    return;
  }
  logLine(lcRecording(), level, "[" + tag + "] " + text);
}

void ChunkUploadManager::_logData(const std::string& tag, const std::string& text, const Fields& data,
                                  LogLevel level) const {
  if (_logService && _logService->isOpen()) {
    _logService->logData(tag, text, data, level);
    return;
  }
  std::string line = "[" + tag + "] " + text + " | ";
  for (size_t i = 0; i < data.size(); ++i) line += (i ? ", " : "") + data[i].first + "=" + data[i].second;
  logLine(lcRecording(), level, line);
}

void ChunkUploadManager::_logRepeated(const std::string& tag, const std::string& text, LogLevel level) {
  _repeats.note(tag + " " + text, [this, tag, text, level](const std::string& repeats) { _log(tag, text + repeats, level); });
}

void ChunkUploadManager::_logDataRepeated(const std::string& tag, const std::string& text, const Fields& data,
                                          LogLevel level, const std::string& keyExtra) {
  _repeats.note(tag + " " + text + keyExtra, [this, tag, text, data, level](const std::string& repeats) {
    _logData(tag, text + repeats, data, level);
  });
}

void ChunkUploadManager::_settleRepeats() { _repeats.settle(); }

void ChunkUploadManager::_noteOnlineAnswer(bool online) {
  // The service answering again after it did not is a change: what was
  // counted while it was away is said before what follows.
  if (online && _answeredOffline) _settleRepeats();
  _answeredOffline = !online;
}

void ChunkUploadManager::_fireProgress() const { GlobalMembers::eventBus().fire(ChunkUploadProgressEvent(sessionId)); }

QCoro::Task<> ChunkUploadManager::_flushLog() {
  if (!_logService) co_return;
  auto log = _logService;  // keeps the service alive across the wait
  auto flush = log->flush();
  co_await std::move(flush);
}

std::vector<std::string> ChunkUploadManager::queuedChunkIds() const {
  std::vector<std::string> out;
  for (const auto& c : _queue) out.push_back(c->chunkId);
  return out;
}

std::vector<std::string> ChunkUploadManager::inFlightChunkIds() const {
  std::vector<std::string> out;
  for (const auto& [id, entry] : _inFlight) out.push_back(id);
  return out;
}

bool ChunkUploadManager::_isKnown(const std::string& chunkId) const {
  for (const auto& [id, entry] : _inFlight)
    if (id == chunkId) return true;
  return std::any_of(_queue.begin(), _queue.end(), [&](const auto& c) { return c->chunkId == chunkId; });
}

void ChunkUploadManager::_removeFromQueue(const std::shared_ptr<ChunkMetadata>& chunk) {
  auto it = std::find(_queue.begin(), _queue.end(), chunk);
  if (it != _queue.end()) _queue.erase(it);
}

void ChunkUploadManager::_initialize() {
  _log("UPLOAD", "Initializing ChunkUploadManager...", LogLevel::debug);
  startDetached(_loadPendingChunks(), "loading pending chunks");
  _connectivity->startMonitoring([this] { _handleConnected(); }, [this] { _handleDisconnected(); });
  _startPeriodicQueueCheck();
  _sweepTimer = appClock().createTimer();
  _sweepTimer->start(kSweepIntervalMs, true, [this] { _sweepUnackedChunks(); });
  _log("UPLOAD", "ChunkUploadManager initialized", LogLevel::debug);
}

// ---- Loading stored chunks --------------------------------------------------

QCoro::Task<> ChunkUploadManager::_loadPendingChunks() {
  auto alive = _alive;
  std::string sid = sessionId;
  auto markTask = AckedThroughStore::instance().get(sid);
  const int64_t ackedThrough = co_await std::move(markTask);
  if (!*alive) co_return;
  // Frames acknowledged into the first chunk file the mark does not cover.
  const auto partial = AckedThroughStore::instance().getPartial(sid);
  try {
    const auto all = UploadQueueStorage::getAllChunks();
    _log("UPLOAD", "Total chunks in storage: " + std::to_string(all.size()), LogLevel::debug);
    std::map<std::string, int> bySession;
    for (const auto& c : all) ++bySession[c->sessionId];
    std::string counts = "{";
    for (auto it = bySession.begin(); it != bySession.end(); ++it)
      counts += (it == bySession.begin() ? "" : ", ") + it->first + ": " + std::to_string(it->second);
    _log("UPLOAD", "Chunks by session: " + counts + "}", LogLevel::debug);

    std::vector<std::shared_ptr<ChunkMetadata>> rows;
    for (const auto& c : all)
      if (c->sessionId == sessionId) rows.push_back(c);
    std::vector<std::shared_ptr<ChunkMetadata>> mine;
    for (const auto& c : rows)
      if (c->status != ChunkStatus::uploaded) mine.push_back(c);
    _log("UPLOAD", "Chunks for current session " + sessionId + ": " + std::to_string(mine.size()), LogLevel::debug);
    std::set<std::string> unindexed;
    if (_folderChannels > 0) {
      for (auto& c : _unindexedChunkFiles(rows)) {
        unindexed.insert(c->chunkId);
        mine.push_back(std::move(c));
      }
    }
    // In the order the host wrote them: by the stamp in the id, which is
    // also where the service puts each one (a row's own time only where
    // the id carries none).
    auto order = [](const std::shared_ptr<ChunkMetadata>& c) {
      return chunkIdStamp(c->chunkId).value_or(c->createdAt.toMSecsSinceEpoch());
    };
    std::stable_sort(mine.begin(), mine.end(), [&](const auto& a, const auto& b) { return order(a) < order(b); });

    int alreadyStored = 0;
    std::vector<std::shared_ptr<ChunkMetadata>> takenUp;
    size_t coveredInFolder = 0;
    for (const auto& c : mine) {
      // Chunks enqueued while the mark was being read are already here.
      if (_isKnown(c->chunkId)) continue;
      const bool fromFolder = unindexed.count(c->chunkId) > 0;
      // The mark proves only that the live frames up to it arrived. A chunk
      // never handed to a sender is covered by them; one that was sent and
      // never acknowledged is sent again (ids make a resend harmless). A
      // file under a frame's id (odd) holds the copy of a chunk the host
      // lost, audio the frames did not deliver: never covered.
      const auto stamp = chunkIdStamp(c->chunkId);
      const bool neverSent = c->status == ChunkStatus::pending && c->retryCount == 0;
      const bool heldCopy = stamp && LiveFrameSender::isFrameStamp(*stamp);
      if (ackedThrough > 0 && stamp && *stamp <= ackedThrough && neverSent && !heldCopy) {
        if (fromFolder) ++coveredInFolder;
        else startDetached(UploadQueueStorage::removeChunk(c->chunkId), "removing delivered chunk");
        ++alreadyStored;
        continue;
      }
      if (partial && stamp && *stamp == partial->chunkStampMs && *stamp > ackedThrough) _sendRestOnly(c, *partial, mine);
      _queue.push_back(c);
      if (fromFolder) takenUp.push_back(c);
    }
    if (!unindexed.empty())
      _logData("UPLOAD", "Chunk files with no stored row found in the session folder",
               {{"sessionId", sessionId},
                {"found", str(unindexed.size())},
                {"queued", str(takenUp.size())},
                {"coveredByAckedFrames", str(coveredInFolder)}});
    // Their rows first: the index is whole again before anything is sent.
    for (const auto& c : takenUp) {
      auto index = _indexTakenUpChunk(c);
      co_await std::move(index);
      if (!*alive) co_return;
    }
    _loaded = true;
    _logData("UPLOAD", "Loaded pending chunks",
             {{"sessionId", sessionId},
              {"queued", str(_queue.size())},
              {"alreadyStored", str(alreadyStored)},
              {"ackedThrough", str(ackedThrough)}}, LogLevel::debug);
    if (_queue.empty()) {
      _log("UPLOAD", "No chunks found for session - checking if END event is queued", LogLevel::debug);
      if (_endEventQueued) {
        _log("UPLOAD", "Sending END event immediately (no chunks to upload)");
        startDetached(_sendEndEvent(), "sending END");
      }
    } else {
      _startPass();
    }
  } catch (const std::exception& e) {
    _loaded = true;
    _log("UPLOAD", std::string("ERROR loading pending chunks: ") + e.what());
  }
}

std::vector<std::shared_ptr<ChunkMetadata>> ChunkUploadManager::_unindexedChunkFiles(
    const std::vector<std::shared_ptr<ChunkMetadata>>& rows) {
  std::vector<std::shared_ptr<ChunkMetadata>> found;
  const auto dir = session_paths::sessionChunkDir(sessionId);
  if (!dir || !QFileInfo(*dir).isDir() || QFileInfo(*dir).isSymLink()) return found;
  std::set<std::string> indexed;
  for (const auto& row : rows) indexed.insert(row->chunkId);
  const int64_t maxBytes = kChunkBytesPerChannel * _folderChannels;
  const auto names = QDir(*dir).entryList({"*.raw"}, QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
  for (const QString& name : names) {
    const std::string chunkId = name.chopped(4).toStdString();
    const auto path = session_paths::chunkFilePath(sessionId, chunkId);
    if (!path || indexed.count(chunkId)) continue;
    // Only what the host could have written: a regular file of ours with
    // one link (never through a link), of a size a chunk can have.
    struct stat st {};
    if (::lstat(QFile::encodeName(*path).constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || st.st_nlink != 1) {
      _logData("UPLOAD", "Not a chunk file of ours - left as it is", {{"file", name.toStdString()}});
      continue;
    }
    if (st.st_size <= 0 || st.st_size > maxBytes || st.st_size % (2 * _folderChannels) != 0) {
      _logData("UPLOAD", "Not a chunk file (size) - left as it is",
               {{"file", name.toStdString()}, {"sizeBytes", str(int64_t(st.st_size))}});
      continue;
    }
    const auto stamp = chunkIdStamp(chunkId);
    // The service places a chunk by its stamp: one a wrong clock wrote
    // would land the audio nowhere near its recording. Such a file is left
    // out, as a take-up of a folder leaves it, and stays on disk for the
    // logout's wipe.
    if (!stamp || !recording_time::isPlausible(*stamp, appClock().nowMs())) {
      _logData("UPLOAD", "Chunk file with no plausible stamp - left on disk", {{"file", name.toStdString()}});
      _skippedForStamp.insert(chunkId);
      continue;
    }
    const QDateTime written = QDateTime::fromMSecsSinceEpoch(*stamp);
    found.push_back(std::make_shared<ChunkMetadata>(chunkId, sessionId, path->toStdString(), st.st_size, written));
  }
  return found;
}

QCoro::Task<> ChunkUploadManager::_indexTakenUpChunk(std::shared_ptr<ChunkMetadata> chunk) {
  auto alive = _alive;
  const std::string sid = sessionId;
  try {
    auto add = UploadQueueStorage::addChunk(chunk);
    co_await std::move(add);
    if (!*alive) co_return;
    auto total = SessionMetadataStorage::incrementTotalChunks(sid);
    co_await std::move(total);
    if (!*alive) co_return;
    auto stored = SessionMetadataStorage::incrementChunksStoredCount(sid);
    co_await std::move(stored);
    if (!*alive) co_return;
    _logData(kStorageTag, "Stored the row of a chunk file taken up from the folder", {{"chunkId", chunk->chunkId}},
             LogLevel::debug);
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    // Sent all the same: the file is on disk, and a later start reads the
    // folder again.
    _logData(kStorageTag, "ERROR storing the row of a chunk file taken up",
             {{"chunkId", chunk->chunkId}, {"error", errorText(e)}});
  }
}

void ChunkUploadManager::_sendRestOnly(const std::shared_ptr<ChunkMetadata>& chunk, const AckedPartialChunk& partial,
                                       const std::vector<std::shared_ptr<ChunkMetadata>>& rows) {
  if (partial.bytes <= 0 || partial.bytes >= chunk->sizeBytes) return;
  // Even, as chunk stamps are (frames have odd ones), and after both the
  // chunk's own stamp and the last acknowledged frame. The same stored
  // marks give the same id in every run, so a rest sent twice is one piece.
  int64_t stamp = std::max(partial.chunkStampMs, partial.afterFrameMs + 1);
  stamp += stamp & 1;
  for (const auto& row : rows)
    if (row != chunk && chunkIdStamp(row->chunkId) == stamp) return;  // would collide: sent whole
  chunk->sendFromByte = partial.bytes;
  chunk->wireId = sessionId + "_" + std::to_string(stamp);
  _logData("UPLOAD", "Acknowledged frames hold the start of a chunk - only the rest is sent",
           {{"chunkId", chunk->chunkId}, {"skipBytes", str(partial.bytes)}, {"sentAs", *chunk->wireId}});
}

// ---- Enqueue and replay --------------------------------------------------------

QCoro::Task<> ChunkUploadManager::enqueueChunk(std::shared_ptr<ChunkMetadata> chunk) {
  auto alive = _alive;
  _logData("ENQUEUE", "Enqueuing chunk",
           {{"chunkId", chunk->chunkId},
            {"sessionId", chunk->sessionId},
            {"filePath", chunk->filePath},
            {"sizeBytes", str(chunk->sizeBytes)}}, LogLevel::debug);
  if (chunk->sessionId != sessionId) {
    _logData("ENQUEUE", "WARNING: Chunk session mismatch",
             {{"chunkSession", chunk->sessionId}, {"managerSession", sessionId}});
    co_return;
  }
  if (_isKnown(chunk->chunkId)) {
    _logData("ENQUEUE", "Chunk already queued or awaiting ack - ignoring", {{"chunkId", chunk->chunkId}}, LogLevel::debug);
    co_return;
  }
  _queue.push_back(chunk);
  _allUploadedNotified = false;
  try {
    auto add = UploadQueueStorage::addChunk(chunk);
    co_await std::move(add);
    if (!*alive) co_return;
    _logData(kStorageTag, "Saved chunk to upload queue",
             {{"chunkId", chunk->chunkId}, {"status", toString(chunk->status)}}, LogLevel::debug);
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    // The audio is still on disk and in memory: keep sending it. Only a
    // restart before it is acknowledged would miss it.
    _logData(kStorageTag, "ERROR saving chunk - kept in memory queue",
             {{"chunkId", chunk->chunkId}, {"error", errorText(e)}});
  }
  {
    auto total = SessionMetadataStorage::incrementTotalChunks(sessionId);
    co_await std::move(total);
    if (!*alive) co_return;
    auto stored = SessionMetadataStorage::incrementChunksStoredCount(sessionId);
    co_await std::move(stored);
    if (!*alive) co_return;
    _log(kStorageTag, "Chunk count incremented in SessionMetadata", LogLevel::debug);
  }
  _fireProgress();
  _logData("QUEUE", "Queue state after enqueue",
           {{"queueSize", str(_queue.size())},
            {"isProcessing", str(_isProcessing)},
            {"chunksInQueue", listedIds(_queue)}}, LogLevel::debug);
  _startPass();
}

void ChunkUploadManager::replayChunk(std::shared_ptr<ChunkMetadata> chunk) {
  if (_isDisposed || !chunk || chunk->sessionId != sessionId) return;
  _replayPending = true;
  if (_isKnown(chunk->chunkId)) return;
  _queue.push_back(chunk);
  _allUploadedNotified = false;
  _logData("REPLAY", "Queued audio the frames could not deliver",
           {{"chunkId", chunk->chunkId}, {"queued", str(_queue.size())}}, LogLevel::debug);
  _startPass();
}

// ---- Queue pass ----------------------------------------------------------------

void ChunkUploadManager::_startPass() { startDetached(_processQueue(), "queue pass"); }

QCoro::Task<> ChunkUploadManager::_processQueue() {
  auto alive = _alive;
  if (_isDisposed) {
    _log("QUEUE", "Upload manager disposed - skipping queue processing", LogLevel::debug);
    co_return;
  }
  if (_isProcessing) {
    // The running pass may already be past its queue loop (sending END, say):
    // remember the request so chunks put back meanwhile are not left waiting.
    _passRequested = true;
    _log("QUEUE", "Already processing queue - skipping", LogLevel::debug);
    co_return;
  }
  _passRequested = false;
  _isProcessing = true;
  try {
    _logData("QUEUE", "Starting queue processing",
             {{"queueSize", str(_queue.size())}, {"endEventQueued", str(_endEventQueued)}}, LogLevel::debug);
    while (!_queue.empty() && !_isDisposed) {
      if (_inFlight.size() >= kSendWindow) {
        _logData("QUEUE", "Send window full - waiting for acks",
                 {{"inFlight", str(_inFlight.size())}, {"queued", str(_queue.size())}}, LogLevel::debug);
        break;
      }
      auto chunk = _queue.front();
      {
        const auto path = session_paths::chunkFilePath(sessionId, chunk->chunkId);
        const QFileInfo info(path.value_or(QString()));
        if (!path || !info.exists()) {
          _discardLostChunk(chunk, "file not found");
          continue;
        }
        if (info.size() != chunk->sizeBytes) {
          _discardLostChunk(chunk, "size differs from its record");
          continue;
        }
      }
      _logData("QUEUE", "Processing chunk",
               {{"chunkId", chunk->chunkId},
                {"remaining", str(_queue.size())},
                {"inFlight", str(_inFlight.size())},
                {"sizeBytes", str(chunk->sizeBytes)}}, LogLevel::debug);
      if (!_websocket->isWebsocketConnected()) {
        // Each chunk file that comes while the connection is down starts a
        // pass that stops here: these lines repeat as often. This one is a
        // step; the line of its outcome (paused, or back) is the one shown.
        _logRepeated("WS", "WebSocket disconnected - attempting reconnection...", LogLevel::debug);
        auto check = ConnectivityMonitor::checkOnline();
        const bool online = co_await std::move(check);
        if (!*alive) co_return;
        _noteOnlineAnswer(online);
        _logDataRepeated("NETWORK", "Connectivity check", {{"isOnline", str(online)}}, LogLevel::debug, str(online));
        if (!online) {
          _logRepeated("NETWORK", "No internet - pausing uploads");
          _startReconnectionLoop();
          break;
        }
        auto reconnect = _reconnectWebSocket();
        const bool ok = co_await std::move(reconnect);
        if (!*alive) co_return;
        // The socket's own line says it is back.
        if (ok) _logData("WS", "Reconnection result", {{"success", "true"}}, LogLevel::debug);
        else _logDataRepeated("WS", "Reconnection result", {{"success", "false"}}, LogLevel::debug);
        if (!ok) {
          _logRepeated("WS", "Failed to reconnect WebSocket - pausing uploads");
          _startReconnectionLoop();
          break;
        }
      }
      _logData("UPLOAD", "Starting upload", {{"chunkId", chunk->chunkId}, {"sizeBytes", str(chunk->sizeBytes)}}, LogLevel::debug);
      auto send = _uploadChunkWithRetry(chunk);
      const SendResult result = co_await std::move(send);
      if (!*alive) co_return;
      if (result == SendResult::lost) continue;  // dropped; the next head goes now
      if (result == SendResult::failed) {
        _logDataRepeated("UPLOAD", "Chunk upload failed - will retry later",
                         {{"chunkId", chunk->chunkId}, {"retryCount", str(chunk->retryCount)}});
        _startReconnectionLoop();
        break;
      }
      // Requeued chunks may stand in front of it by now: remove this one.
      _removeFromQueue(chunk);
      if (chunk->status == ChunkStatus::uploaded) continue;  // its earlier send was acknowledged meanwhile
      auto existing = std::find_if(_inFlight.begin(), _inFlight.end(), [&](const auto& e) { return e.first == chunk->chunkId; });
      if (existing != _inFlight.end()) _inFlight.erase(existing);
      _inFlight.push_back({chunk->chunkId, _InFlightChunk{chunk, appClock().monotonicMs()}});
      _logData("UPLOAD", "Chunk sent - awaiting ack",
               {{"chunkId", chunk->chunkId},
                {"inFlight", str(_inFlight.size())},
                {"remainingInQueue", str(_queue.size())}}, LogLevel::debug);
    }
    auto drained = _finishIfDrained();
    co_await std::move(drained);
    if (!*alive) co_return;
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    _logData("QUEUE", "ERROR processing queue", {{"error", errorText(e)}});
    if (onUploadError) onUploadError(std::string("Queue processing error: ") + e.what());
  }
  _isProcessing = false;
  _log("QUEUE", "Queue processing finished", LogLevel::debug);
  if (_passRequested && !_isDisposed && !_queue.empty()) _startPass();
}

void ChunkUploadManager::_discardLostChunk(const std::shared_ptr<ChunkMetadata>& chunk, const std::string& reason) {
  const auto path = session_paths::chunkFilePath(sessionId, chunk->chunkId);
  _logData("FILE", "LOST AUDIO — chunk file is gone, dropping it",
           {{"chunkId", chunk->chunkId},
            {"sessionId", sessionId},
            {"expectedPath", path ? path->toStdString() : "null"},
            {"sizeBytes", str(chunk->sizeBytes)},
            {"reason", reason}});
  _removeFromQueue(chunk);
  startDetached(UploadQueueStorage::removeChunk(chunk->chunkId), "removing lost chunk");
  _fireProgress();
}

QCoro::Task<ChunkUploadManager::SendResult> ChunkUploadManager::_uploadChunkWithRetry(
    std::shared_ptr<ChunkMetadata> chunk) {
  auto alive = _alive;
  int64_t counter = chunk->retryCount;
  for (int i = 1; i <= kMaxImmediateRetries; ++i) {
    ++counter;
    _logData("RETRY", "Upload attempt (infinite retry)",
             {{"attempt", str(counter)},
              {"immediateAttempt", str(i)},
              {"maxImmediateRetries", str(kMaxImmediateRetries)},
              {"chunkId", chunk->chunkId}}, LogLevel::debug);
    {
      auto status = UploadQueueStorage::updateChunkStatus(chunk->chunkId, ChunkStatus::uploading);
      co_await std::move(status);
      if (!*alive) co_return SendResult::failed;
      chunk->status = ChunkStatus::uploading;
      _logData(kStorageTag, "Updated chunk status", {{"chunkId", chunk->chunkId}, {"status", "uploading"}}, LogLevel::debug);
    }
    auto upload = _uploadChunk(chunk);
    const SendResult result = co_await std::move(upload);
    if (!*alive) co_return SendResult::failed;
    if (result == SendResult::lost) {
      _discardLostChunk(chunk, "unreadable or size differs from its record");
      co_return SendResult::lost;
    }
    if (result == SendResult::sent) {
      chunk->retryCount = 0;
      auto reset = UploadQueueStorage::updateChunkRetryCount(chunk->chunkId, 0);
      co_await std::move(reset);
      co_return SendResult::sent;
    }
    _logData("RETRY", "Upload failed, checking WebSocket", {{"chunkId", chunk->chunkId}, {"attempt", str(counter)}});
    auto reconnect = _reconnectWebSocket(true);
    const bool ok = co_await std::move(reconnect);
    if (!*alive) co_return SendResult::failed;
    _logData("WS", "Reconnection result", {{"success", str(ok)}});
    chunk->retryCount = counter;
    auto count = UploadQueueStorage::updateChunkRetryCount(chunk->chunkId, counter);
    co_await std::move(count);
    if (!*alive) co_return SendResult::failed;
    if (!ok) {
      _logRepeated("RETRY", "Failed to reconnect WebSocket - will retry later");
      break;
    }
    _logData(kStorageTag, "Updated retry count", {{"chunkId", chunk->chunkId}, {"retryCount", str(counter)}}, LogLevel::debug);
    if (i < kMaxImmediateRetries) {
      const int64_t delaySeconds = std::min<int64_t>(int64_t{1} << i, 30);
      _logData("RETRY", "Waiting before retry", {{"delaySeconds", str(delaySeconds)}, {"nextAttempt", str(i + 1)}});
      auto wait = appClock().delay(delaySeconds * 1000);
      co_await std::move(wait);
      if (!*alive || _isDisposed) co_return SendResult::failed;
    } else {
      _logData("RETRY", "Immediate retries exhausted - will retry on reconnection",
               {{"chunkId", chunk->chunkId}, {"totalAttempts", str(counter)}});
    }
  }
  chunk->status = ChunkStatus::pending;
  auto back = UploadQueueStorage::updateChunkStatus(chunk->chunkId, ChunkStatus::pending);
  co_await std::move(back);
  co_return SendResult::failed;
}

QCoro::Task<ChunkUploadManager::SendResult> ChunkUploadManager::_uploadChunk(std::shared_ptr<ChunkMetadata> chunk) {
  try {
    // The path is built from our own record's ids and validated; a chunk
    // whose ids do not form a valid path has no file we could send.
    const auto path = session_paths::chunkFilePath(sessionId, chunk->chunkId);
    _logData("FILE", "Reading chunk file",
             {{"chunkId", chunk->chunkId},
              {"sessionId", sessionId},
              {"filePath", path ? path->toStdString() : "null"}}, LogLevel::debug);
    if (!path) co_return SendResult::lost;
    // Only a regular file of ours with one link is read: a link would send
    // another file's bytes as audio, and a FIFO or device would block or
    // never end.
    std::string notOurs;
    const int fd = openOwnFileForReading(*path, notOurs);
    if (fd < 0 && notOurs != "missing") {
      _logData("FILE", "ERROR: Chunk file is not a file of ours, not read",
               {{"chunkId", chunk->chunkId}, {"found", notOurs}});
      co_return SendResult::lost;
    }
    QFile file;
    if (fd < 0) {
      _logData("FILE", "ERROR: Chunk file not found", {{"chunkId", chunk->chunkId}, {"expectedPath", path->toStdString()}});
      const QFileInfo info(*path);
      const QDir dir = info.dir();
      if (dir.exists()) {
        std::vector<std::string> files;
        for (const auto& name : dir.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
          files.push_back(name.toStdString());
        _logData("FILE", "Files in directory", {{"directory", dir.path().toStdString()}, {"files", list(files)}});
      } else {
        _logData("FILE", "Directory does not exist", {{"path", dir.path().toStdString()}});
      }
      co_return SendResult::lost;
    }
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
      ::close(fd);
      _logData("FILE", "ERROR: Chunk file cannot be read",
               {{"chunkId", chunk->chunkId}, {"error", file.errorString().toStdString()}});
      co_return SendResult::lost;
    }
    // One byte more than its record says: enough to tell a longer file.
    QByteArray bytes = file.read(std::max<int64_t>(chunk->sizeBytes, 0) + 1);
    file.close();
    if (bytes.size() != chunk->sizeBytes) {
      // A truncated or foreign file would put wrong audio into the session.
      _logData("FILE", "ERROR: Chunk file size differs from its record",
               {{"chunkId", chunk->chunkId}, {"expected", str(chunk->sizeBytes)}, {"actual", str(int64_t(bytes.size()))}});
      co_return SendResult::lost;
    }
    _logData("FILE", "Chunk loaded into RAM", {{"chunkId", chunk->chunkId}, {"sizeBytes", str(int64_t(bytes.size()))}}, LogLevel::debug);
    if (chunk->sendFromByte > 0 && chunk->sendFromByte < bytes.size()) bytes = bytes.mid(chunk->sendFromByte);
    std::string base64 = bytes.toBase64().toStdString();
    bytes.clear();
    _logData("WS", "Sending chunk via WebSocket", {{"chunkId", chunk->sendId()}, {"base64Size", str(base64.size())}}, LogLevel::debug);
    _websocket->sendAudioData(chunk->sendId(), base64);
    _log("WS", "Chunk written to socket: " + chunk->chunkId, LogLevel::debug);
    _log("FILE", "Cleared chunk from RAM: " + chunk->chunkId, LogLevel::debug);
    co_return SendResult::sent;
  } catch (const std::exception& e) {
    _logData("UPLOAD", "ERROR uploading chunk", {{"chunkId", chunk->chunkId}, {"error", errorText(e)}});
    co_return SendResult::failed;
  }
}

// ---- Drained check, acknowledgements, periodic work -------------------------

QCoro::Task<> ChunkUploadManager::_finishIfDrained() {
  if (!_queue.empty()) {
    _allUploadedNotified = false;
    co_return;
  }
  if (_replayPending) {
    _replayPending = false;
    // Once per replayed file while they trickle in: the replay's one line
    // on the console is the recorder's "Socket gap closed".
    _log("REPLAY", "Backlog drained - frames resume", LogLevel::debug);
    if (onReplayDrained) onReplayDrained();
  }
  if (_endEventQueued && _loaded) {
    // One END at a time: while one is being sent or its retry is armed, the
    // retry timer repeats it. Sending again on every acknowledgement would use
    // up the END limit within one window of acks and report a healthy upload
    // as failed.
    // A retry armed because the last attempt found no socket does not hold
    // the END back once one is up: it goes now.
    const bool retryArmed = _endRetryTimer && _endRetryTimer->isActive() &&
                            !(_endAwaitsSocket && _websocket->isWebsocketConnected());
    if (_endSending || _endRetryChecking || retryArmed) {
      // Said at every acknowledgement while the END waits for its own.
      _logRepeated("QUEUE", "All chunks sent, END already on its way - waiting for its ACK");
      co_return;
    }
    _logData("QUEUE", "All chunks sent, sending end event", {{"awaitingAck", str(_inFlight.size())}}, LogLevel::debug);
    auto end = _sendEndEvent();
    co_await std::move(end);
    co_return;
  }
  if (!_allUploadedNotified && _inFlight.empty() && !_endEventQueued) {
    _allUploadedNotified = true;
    _log("QUEUE", "Everything uploaded and acked", LogLevel::debug);
    if (onAllChunksUploaded) onAllChunksUploaded();
  }
}

QCoro::Task<> ChunkUploadManager::handleChunkAck(std::string chunkId) {
  auto alive = _alive;
  // Any acknowledgement shows the service is making progress.
  _lastAckAtMs = appClock().monotonicMs();
  _endWritesUnanswered = 0;
  _ackedSinceEnd = true;
  std::shared_ptr<ChunkMetadata> chunk;
  // The rest of a partly delivered chunk comes back under the id it was
  // sent as.
  auto it = std::find_if(_inFlight.begin(), _inFlight.end(),
                         [&](const auto& e) { return e.first == chunkId || e.second.chunk->sendId() == chunkId; });
  if (it != _inFlight.end()) {
    chunk = it->second.chunk;
    _inFlight.erase(it);
  } else {
    // A chunk the sweep or a disconnect put back in the queue can still be
    // acknowledged for its earlier send: it has arrived, so it must not be
    // sent again or keep END waiting.
    auto queued = std::find_if(_queue.begin(), _queue.end(),
                               [&](const auto& c) { return c->chunkId == chunkId || c->sendId() == chunkId; });
    if (queued == _queue.end()) {
      _log("ACK", "ACK for unknown chunk: " + chunkId + " (old or duplicate)", LogLevel::debug);
      co_return;
    }
    chunk = *queued;
    _queue.erase(queued);
  }
  chunk->status = ChunkStatus::uploaded;  // a send still under way must not wait for it again
  // From here on only our own record's id is used: the server's text built
  // nothing but the lookup.
  const std::string id = chunk->chunkId;
  _logData("ACK", "Chunk persisted",
           {{"chunkId", id}, {"inFlight", str(_inFlight.size())}, {"queued", str(_queue.size())}}, LogLevel::debug);
  try {
    auto status = UploadQueueStorage::updateChunkStatus(id, ChunkStatus::uploaded);
    co_await std::move(status);
    auto remove = UploadQueueStorage::removeChunk(id);
    co_await std::move(remove);
  } catch (const std::exception& e) {
    if (*alive) _logData(kStorageTag, "ERROR clearing acked chunk", {{"chunkId", id}, {"error", errorText(e)}});
  }
  if (!*alive) co_return;
  _fireProgress();
  if (onChunkUploaded) onChunkUploaded(id);
  if (!*alive || _isDisposed) co_return;
  _startPass();
  if (!*alive) co_return;
  auto drained = _finishIfDrained();
  co_await std::move(drained);
}

void ChunkUploadManager::_startPeriodicQueueCheck() {
  _log("QUEUE", "Starting periodic queue check (every 10 seconds)", LogLevel::debug);
  _queueCheckTimer = appClock().createTimer();
  _queueCheckTimer->start(kQueueCheckIntervalMs, true, [this] {
    if (_queue.empty() || _isProcessing || _isDisposed) return;
    startDetached(_periodicCheck(), "periodic queue check");
  });
}

void ChunkUploadManager::_stopPeriodicQueueCheck() {
  if (_queueCheckTimer) _queueCheckTimer->stop();
  _queueCheckTimer.reset();
  _log("QUEUE", "Stopped periodic queue check", LogLevel::debug);
}

QCoro::Task<> ChunkUploadManager::_periodicCheck() {
  auto alive = _alive;
  _logData("QUEUE", "Periodic check", {{"pendingChunks", str(_queue.size())}, {"isProcessing", str(_isProcessing)}},
           LogLevel::debug);
  auto check = ConnectivityMonitor::checkOnline();
  const bool online = co_await std::move(check);
  if (!*alive || _isDisposed) co_return;
  _noteOnlineAnswer(online);
  if (online && !_websocket->isWebsocketConnected()) {
    _logRepeated("QUEUE", "Internet available but not processing - triggering queue");
    _startPass();
  }
}

void ChunkUploadManager::_sweepUnackedChunks() {
  if (_isDisposed || _inFlight.empty()) return;
  const int64_t cutoff = appClock().monotonicMs() - kAckTimeoutMs;
  // A service that acknowledged something within the time-out is still
  // working through what was sent; sending it again would only lengthen
  // its backlog and deliver the audio twice.
  if (_lastAckAtMs && *_lastAckAtMs >= cutoff) return;
  std::vector<std::shared_ptr<ChunkMetadata>> late;
  std::vector<std::string> ids;
  for (auto it = _inFlight.begin(); it != _inFlight.end();) {
    if (it->second.sentAt < cutoff) {
      late.push_back(it->second.chunk);
      ids.push_back(it->first);
      it = _inFlight.erase(it);
    } else {
      ++it;
    }
  }
  if (late.empty()) return;
  _logData("ACK", "Re-sending chunks whose ack never arrived", {{"count", str(late.size())}, {"chunkIds", list(ids)}});
  _requeue(std::move(late));
  _startPass();
}

void ChunkUploadManager::_requeue(std::vector<std::shared_ptr<ChunkMetadata>> chunks) {
  std::stable_sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a->createdAt < b->createdAt; });
  _queue.insert(_queue.begin(), chunks.begin(), chunks.end());
  // New work: the next drain is worth reporting again.
  if (!chunks.empty()) _allUploadedNotified = false;
}

// ---- Reconnection -------------------------------------------------------------

// The outcome of a connect: the client's callback, the owner's report of a
// connected socket, or the time-out, whichever comes first. Shared with the
// callback, which may come after the waiting coroutine (or the manager) is
// gone.
struct ChunkUploadManager::_ConnectWait {
  std::optional<bool> value;
  bool timedOut = false;
  std::function<void(bool)> waiter;
  std::unique_ptr<ClockTimer> timer;
  void complete(bool ok) {
    if (value) return;
    value = ok;
    if (timer) timer->stop();
    if (auto w = std::move(waiter)) w(ok);
  }
  // The awaitable of the outcome; the wait must outlive it.
  CallbackAwaitable<bool> outcome() {
    return CallbackAwaitable<bool>([this](std::function<void(bool)> done) {
      if (value) {
        done(*value);
        return;
      }
      waiter = std::move(done);
    });
  }
  void armTimeout(int64_t ms) {
    timer = appClock().createTimer();
    timer->start(ms, false, [this] {
      timedOut = true;
      complete(false);
    });
  }
};

void ChunkUploadManager::_settleConnectWaiters(bool ok) {
  auto waiters = std::move(_connectWaiters);
  _connectWaiters.clear();
  for (auto& w : waiters) w->complete(ok);
}

QCoro::Task<bool> ChunkUploadManager::_waitForConnectInFlight() {
  auto alive = _alive;
  auto wait = std::make_shared<_ConnectWait>();
  _connectWaiters.push_back(wait);
  wait->armTimeout(kReconnectResultTimeoutMs);
  auto result = wait->outcome();
  co_await result;
  if (!*alive) co_return false;
  std::erase(_connectWaiters, wait);
  co_return _websocket->isWebsocketConnected();
}

QCoro::Task<bool> ChunkUploadManager::_reconnectWebSocket(bool evenIfConnected, bool byLoop) {
  auto alive = _alive;
  if (_isDisposed) {
    _logRepeated("WS", "Upload manager disposed - aborting WebSocket reconnection");
    co_return false;
  }
  if (_gaveUp) {
    // The owner was told UPLOAD_FAILED; only its own socket coming back
    // resumes sending.
    _logRepeated("WS", "Upload given up - not forcing WebSocket reconnection");
    co_return false;
  }
  // Every caller got here after a wait of its own: the socket may be back.
  if (!evenIfConnected && _websocket->isWebsocketConnected()) co_return true;
  if (_forcing || _websocket->isConnecting()) {
    // Forcing now would close a socket in its handshake and open the
    // session a second time.
    const bool joinedForced = _forcing;
    _logRepeated("WS", "A connection is already under way - waiting for it", LogLevel::debug);
    const bool ok = co_await _waitForConnectInFlight();
    if (!*alive || _isDisposed) co_return false;
    if (ok) co_return true;
    // Our own forced attempt answered for this one too: none is stacked on
    // it (its failure left the loop running).
    if (joinedForced) co_return false;
  }
  if (!byLoop && _reconnectTimer && _reconnectTimer->isActive()) {
    if (!std::exchange(_stopMayForce, false)) {
      // The loop's next attempt gets the socket back.
      _logRepeated("WS", "Reconnection left to the reconnection loop", LogLevel::debug);
      co_return false;
    }
    // The person pressed Stop: the END does not wait for the loop's next
    // tick. Once only; later attempts keep the loop's pace.
    _log("WS", "Recording stopped - reconnecting at once for the END", LogLevel::debug);
  }
  _logRepeated("WS", "Forcing WebSocket reconnection...", LogLevel::debug);
  _forcing = true;
  auto wait = std::make_shared<_ConnectWait>();
  std::weak_ptr<bool> weakAlive = alive;
  auto socket = _websocket;  // kept for the duration of the call
  auto call = socket->forceReconnect([this, weakAlive, wait](bool ok) {
    auto guard = weakAlive.lock();
    if (guard && *guard)
      _logDataRepeated("WS", "Force reconnect result", {{"success", str(ok)}}, LogLevel::debug, str(ok));
    wait->complete(ok);
  });
  co_await std::move(call);
  if (!*alive) co_return false;
  bool ok;
  if (wait->value) {
    ok = *wait->value;
  } else {
    wait->armTimeout(kReconnectResultTimeoutMs);
    auto result = wait->outcome();
    ok = co_await result;
    if (!*alive) co_return false;
    if (wait->timedOut) _logRepeated("WS", "WebSocket reconnection timeout (10s)");
  }
  _forcing = false;
  // Before the callers that joined this attempt go on: a failed forced
  // reconnection never leaves the socket down without a next attempt.
  if (!ok) _keepRetrying();
  _settleConnectWaiters(ok);
  if (ok) {
    _failedReconnects = 0;
    // What was counted while the socket was down is said before the lines
    // of what follows.
    _settleRepeats();
    co_return true;
  }
  // While the person records, the live upload never gives up: the loop
  // goes on at its pace until the service takes a socket again. Once END is
  // queued, only failures while the service should be reachable count
  // towards giving up; being offline is waited out without limit.
  if (!_endEventQueued) co_return false;
  auto check = ConnectivityMonitor::checkOnline();
  const bool online = co_await std::move(check);
  if (!*alive) co_return false;
  _noteOnlineAnswer(online);
  if (online && !_isDisposed && _endEventQueued && ++_failedReconnects >= kMaxFailedReconnects)
    _giveUp("Reconnection failed " + std::to_string(_failedReconnects) + " times while online");
  co_return false;
}

void ChunkUploadManager::_keepRetrying() {
  if (_isDisposed || _gaveUp || _endEventAckReceived) return;
  if (_websocket->isWebsocketConnected()) return;
  if (_reconnectTimer && _reconnectTimer->isActive()) return;
  _startReconnectionLoop();
}

void ChunkUploadManager::_giveUp(const std::string& reason) {
  if (_gaveUp) return;
  _gaveUp = true;
  _settleRepeats();
  _log("NETWORK", reason + " - giving up");
  _stopReconnectionLoop();
  if (_endRetryTimer) _endRetryTimer->stop();
  _endEventQueued = false;
  if (onUploadError) onUploadError(kUploadFailed);
}

void ChunkUploadManager::_startReconnectionLoop(bool tryNow) {
  if (_gaveUp || _isDisposed) {
    _logRepeated("NETWORK", "Upload given up or manager disposed - not starting reconnection loop", LogLevel::debug);
    return;
  }
  if (!_reconnectTimer || !_reconnectTimer->isActive()) {
    _reconnectAttempts = 0;
    _log("NETWORK", "Starting reconnection loop");
    _reconnectTimer = appClock().createTimer();
    _reconnectTimer->start(kReconnectLoopIntervalMs, true, [this] { startDetached(_reconnectTick(), "reconnection tick"); });
    // At once only when no at-once attempt was made within one loop period:
    // a socket that connects and is dropped straight away (a refused resume)
    // would otherwise be retried in a tight loop.
    const int64_t now = appClock().monotonicMs();
    if (tryNow && (!_lastImmediateReconnectMs || now - *_lastImmediateReconnectMs >= kReconnectLoopIntervalMs)) {
      _lastImmediateReconnectMs = now;
      startDetached(_reconnectTick(), "reconnection tick");
    }
  } else {
    _logRepeated("NETWORK", "Reconnection loop already running");
  }
}

void ChunkUploadManager::_stopReconnectionLoop() {
  if (_reconnectTimer) _reconnectTimer->stop();
  _reconnectTimer.reset();
  _reconnectAttempts = 0;
  _log("NETWORK", "Stopped reconnection loop", LogLevel::debug);
}

QCoro::Task<> ChunkUploadManager::_reconnectTick() {
  auto alive = _alive;
  if (_isDisposed) {
    _log("NETWORK", "Upload manager disposed - stopping reconnection loop");
    if (_reconnectTimer) _reconnectTimer->stop();
    co_return;
  }
  ++_reconnectAttempts;
  // One a second while the service is away: the loop's start and its end
  // ("WebSocket reconnected!") are what the console shows.
  _logDataRepeated("NETWORK", "Reconnection attempt", {{"attempt", str(_reconnectAttempts)}}, LogLevel::debug);
  auto check = ConnectivityMonitor::checkOnline();
  const bool online = co_await std::move(check);
  if (!*alive || _isDisposed) co_return;
  _noteOnlineAnswer(online);
  _logDataRepeated("NETWORK", "Connectivity check", {{"isOnline", str(online)}}, LogLevel::debug, str(online));
  if (!online) {
    _logRepeated("NETWORK", "Still offline", LogLevel::debug);
    co_return;
  }
  if (_websocket->isWebsocketConnected()) {
    _settleRepeats();
    _log("WS", "WebSocket already connected");
  } else {
    auto reconnect = _reconnectWebSocket(false, /*byLoop=*/true);
    const bool ok = co_await std::move(reconnect);
    if (!*alive || _isDisposed) co_return;
    if (!ok) {
      _logRepeated("NETWORK", "Reconnection failed, will retry...");
      co_return;
    }
    _settleRepeats();
    _log("WS", "WebSocket reconnected!");
  }
  if (_reconnectTimer) _reconnectTimer->stop();
  _reconnectTimer.reset();
  _reconnectAttempts = 0;
  _startPass();
}

void ChunkUploadManager::_handleConnected() {
  _settleRepeats();
  _log("NETWORK", "Internet connection RESTORED");
  _stopReconnectionLoop();
  if (!_websocket->isWebsocketConnected()) {
    _log("WS", "Network back and socket still down - reconnecting", LogLevel::debug);
    startDetached(_reconnectWebSocket(), "forced reconnection");
  }
  _startPass();
}

void ChunkUploadManager::_handleDisconnected() {
  _settleRepeats();
  _log("NETWORK", "Internet connection LOST");
  _startReconnectionLoop();
}

void ChunkUploadManager::onWebSocketConnected() {
  _socketUp = true;
  _settleRepeats();
  _logData("WS", "WebSocket connected", {{"queueSize", str(_queue.size())}}, LogLevel::debug);
  _failedReconnects = 0;
  _settleConnectWaiters(true);
  _stopReconnectionLoop();
  _startPass();
}

void ChunkUploadManager::onWebSocketDisconnected() {
  // Only the loss of a socket the service took is a change; one it refused
  // (an "error" and a close) is one more failed attempt, counted with the
  // others.
  if (std::exchange(_socketUp, false)) _settleRepeats();
  _logData("WS", "WebSocket disconnected", {{"queueSize", str(_queue.size())}, {"inFlight", str(_inFlight.size())}},
           LogLevel::debug);
  if (!_inFlight.empty()) {
    std::vector<std::shared_ptr<ChunkMetadata>> chunks;
    for (auto& [id, entry] : _inFlight) chunks.push_back(entry.chunk);
    _inFlight.clear();
    const size_t count = chunks.size();
    _requeue(std::move(chunks));
    _logData("WS", "Re-queued chunks that were awaiting ack", {{"count", str(count)}});
  }
  if (_endEventQueued && _endWritten && _endRetryTimer && _endRetryTimer->isActive()) {
    // The END written on the lost socket may never have arrived: it goes
    // again once the socket is back and the requeued chunks are sent.
    _endRetryTimer->stop();
    _log("END", "Socket lost before the END was acknowledged - END goes again after reconnection");
  }
  // The service is usually still up after a drop: the first attempt is made
  // at once, the loop's period paces only the attempts after it.
  _startReconnectionLoop(/*tryNow=*/true);
}

void ChunkUploadManager::dispose() {
  _settleRepeats();
  _logData("DISPOSE", "Disposing ChunkUploadManager",
           {{"sessionId", sessionId},
            {"endEventQueued", str(_endEventQueued)},
            {"endEventAckReceived", str(_endEventAckReceived)},
            {"retryAttempts", str(_retryAttempts)},
            {"queueSize", str(_queue.size())}}, LogLevel::debug);
  _isDisposed = true;
  _settleConnectWaiters(false);
  _stopReconnectionLoop();
  _stopPeriodicQueueCheck();
  if (_sweepTimer) _sweepTimer->stop();
  if (_endRetryTimer) _endRetryTimer->stop();
  _connectivity->stopMonitoring();
  if (!_inFlight.empty()) {
    // Their records stay "uploading"; the next manager of the session sends
    // them again.
    _logData("DISPOSE", "Chunks still awaiting ack - left for the next run",
             {{"count", str(_inFlight.size())}, {"chunkIds", list(inFlightChunkIds())}});
    _inFlight.clear();
  }
  _log("DISPOSE", "ChunkUploadManager disposed", LogLevel::debug);
}

// ---- END --------------------------------------------------------------------------

void ChunkUploadManager::queueEndEvent(std::optional<std::string> title, bool byStop) {
  _log("END", "End event queued (title: " + title.value_or("null") + ")", LogLevel::debug);
  _log("END", "Current queue size: " + std::to_string(_queue.size()) + " chunks", LogLevel::debug);
  _endEventQueued = true;
  _endTitle = std::move(title);
  _stopMayForce = byStop;
  startDetached(SessionMetadataStorage::markEndEventSent(sessionId), "marking END sent");
  _log("END", "Marked END event sent in SessionMetadata", LogLevel::debug);
  _startPass();
}

QCoro::Task<> ChunkUploadManager::_sendEndEvent() {
  auto alive = _alive;
  if (_endSending) co_return;
  _endSending = true;
  struct Reset {
    std::shared_ptr<bool> alive;
    bool* flag;
    ~Reset() {
      if (*alive) *flag = false;
    }
  } reset{alive, &_endSending};
  try {
    // The first attempt is routine; a resend is worth seeing.
    // Its attempt number stays while no END gets written (the connection
    // down): then it is one line repeated.
    _logRepeated("END", "Sending end event (title: " + _endTitle.value_or("null") +
                            ", attempt: " + std::to_string(_retryAttempts + 1) + ")",
                 _retryAttempts > 0 ? LogLevel::info : LogLevel::debug);
    {
      auto flush = _flushLog();
      co_await std::move(flush);
      if (!*alive) co_return;
    }
    if (!_websocket->isWebsocketConnected()) {
      _logRepeated("WS", "WebSocket not connected, attempting reconnection...");
      auto reconnect = _reconnectWebSocket();
      const bool ok = co_await std::move(reconnect);
      if (!*alive) co_return;
      // The stop's one reconnection at once was this attempt's to use.
      _stopMayForce = false;
      if (!ok) {
        _logRepeated("END", "Cannot send end event - WebSocket reconnection failed");
        _scheduleEndEventRetry();
        _endAwaitsSocket = true;
        co_return;
      }
    }
    _stopMayForce = false;
    auto socket = _websocket;
    _endWritten = true;
    auto send = socket->sendEndReq(_endTitle ? _endTitle : std::optional<std::string>(kDefaultEndTitle));
    const bool written = co_await std::move(send);
    if (!*alive) co_return;
    _endAwaitsSocket = !written;
    if (written) {
      _log("END", "End event sent successfully, waiting for ACK...", LogLevel::debug);
      ++_retryAttempts;
      ++_endWritesUnanswered;
      _ackedSinceEnd = false;
      auto flush = _flushLog();
      co_await std::move(flush);
      if (!*alive) co_return;
    } else {
      _log("END", "Failed to send end event, will retry");
    }
    _scheduleEndEventRetry();
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    _log("END", std::string("Error sending end event: ") + e.what() + ", will retry");
    _scheduleEndEventRetry();
  }
}

void ChunkUploadManager::_scheduleEndEventRetry() {
  if (_endRetryTimer) _endRetryTimer->stop();
  // An acknowledged, given-up or disposed session has nothing left to retry.
  if (_endEventAckReceived || _isDisposed || _gaveUp) return;
  // Only END messages met by silence count: a service that still
  // acknowledges audio is working through its backlog towards the END.
  if (_endWritesUnanswered < kMaxEndRetries) {
    _logRepeated("END", "Scheduling END event retry in 5 seconds...", LogLevel::debug);
    _endRetryTimer = appClock().createTimer();
    _endRetryTimer->start(kEndRetryDelayMs, false, [this] { startDetached(_endRetryTick(), "END retry"); });
  } else {
    _settleRepeats();
    _log("END", "Max END event retries reached (30), giving up");
    _endEventQueued = false;
    _gaveUp = true;
    _stopReconnectionLoop();
    if (onUploadError) onUploadError(kUploadFailed);
  }
}

QCoro::Task<> ChunkUploadManager::_endRetryTick() {
  auto alive = _alive;
  if (_isDisposed || _endEventAckReceived || !_endEventQueued) co_return;
  _endRetryChecking = true;
  auto check = ConnectivityMonitor::checkOnline();
  const bool online = co_await std::move(check);
  if (!*alive) co_return;
  _noteOnlineAnswer(online);
  _endRetryChecking = false;
  if (_isDisposed || _endEventAckReceived || !_endEventQueued) co_return;
  if (online && _ackedSinceEnd && _websocket->isWebsocketConnected()) {
    // The service acknowledged audio since the last END: it has not reached
    // the END yet. Another END would only wait behind the first.
    _ackedSinceEnd = false;
    _logRepeated("END", "Acknowledgements still arriving - END not repeated, checking again in 5 seconds");
    _scheduleEndEventRetry();
  } else if (online) {
    // Numbered as the limit counts them: END messages met by silence, so the
    // count shown never passes the maximum (every END written is in
    // "Sending end event").
    _logRepeated("END", "Retrying END event (attempt " + std::to_string(_endWritesUnanswered + 1) + "/" +
                            std::to_string(kMaxEndRetries) + ")...");
    startDetached(_sendEndEvent(), "sending END");
  } else {
    _logRepeated("END", "No internet - skipping retry (not counting against limit)");
    _scheduleEndEventRetry();
  }
}

QCoro::Task<> ChunkUploadManager::handleEndEventAck() {
  auto alive = _alive;
  if (_endEventAckReceived) {
    _log("END", "END event ACK already received, ignoring duplicate");
    co_return;
  }
  if (!_endWritten) {
    // The session is not over on our side: wiping it now would lose the
    // recording that is still going on and the audio not yet sent.
    _log("END", "Session ended by the server before any END was sent - ignored, recording and files kept");
    co_return;
  }
  _settleRepeats();
  _log("END", "END event ACK received from server!", LogLevel::debug);
  _log("END", "Total retry attempts: " + std::to_string(_retryAttempts), LogLevel::debug);
  _endEventAckReceived = true;
  _endEventQueued = false;
  if (_endRetryTimer) _endRetryTimer->stop();
  _stopReconnectionLoop();
  {
    auto flush = _flushLog();
    co_await std::move(flush);
    if (!*alive) co_return;
  }
  auto wipe = _clearSessionStorage();
  co_await std::move(wipe);
  if (!*alive) co_return;
  {
    auto flush = _flushLog();
    co_await std::move(flush);
    if (!*alive) co_return;
  }
  if (onSessionComplete) {
    auto complete = onSessionComplete();
    co_await std::move(complete);
  }
}

QCoro::Task<> ChunkUploadManager::_clearSessionStorage() {
  auto alive = _alive;
  std::weak_ptr<bool> weakAlive = alive;
  ForgetLog log = [this, weakAlive](const std::string& text, const Fields& data) {
    auto guard = weakAlive.lock();
    const LogLevel level = forgetLineLevel(text);
    if (!guard || !*guard) return logLine(lcRecording(), level, "[CLEANUP] " + text);
    if (data.empty()) _log("CLEANUP", text, level);
    else _logData("CLEANUP", text, data, level);
  };
  try {
    // Files left out for their stamp: the service never had them.
    KeepChunkFile keep;
    if (!_skippedForStamp.empty())
      keep = [skipped = _skippedForStamp](const std::string& chunkId) { return skipped.count(chunkId) > 0; };
    auto wipe = forgetSession(sessionId, log, keep);
    co_await std::move(wipe);
  } catch (const std::exception& e) {
    log("ERROR clearing session storage", {{"error", errorText(e)}});
  }
}

QCoro::Task<> ChunkUploadManager::repairInterruptedWipes() {
  std::set<std::string> toWipe;
  std::set<std::string> lostRecords;
  try {
    for (const auto& c : UploadQueueStorage::getAllChunks()) {
      auto record = SessionMetadataStorage::getSession(c->sessionId);
      if (!record) lostRecords.insert(c->sessionId);
      else if (record->endEventAckReceived) toWipe.insert(c->sessionId);
    }
    for (const auto& s : SessionMetadataStorage::getAllSessions())
      if (s->endEventAckReceived) toWipe.insert(s->sessionId);
  } catch (const std::exception& e) {
    logLine(std::string("❌ Error finding interrupted session wipes: ") + e.what());
    co_return;
  }
  for (const auto& id : lostRecords) {
    // Its audio was never acknowledged as a whole: only the index goes.
    logLine("Chunk records of session " + id + " have no session record - dropped, its chunk files stay");
    try {
      auto rows = UploadQueueStorage::removeChunksForSessionAtomically(id);
      co_await std::move(rows);
    } catch (const std::exception& e) {
      logLine("Error dropping the chunk records of session " + id + ": " + e.what());
    }
  }
  for (const auto& id : toWipe) {
    logLine("🧹 Finishing interrupted wipe of session " + id);
    try {
      auto wipe = forgetSession(id);
      co_await std::move(wipe);
    } catch (const std::exception& e) {
      logLine("[CLEANUP] ERROR clearing session storage | error=" + std::string(e.what()));
    }
  }
}

}  // namespace norvo
