#pragma once
// The acked-through mark of each session in the preference store, so chunk
// files already covered by acknowledged frames are skipped, also after a
// restart. Failures are logged and never reach the caller.

#include <QCoroTask>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace norvo {

class AckedThroughStore {
 public:
  static std::string _key(const std::string& sessionId) { return "acked_through_ms_" + sessionId; }

  // 0 when absent or unreadable.
  QCoro::Task<int64_t> get(std::string sessionId) const;
  QCoro::Task<> set(std::string sessionId, int64_t ms) const;
  QCoro::Task<> clear(std::string sessionId) const;

  static const AckedThroughStore& instance();
};

// Writes a session's live mark at most once per second while acknowledgements
// arrive, and once more when forced (at stop). Writes are started, not awaited.
// The throttle runs on monotonic time so a wall clock stepping back cannot
// stall it.
class AckedMarkPersister {
 public:
  static constexpr int64_t kMinIntervalMs = 1000;
  using Writer = std::function<void(const std::string& sessionId, int64_t ms)>;

  // The default writer starts AckedThroughStore::set.
  explicit AckedMarkPersister(Writer writer = {});

  void persist(const std::string& sessionId, int64_t mark, bool force = false);

 private:
  Writer _writer;
  std::optional<int64_t> _lastAckedPersistMs;
};

}  // namespace norvo
