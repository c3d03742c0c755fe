#pragma once
// What the app remembers of a recording session outside the record store:
// session id, title, display text of its local start time, creation time.

#include <QDateTime>
#include <optional>
#include <string>

#include "support/json.h"

namespace norvo {

// The current local time as "dd MMM yyyy, hh:mm a" (e.g. "05 Mar 2024, 02:07 PM").
std::string getCurrentLocalTime();
std::string formatLocalTime(const QDateTime& time);

class VoiceNoteData {
 public:
  // A new note: local time text and creation time are now; no id, no title.
  VoiceNoteData();

  std::optional<std::string> sessionId;
  std::optional<std::string> title;
  std::optional<std::string> localTime;
  std::optional<QDateTime> createdAt;
  // Microseconds beyond createdAt's milliseconds (0-999), kept so a stored
  // six-digit fraction survives a round trip.
  int createdAtMicros = 0;

  // {"id", "title", "localTime", "createdAt"}; createdAt as local ISO text or null.
  Json toJson() const;
  // DecodeError for a non-object, a field of the wrong type or a createdAt
  // that is not ISO-8601 text.
  static VoiceNoteData fromJson(const Json& json);
  // Takes title, local time and creation time of `other`; keeps its own id.
  void clone(const VoiceNoteData& other);

  bool operator==(const VoiceNoteData&) const = default;
};

}  // namespace norvo
