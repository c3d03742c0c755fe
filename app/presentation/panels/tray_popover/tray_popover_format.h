#pragma once
// The popover's texts, grouping and bar arithmetic as pure functions of the
// snapshot and the time, so the widgets only paint what these return. Dates
// and times are local and written with English names whatever the system's
// language.

#include <QDate>
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/desktop/panels/tray_popover/tray_popover_snapshot.h"

namespace norvo::tray_popover {

// "9:05 AM", "12:00 PM", "12:30 AM".
QString _formatTime12h(const QDateTime& time);
// "9:00 AM–9:30 AM": both ends as _formatTime12h, joined by an en dash.
QString _formatTimeRange(const QDateTime& start, const QDateTime& end);
// "Tue Mar 4".
QString _shortDate(const QDate& date);
// 45 → "45m", 60 → "1h", 90 → "1h 30m". Callers show none for 0 or fewer.
QString _formatDurationLabel(int64_t minutes);
// Whole minutes from start to end; 0 or fewer means no duration label.
int64_t _durationMinutes(const TrayPopoverMeeting& meeting);
// "In progress", "Starts now", "Starts in 5m", "Starts in 2h", "Starts in 2h 5m".
QString _captionFor(const TrayPopoverMeeting& meeting, const QDateTime& now);
// "MM:SS" under an hour, "H:MM:SS" from then on; frozen while paused.
QString _formattedElapsed(const TrayPopoverSnapshot& snapshot, int64_t nowMs);
// Whole seconds left of the disclosure notice, rounded up, never negative.
int64_t _noticeSecondsLeft(int64_t clipEndsAtMs, int64_t nowMs);
// "Today • Monday • 3 March".
QString _dayHeaderText(const QString& label, const QDate& date);

// Asset name of the meeting platform's icon, empty when none fits.
QString _platformIcon(const std::optional<std::string>& meetingType);

// The circles of the attendees' stack: three initials at most, then "+n".
std::vector<QString> _initials(const std::vector<std::string>& attendees);
int _initialsStackWidth(int circles);

// Which form the recording section takes, in order of precedence.
enum class RecordingSectionKind { critical, notice, startRecording, hidden, confirmDiscard, card };
RecordingSectionKind _recordingSectionFor(const TrayPopoverSnapshot& snapshot, bool confirmingDiscard);
// "Playing notice · 3s" while the clip plays, "Preparing notice…" otherwise.
QString _noticeText(const TrayPopoverSnapshot& snapshot, int64_t nowMs);

// The coming meetings under the next-meeting card: at most three rows in
// their day groups, and how many did not fit.
enum class MeetingGroupKind { today, tomorrow, later };
struct MeetingGroup {
  MeetingGroupKind kind;
  std::vector<const TrayPopoverMeeting*> meetings;
};
struct MeetingRows {
  std::vector<MeetingGroup> groups;  // only groups with rows, in day order
  int hidden = 0;                    // shown as "+ n more" under the last group
};
inline constexpr int kMaxMeetingRows = 3;
MeetingRows _buildMeetingRows(const TrayPopoverSnapshot& snapshot);

// Level bars: a value v stands min(1, 6v) × 20 + 4 pixels high.
double _barHeight(double value);
// The newest bar at a tick: the level ÷ 6 while it changed within 400 ms,
// else a low idle value.
double _nextBarValue(double lastLevel, std::optional<int64_t> lastChangeMs, int64_t nowMs);
inline constexpr int kLevelBarCount = 5;
inline constexpr int kLevelBarTickMs = 120;
inline constexpr int64_t kLevelFreshMs = 400;
inline constexpr double kIdleBarValue = 0.03;

}  // namespace norvo::tray_popover
