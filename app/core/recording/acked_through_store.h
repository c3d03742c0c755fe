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

// How far acknowledged frames reach into the first chunk file that the mark
// does not cover: its first `bytes` need not be sent again. The rest goes
// under a stamp after the last acknowledged frame (`afterFrameMs`), so the
// service puts it after the audio it already holds.
struct AckedPartialChunk {
  int64_t chunkStampMs = 0;
  int64_t bytes = 0;
  int64_t afterFrameMs = 0;
  bool operator==(const AckedPartialChunk&) const = default;
};

class AckedThroughStore {
 public:
  static std::string _key(const std::string& sessionId) { return "acked_through_ms_" + sessionId; }

  // 0 when absent or unreadable.
  QCoro::Task<int64_t> get(std::string sessionId) const;
  QCoro::Task<> set(std::string sessionId, int64_t ms) const;
  QCoro::Task<> clear(std::string sessionId) const;
  // Kept beside the mark, in the same transaction as the records of the turn
  // that sets it; nothing when the record store is not open (the whole
  // chunk file is then sent, as before).
  void setPartial(const std::string& sessionId, const AckedPartialChunk& partial) const;
  std::optional<AckedPartialChunk> getPartial(const std::string& sessionId) const;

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
