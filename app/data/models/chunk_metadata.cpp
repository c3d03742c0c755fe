/*
 * Parses the epoch stamp out of chunk ids, names the chunk states, and turns a chunk's metadata
 * into JSON, a log line and a numbered-field record for the box store. The adapter's write and
 * read use the same field numbers 0 to 6, with the status stored as its enum index, and read
 * rejects any index outside 0 to 3. The resume fields sendFromByte and wireId go into neither JSON
 * nor the record.
 */
#include "data/models/chunk_metadata.h"

#include <algorithm>
#include <string_view>

namespace norvo {

// Example: "s1_1700000000123" gives tail "1700000000123", so 1700000000123. "abc" and "abc_" give
// nothing, and "a_12x" fails the digit check.
std::optional<int64_t> chunkIdStamp(const std::string& id) {
  const auto pos = id.rfind('_');
  // The pos + 1 test catches a trailing underscore, so an empty tail never counts as a stamp.
  if (pos == std::string::npos || pos + 1 >= id.size()) return std::nullopt;
  const std::string_view tail(id.data() + pos + 1, id.size() - pos - 1);
  // 18 digits always fit a signed 64-bit value.
  if (tail.size() > 18 || !std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Leading zeros are accepted, so "x_007" gives 7.
  int64_t value = 0;
  for (char c : tail) value = value * 10 + (c - '0');
  return value;
}

std::string toString(ChunkStatus status) {
  switch (status) {
    case ChunkStatus::pending: return "ChunkStatus.pending";
    case ChunkStatus::uploading: return "ChunkStatus.uploading";
    case ChunkStatus::uploaded: return "ChunkStatus.uploaded";
    case ChunkStatus::failed: return "ChunkStatus.failed";
  }
  // Reached only for a value outside the four enumerators; such a value prints as pending.
  return "ChunkStatus.pending";
}

ChunkMetadata::ChunkMetadata(std::string chunkId_, std::string sessionId_, std::string filePath_, int64_t sizeBytes_,
                             QDateTime createdAt_, int64_t retryCount_)
    : chunkId(std::move(chunkId_)),
      sessionId(std::move(sessionId_)),
      filePath(std::move(filePath_)),
      sizeBytes(sizeBytes_),
      createdAt(std::move(createdAt_)),
      retryCount(retryCount_) {}

Json ChunkMetadata::toJson() const {
  Json j;
  j["chunkId"] = chunkId;
  j["sessionId"] = sessionId;
  j["filePath"] = filePath;
  j["sizeBytes"] = sizeBytes;
  j["createdAt"] = isoLocal(createdAt);
  j["retryCount"] = retryCount;
  j["status"] = norvo::toString(status);
  return j;
}

std::string ChunkMetadata::toString() const {
  return "ChunkMetadata(id: " + chunkId + ", session: " + sessionId + ", status: " + norvo::toString(status) +
         ", retries: " + std::to_string(retryCount) + ")";
}

// These field numbers are the stored layout, and read looks up the same numbers, so a renumbering
// makes existing records unreadable.
std::vector<uint8_t> ChunkMetadataAdapter::write(const ChunkMetadata& c) {
  return writeRecordFields({{0, c.chunkId},
                            {1, c.sessionId},
                            {2, c.filePath},
                            {3, c.sizeBytes},
                            {4, toBoxInstant(c.createdAt)},
                            {5, c.retryCount},
                            {6, static_cast<int64_t>(c.status)}});
}

// A missing or wrongly typed field throws before any object is built.
std::shared_ptr<ChunkMetadata> ChunkMetadataAdapter::read(const std::vector<uint8_t>& body) {
  const auto f = readRecordFields(body);
  const int64_t status = requireRecordField<int64_t>(f, 6);
  // The index is checked before the cast, so an unknown stored number never becomes a ChunkStatus.
  if (status < 0 || status > 3) throw BoxFormatError("unknown chunk status " + std::to_string(status));
  auto chunk = std::make_shared<ChunkMetadata>(requireRecordField<std::string>(f, 0), requireRecordField<std::string>(f, 1),
                                               requireRecordField<std::string>(f, 2), requireRecordField<int64_t>(f, 3),
                                               fromBoxInstant(requireRecordField<BoxInstant>(f, 4)), requireRecordField<int64_t>(f, 5));
  // Status is not a constructor parameter; without this line every read chunk would come back
  // pending.
  chunk->status = static_cast<ChunkStatus>(status);
  return chunk;
}

}  // namespace norvo
