/*
 * Holds a recording session's metadata and moves it between JSON, a log line and the box store's
 * numbered-field record. durationSeconds prefers the recorder's elapsed time and otherwise
 * estimates from the chunk count; toJson and toString both report it. The adapter writes fields 0
 * to 9. Read requires fields 0 to 5, while fields 6 to 9 fall back to defaults through
 * optionalField, and an absent end time stays an invalid QDateTime.
 */
#include "data/models/session_metadata.h"

namespace norvo {

// The parameter order puts channels before chunksStoredCount, so callers must pass them in that
// order. The members are still initialised in their declared order.
SessionMetadata::SessionMetadata(std::string sessionId_, std::string title_, QDateTime createdAt_,
                                 int64_t totalChunks_, bool endEventSent_, bool endEventAckReceived_,
                                 int64_t channels_, int64_t chunksStoredCount_, QDateTime endTime_,
                                 int64_t elapsedSeconds_)
    : sessionId(std::move(sessionId_)),
      title(std::move(title_)),
      createdAt(std::move(createdAt_)),
      totalChunks(totalChunks_),
      endEventSent(endEventSent_),
      endEventAckReceived(endEventAckReceived_),
      chunksStoredCount(chunksStoredCount_),
      endTime(std::move(endTime_)),
      elapsedSeconds(elapsedSeconds_),
      channels(channels_) {}

int64_t SessionMetadata::durationSeconds() const {
  if (elapsedSeconds > 0) return elapsedSeconds;
  // Used when elapsed is zero or negative. Example: 7 chunks give 7 * 500 / 1000 = 3 s, because
  // integer division drops the half second.
  return totalChunks * 500 / 1000;
}

Json SessionMetadata::toJson() const {
  Json j;
  j["sessionId"] = sessionId;
  j["title"] = title;
  j["createdAt"] = isoLocal(createdAt);
  // An absent end time is written as null rather than as text.
  j["endTime"] = endTime.isValid() ? Json(isoLocal(endTime)) : Json(nullptr);
  j["totalChunks"] = totalChunks;
  j["chunksStoredCount"] = chunksStoredCount;
  j["endEventSent"] = endEventSent;
  j["endEventAckReceived"] = endEventAckReceived;
  j["elapsedSeconds"] = elapsedSeconds;
  j["durationSeconds"] = durationSeconds();
  j["channels"] = channels;
  return j;
}

std::string SessionMetadata::toString() const {
  return "SessionMetadata(id: " + sessionId + ", title: " + title + ", chunks: " + std::to_string(totalChunks) +
         ", stored: " + std::to_string(chunksStoredCount) + ", elapsed: " + std::to_string(elapsedSeconds) +
         "s, duration: " + std::to_string(durationSeconds()) +
         "s, endTime: " + (endTime.isValid() ? isoLocal(endTime) : std::string("null")) +
         ", endAck: " + (endEventAckReceived ? "true" : "false") + ")";
}

// An invalid endTime is stored as an empty value in field 7, which read turns back into an invalid
// QDateTime.
std::vector<uint8_t> SessionMetadataAdapter::write(const SessionMetadata& s) {
  return writeRecordFields({{0, s.sessionId},
                            {1, s.title},
                            {2, toBoxInstant(s.createdAt)},
                            {3, s.totalChunks},
                            {4, s.endEventSent},
                            {5, s.endEventAckReceived},
                            {6, s.chunksStoredCount},
                            {7, s.endTime.isValid() ? BoxValue(toBoxInstant(s.endTime)) : BoxValue()},
                            {8, s.elapsedSeconds},
                            {9, s.channels}});
}

namespace {
// Missing and absent both give the fallback; any other kind is a fault.
template <typename T>
T optionalField(const std::map<int, BoxValue>& fields, int number, T fallback) {
  auto it = fields.find(number);
  // A key that is not there (an older record) and a stored empty value both give the fallback.
  if (it == fields.end() || std::holds_alternative<std::monostate>(it->second)) return fallback;
  const T* value = std::get_if<T>(&it->second);
  // A present value of another kind throws rather than being converted.
  if (!value) throw BoxFormatError("field " + std::to_string(number) + " has the wrong kind");
  return *value;
}
}  // namespace

std::shared_ptr<SessionMetadata> SessionMetadataAdapter::read(const std::vector<uint8_t>& body) {
  const auto f = readRecordFields(body);
  // INT64_MIN marks "no end time": a missing or empty field 7 yields it, and the constructor then
  // gets an invalid QDateTime.
  const auto endTime = optionalField<BoxInstant>(f, 7, BoxInstant{INT64_MIN});
  // The arguments follow the constructor's order, not the field numbers: field 9 (channels,
  // default 1) comes before field 6 (stored count, default 0), then the end time, then field 8
  // (elapsed, default 0).
  return std::make_shared<SessionMetadata>(
      requireRecordField<std::string>(f, 0), requireRecordField<std::string>(f, 1), fromBoxInstant(requireRecordField<BoxInstant>(f, 2)), requireRecordField<int64_t>(f, 3),
      requireRecordField<bool>(f, 4), requireRecordField<bool>(f, 5), optionalField<int64_t>(f, 9, 1), optionalField<int64_t>(f, 6, 0),
      endTime.utcMicros == INT64_MIN ? QDateTime() : fromBoxInstant(endTime), optionalField<int64_t>(f, 8, 0));
}

}  // namespace norvo
