/*
 * Reads and writes each session's acked-through mark and partial-chunk record, preferring the
 * upload-queue box and falling back to the preference store. Every accessor catches all exceptions
 * and logs them, so callers only see 0, nothing or no effect. AckedMarkPersister throttles live
 * writes of the mark and starts them through a writer that is, by default, AckedThroughStore::set.
 */
#include "core/recording/acked_through_store.h"

#include <algorithm>
#include <exception>

#include "core/recording/recording_prefs.h"
#include "data/datasource/local/box_store.h"
#include "support/clock.h"
#include "support/logging.h"
#include "support/tasks.h"

namespace norvo {

const AckedThroughStore& AckedThroughStore::instance() {
  // A function-local static, built on first use; it has no members, so every call works on the
  // same storage.
  static const AckedThroughStore store;
  return store;
}

// The mark lives in the upload-queue box, where it is written in the same
// transaction as the chunk records of its turn; the preference store held it
// before, so a mark stored there by an earlier version is still read (and
// cleared), never written again. Without the box (it failed to open) the
// preference store keeps it, so nothing is lost.
QCoro::Task<int64_t> AckedThroughStore::get(std::string sessionId) const {
  try {
    int64_t mark = 0;
    if (UploadQueueStorage::isOpen()) mark = UploadQueueStorage::ackedThrough(sessionId).value_or(0);
    // The larger of the two stores wins: box 5,000 and preferences 7,000 give 7,000; a session
    // found in neither gives 0.
    co_return std::max(mark, recordingPrefs()->getInt(_key(sessionId)).value_or(0));
  } catch (...) {
    logLine("[AckedThroughStore] get failed for " + sessionId + ": " + exceptionText(std::current_exception()));
  }
  co_return 0;
}

QCoro::Task<> AckedThroughStore::set(std::string sessionId, int64_t ms) const {
  try {
    // Writes to one store only: the box when it is open, otherwise the preference store.
    if (UploadQueueStorage::isOpen())
      UploadQueueStorage::stageAckedThrough(sessionId, ms);
    else
      recordingPrefs()->setInt(_key(sessionId), ms);
  } catch (...) {
    logLine("[AckedThroughStore] set failed for " + sessionId + ": " + exceptionText(std::current_exception()));
  }
  co_return;
}

void AckedThroughStore::setPartial(const std::string& sessionId, const AckedPartialChunk& partial) const {
  try {
    if (UploadQueueStorage::isOpen())
      UploadQueueStorage::stageAckedPartial(sessionId, partial.chunkStampMs, partial.bytes, partial.afterFrameMs);
  } catch (...) {
    logLine("[AckedThroughStore] set partial failed for " + sessionId + ": " + exceptionText(std::current_exception()));
  }
}

std::optional<AckedPartialChunk> AckedThroughStore::getPartial(const std::string& sessionId) const {
  try {
    if (!UploadQueueStorage::isOpen()) return std::nullopt;
    const auto stored = UploadQueueStorage::ackedPartial(sessionId);
    if (!stored) return std::nullopt;
    AckedPartialChunk partial{stored->chunkStampMs, stored->bytes, stored->afterFrameMs};
    // A partial record with any field at zero or below is treated as absent.
    if (partial.chunkStampMs <= 0 || partial.bytes <= 0 || partial.afterFrameMs <= 0) return std::nullopt;
    return partial;
  } catch (...) {
    logLine("[AckedThroughStore] get partial failed for " + sessionId + ": " + exceptionText(std::current_exception()));
  }
  return std::nullopt;
}

QCoro::Task<> AckedThroughStore::clear(std::string sessionId) const {
  try {
    // Both stores are cleared, so a mark left in the preference store cannot come back through
    // get()'s maximum.
    if (UploadQueueStorage::isOpen()) UploadQueueStorage::removeAckedThrough(sessionId);
    auto prefs = recordingPrefs();
    if (prefs->getInt(_key(sessionId))) prefs->remove(_key(sessionId));
  } catch (...) {
    logLine("[AckedThroughStore] clear failed for " + sessionId + ": " + exceptionText(std::current_exception()));
  }
  co_return;
}

AckedMarkPersister::AckedMarkPersister(Writer writer) : _writer(std::move(writer)) {
  // An empty writer is replaced by one that starts AckedThroughStore::set without awaiting it.
  if (!_writer) {
    _writer = [](const std::string& sessionId, int64_t ms) {
      startDetached(AckedThroughStore::instance().set(sessionId, ms), "acked mark write");
    };
  }
}

void AckedMarkPersister::persist(const std::string& sessionId, int64_t mark, bool force) {
  // An empty session id or a mark of zero or below is never written, and is not counted by the
  // throttle either.
  if (sessionId.empty() || mark <= 0) return;
  const int64_t now = appClock().monotonicMs();
  // The throttle keeps one timestamp for all sessions. Example: after a write at 10,000 ms, a call
  // at 10,400 is skipped and one at 11,000 is written; a forced call writes at once and restarts
  // the interval.
  if (!force && _lastAckedPersistMs && now - *_lastAckedPersistMs < kMinIntervalMs) return;
  _lastAckedPersistMs = now;
  _writer(sessionId, mark);
}

}  // namespace norvo
