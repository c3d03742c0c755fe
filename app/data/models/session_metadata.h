#pragma once
// One recording session from its start until the service acknowledged its
// END. Stored in the "session_metadata" box under its session id.

#include <QDateTime>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/datasource/local/box_store.h"
#include "support/json.h"

namespace norvo {

class SessionMetadata final : public BoxObject {
 public:
  SessionMetadata(std::string sessionId, std::string title, QDateTime createdAt, int64_t totalChunks,
                  bool endEventSent, bool endEventAckReceived, int64_t channels, int64_t chunksStoredCount = 0,
                  QDateTime endTime = {}, int64_t elapsedSeconds = 0);

  std::string sessionId;
  std::string title;
  QDateTime createdAt;
  int64_t totalChunks;
  bool endEventSent;
  bool endEventAckReceived;
  int64_t chunksStoredCount;
  QDateTime endTime;  // invalid when absent
  int64_t elapsedSeconds;
  int64_t channels;

  // The recorder's elapsed time when known, else estimated from the chunk
  // count (a chunk holds 500 ms).
  int64_t durationSeconds() const;

  Json toJson() const;
  std::string toString() const;
};

class SessionMetadataAdapter {
 public:
  static constexpr int typeId = kSessionMetadataTypeId;
  static std::vector<uint8_t> write(const SessionMetadata& session);
  // Fields 0-5 are required; 6-9 take their defaults when missing, because
  // records written by older versions lack them.
  static std::shared_ptr<SessionMetadata> read(const std::vector<uint8_t>& body);
  bool operator==(const SessionMetadataAdapter&) const { return true; }
  size_t hash() const { return std::hash<int>{}(typeId); }
};

}  // namespace norvo
