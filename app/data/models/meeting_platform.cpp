/*
 * Maps a meeting's type text and link text to a MeetingPlatform. Both are trimmed and lowercased
 * first. The type is matched exactly against known names and the link by substring, and
 * meetingPlatformFrom combines the two with the type first.
 */
#include "data/models/meeting_platform.h"

#include <QString>

namespace norvo {

namespace {
// An absent value becomes an empty string, which both matchers report as unknown.
QString normalised(const std::optional<std::string>& v) {
  return v ? QString::fromStdString(*v).trimmed().toLower() : QString();
}
}  // namespace

MeetingPlatform meetingPlatformFromMeetingType(const std::optional<std::string>& type) {
  const QString t = normalised(type);
  if (t.isEmpty()) return MeetingPlatform::unknown;
  // Matching is exact after normalising, so " Google Meet" matches but "google-meet" does not.
  if (t == "googlemeet" || t == "google meet" || t == "gmeet") return MeetingPlatform::googleMeet;
  if (t == "zoom") return MeetingPlatform::zoom;
  if (t == "teams" || t == "microsoft teams" || t == "msteams") return MeetingPlatform::teams;
  if (t == "voice" || t == "voicenote" || t == "voice note" || t == "audio" || t == "recording")
    return MeetingPlatform::voiceNote;
  return MeetingPlatform::unknown;
}

MeetingPlatform meetingPlatformFromMeetingLink(const std::optional<std::string>& link) {
  const QString l = normalised(link);
  if (l.isEmpty()) return MeetingPlatform::unknown;
  if (l.contains("meet.google.")) return MeetingPlatform::googleMeet;
  if (l.contains("zoom.us")) return MeetingPlatform::zoom;
  if (l.contains("teams.live.")) return MeetingPlatform::teams;
  // Any link containing microsoft.com counts as Teams, not only meeting hosts.
  if (l.contains("teams.microsoft.") || l.contains("microsoft.com")) return MeetingPlatform::teams;
  return MeetingPlatform::unknown;
}

MeetingPlatform meetingPlatformFrom(const std::optional<std::string>& link, const std::optional<std::string>& type) {
  if (auto p = meetingPlatformFromMeetingType(type); p != MeetingPlatform::unknown) return p;
  if (auto p = meetingPlatformFromMeetingLink(link); p != MeetingPlatform::unknown) return p;
  if (link && !link->empty()) return MeetingPlatform::unknown;
  return MeetingPlatform::voiceNote;
}

}  // namespace norvo
