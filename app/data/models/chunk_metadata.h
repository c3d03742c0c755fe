#pragma once
// One raw chunk file that still has to reach the service or awaits its
// acknowledgement. Stored in the "upload_queue" box under its chunk id.

#include <QDateTime>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/datasource/local/box_store.h"
#include "support/json.h"

namespace norvo {

// Stored by index: keep the order.
enum class ChunkStatus { pending = 0, uploading = 1, uploaded = 2, failed = 3 };

std::string toString(ChunkStatus status);  // "ChunkStatus.pending"

// The epoch-ms stamp after the last "_" of a chunk (or frame) id, when it is
// all digits; nothing otherwise.
std::optional<int64_t> chunkIdStamp(const std::string& id);

class ChunkMetadata final : public BoxObject {
 public:
  ChunkMetadata(std::string chunkId, std::string sessionId, std::string filePath, int64_t sizeBytes,
                QDateTime createdAt, int64_t retryCount = 0);

  std::string chunkId;
  std::string sessionId;
  std::string filePath;
  int64_t sizeBytes;
  QDateTime createdAt;
  int64_t retryCount;
  ChunkStatus status = ChunkStatus::pending;
  // Not stored: the first bytes of the file that acknowledged live frames
  // already delivered (set when a session is taken up again), and the id
  // the rest is sent under. The service orders audio by the id's stamp, so
  // the rest must sort after the last acknowledged frame.
  int64_t sendFromByte = 0;
  std::optional<std::string> wireId;
  const std::string& sendId() const { return wireId ? *wireId : chunkId; }

  Json toJson() const;
  std::string toString() const;
};

class ChunkMetadataAdapter {
 public:
  static constexpr int typeId = kChunkMetadataTypeId;
  static std::vector<uint8_t> write(const ChunkMetadata& chunk);
  // BoxFormatError when a field is missing or of the wrong kind.
  static std::shared_ptr<ChunkMetadata> read(const std::vector<uint8_t>& body);
  bool operator==(const ChunkMetadataAdapter&) const { return true; }
  size_t hash() const { return std::hash<int>{}(typeId); }
};

}  // namespace norvo
