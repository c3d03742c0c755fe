#include "core/recording/acked_through_store.h"

#include <exception>

#include "core/recording/recording_prefs.h"
#include "support/clock.h"
#include "support/logging.h"
#include "support/tasks.h"

namespace norvo {

const AckedThroughStore& AckedThroughStore::instance() {
  static const AckedThroughStore store;
  return store;
}

QCoro::Task<int64_t> AckedThroughStore::get(std::string sessionId) const {
  try {
    co_return recordingPrefs()->getInt(_key(sessionId)).value_or(0);
  } catch (...) {
    logLine("[AckedThroughStore] get failed for " + sessionId + ": " + exceptionText(std::current_exception()));
  }
  co_return 0;
}

QCoro::Task<> AckedThroughStore::set(std::string sessionId, int64_t ms) const {
  try {
    recordingPrefs()->setInt(_key(sessionId), ms);
  } catch (...) {
    logLine("[AckedThroughStore] set failed for " + sessionId + ": " + exceptionText(std::current_exception()));
  }
  co_return;
}

QCoro::Task<> AckedThroughStore::clear(std::string sessionId) const {
  try {
    recordingPrefs()->remove(_key(sessionId));
  } catch (...) {
    logLine("[AckedThroughStore] clear failed for " + sessionId + ": " + exceptionText(std::current_exception()));
  }
  co_return;
}

AckedMarkPersister::AckedMarkPersister(Writer writer) : _writer(std::move(writer)) {
  if (!_writer) {
    _writer = [](const std::string& sessionId, int64_t ms) {
      startDetached(AckedThroughStore::instance().set(sessionId, ms), "acked mark write");
    };
  }
}

void AckedMarkPersister::persist(const std::string& sessionId, int64_t mark, bool force) {
  if (sessionId.empty() || mark <= 0) return;
  const int64_t now = appClock().monotonicMs();
  if (!force && _lastAckedPersistMs && now - *_lastAckedPersistMs < kMinIntervalMs) return;
  _lastAckedPersistMs = now;
  _writer(sessionId, mark);
}

}  // namespace norvo
