#pragma once
// Which meeting service a calendar meeting runs on, from its type and link.

#include <optional>
#include <string>

namespace norvo {

enum class MeetingPlatform { googleMeet, zoom, teams, voiceNote, unknown };

MeetingPlatform meetingPlatformFromMeetingType(const std::optional<std::string>& type);
MeetingPlatform meetingPlatformFromMeetingLink(const std::optional<std::string>& link);
// The type wins; then the link; a meeting with no link at all is a voice note.
MeetingPlatform meetingPlatformFrom(const std::optional<std::string>& link, const std::optional<std::string>& type);

}  // namespace norvo
