#pragma once
// One meeting as the service lists it, with the parts it nests.

#include <optional>
#include <string>
#include <vector>

#include "data/models/meeting_platform.h"
#include "support/json.h"

namespace norvo {

// Who shared a meeting.
struct Shared {
  std::optional<std::string> userId;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> sharedAt;
  static Shared fromJson(const Json& json);
  bool operator==(const Shared&) const = default;
};

// A space a meeting belongs to.
struct SpacesRef {
  std::optional<std::string> id;
  std::optional<std::string> title;
  static SpacesRef fromJson(const Json& json);
  bool operator==(const SpacesRef&) const = default;
};

struct CalendarMeetingDo {
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::optional<std::string> startTime;
  std::optional<std::string> endTime;
  std::optional<std::vector<std::string>> attendees;
  std::optional<std::string> meetingLink;
  std::optional<std::string> meetingType;
  std::optional<int64_t> risksCount;
  bool frameProvided = false;
  std::optional<double> duration;

  // DecodeError on a field of the wrong type or an unreadable start or end.
  static CalendarMeetingDo fromJson(const Json& json);
  MeetingPlatform platform() const { return meetingPlatformFrom(meetingLink, meetingType); }
};

}  // namespace norvo
