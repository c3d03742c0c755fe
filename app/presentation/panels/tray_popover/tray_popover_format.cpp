/*
 * Pure helpers that turn the tray popover snapshot and a given time into display strings, grouped
 * meeting rows and level-bar heights. Nothing here holds state, so the view calls them again on
 * every rebuild or clock refresh. Day and month names come from fixed English tables indexed by
 * Qt's 1-based weekday and month numbers, and the times are built by hand rather than from a
 * locale. The level-bar pair works as a unit: _nextBarValue divides a level by 6 and _barHeight
 * multiplies by 6 again, so a level of 1 fills a bar.
 */
#include "presentation/panels/tray_popover/tray_popover_format.h"

#include <algorithm>

#include "ui_kit/app_strings.h"

namespace norvo::tray_popover {

namespace {

// Indexed by QDate::dayOfWeek() − 1, so Monday (1) is entry 0 and Sunday (7) is entry 6; the month
// tables likewise use month() − 1.
const char* const kWeekdays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
const char* const kWeekdaysShort[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kMonthsShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Zero-pads to two places in base 10: 5 → "05", 12 → "12".
QString twoDigits(int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }

}  // namespace

QString _formatTime12h(const QDateTime& time) {
  const int hour = time.time().hour();
  // Hour 0 becomes 12 (12 AM), hour 12 stays 12 (12 PM), and 13 becomes 1 PM; the hour has no
  // leading zero.
  const int h12 = hour % 12 == 0 ? 12 : hour % 12;
  return QString::number(h12) + ':' + twoDigits(time.time().minute()) + (hour < 12 ? " AM" : " PM");
}

// The same 12-hour times as the meeting rows, so the popover never mixes
// two clocks.
QString _formatTimeRange(const QDateTime& start, const QDateTime& end) {
  return _formatTime12h(start) + QChar(0x2013) + _formatTime12h(end);
}

QString _shortDate(const QDate& date) {
  return QString::fromLatin1(kWeekdaysShort[date.dayOfWeek() - 1]) + ' ' +
         QString::fromLatin1(kMonthsShort[date.month() - 1]) + ' ' + QString::number(date.day());
}

// Under an hour only minutes show, and whole hours drop the minute part; anything else splits, so
// 135 → "2h 15m".
QString _formatDurationLabel(int64_t minutes) {
  if (minutes < 60) return QString::number(minutes) + 'm';
  if (minutes % 60 == 0) return QString::number(minutes / 60) + 'h';
  return QString::number(minutes / 60) + "h " + QString::number(minutes % 60) + 'm';
}

int64_t _durationMinutes(const TrayPopoverMeeting& meeting) {
  // Integer division truncates toward zero, so 59.9 seconds counts as 0 minutes and gets no label;
  // an end before the start gives a negative count.
  return (meeting.end.toMSecsSinceEpoch() - meeting.start.toMSecsSinceEpoch()) / 60000;
}

QString _captionFor(const TrayPopoverMeeting& meeting, const QDateTime& now) {
  if (meeting.isOngoing) return QStringLiteral("In progress");
  // A meeting not flagged ongoing whose start has already passed is still called "In progress".
  const int64_t d = meeting.start.toMSecsSinceEpoch() - now.toMSecsSinceEpoch();
  if (d < 0) return QStringLiteral("In progress");
  // Minutes and hours are both truncated from the same millisecond gap. 7,500,000 ms is 125
  // minutes and 2 hours; 125 ≠ 120, so the caption is "Starts in 2h 5m". 59,999 ms is 0 minutes
  // and gives "Starts now".
  const int64_t m = d / 60000;
  if (m < 1) return QStringLiteral("Starts now");
  if (m < 60) return QStringLiteral("Starts in %1m").arg(m);
  const int64_t h = d / 3600000;
  if (m == 60 * h) return QStringLiteral("Starts in %1h").arg(h);
  return QStringLiteral("Starts in %1h %2m").arg(h).arg(m - 60 * h);
}

QString _formattedElapsed(const TrayPopoverSnapshot& snapshot, int64_t nowMs) {
  int64_t s = 0;
  // While paused, the stored elapsed seconds show unchanged, so the clock stands still; otherwise
  // they are counted from the start time. With neither value the clock reads 00:00.
  if (snapshot.isPaused)
    s = snapshot.recordingPausedElapsedSeconds.value_or(0);
  else if (snapshot.recordingStartedAtMs)
    s = (nowMs - *snapshot.recordingStartedAtMs) / 1000;
  // Clamped so that a start time slightly ahead of nowMs cannot print a negative clock.
  s = std::max<int64_t>(s, 0);
  const int64_t h = s / 3600;
  const QString mmss = twoDigits(static_cast<int>(s % 3600 / 60)) + ':' + twoDigits(static_cast<int>(s % 60));
  // 3725 s gives h = 1 and "02:05", so "1:02:05"; 125 s gives "02:05". Hours are not padded.
  return h < 1 ? mmss : QString::number(h) + ':' + mmss;
}

int64_t _noticeSecondsLeft(int64_t clipEndsAtMs, int64_t nowMs) {
  const int64_t left = clipEndsAtMs - nowMs;
  // Rounds up: 2,001 ms left → 3 s and 1,000 ms → 1 s. At or past the end it returns 0.
  return left <= 0 ? 0 : (left + 999) / 1000;
}

QString _dayHeaderText(const QString& label, const QDate& date) {
  const QString sep = QStringLiteral(" \u2022 ");
  return label + sep + QString::fromLatin1(kWeekdays[date.dayOfWeek() - 1]) + sep + QString::number(date.day()) +
         ' ' + QString::fromLatin1(kMonths[date.month() - 1]);
}

QString _platformIcon(const std::optional<std::string>& meetingType) {
  // A missing type reads as empty and matches no platform. Matching is case-insensitive and works
  // on substrings.
  const QString type = QString::fromStdString(meetingType.value_or("")).toLower();
  // Teams before Meet: "Teams meeting" holds both.
  if (type.contains("zoom")) return QStringLiteral("ic_zoom_small");
  if (type.contains("teams")) return QStringLiteral("icon_microsoft_teams");
  if (type.contains("meet") || type.contains("google")) return QStringLiteral("ic_gmeet_small");
  return {};
}

std::vector<QString> _initials(const std::vector<std::string>& attendees) {
  std::vector<QString> circles;
  // Only the first three attendees get a circle, and the rest are counted as "+n". Five names give
  // three initials and "+2".
  for (size_t i = 0; i < attendees.size() && i < 3; ++i) {
    const QString text = QString::fromStdString(attendees[i]);
    // A whole character, also when it lies outside the basic plane.
    const int len = !text.isEmpty() && text.at(0).isHighSurrogate() && text.size() > 1 ? 2 : 1;
    circles.push_back(text.left(len).toUpper());
  }
  if (attendees.size() > 3) circles.push_back(QStringLiteral("+%1").arg(attendees.size() - 3));
  return circles;
}

// The first circle is 16 px wide and each further one adds 11, because the circles overlap by 5.
// Four circles → 16 + 33 = 49.
int _initialsStackWidth(int circles) { return circles <= 0 ? 0 : 16 + 11 * (circles - 1); }

RecordingSectionKind _recordingSectionFor(const TrayPopoverSnapshot& snapshot, bool confirmingDiscard) {
  // Disclosure phases win over everything else. Any phase not listed falls through to the
  // recording state.
  switch (snapshot.disclosurePhase) {
    case DisclosurePhase::critical: return RecordingSectionKind::critical;
    case DisclosurePhase::preparing:
    case DisclosurePhase::unmuting:
    case DisclosurePhase::announcing:
    case DisclosurePhase::restoring:
    case DisclosurePhase::confirming: return RecordingSectionKind::notice;
    default: break;
  }
  if (!snapshot.isRecording) return RecordingSectionKind::startRecording;
  // A running recording that the pill or the main window already shows hides the section.
  if (snapshot.isPillVisible || snapshot.isMainWindowVisible) return RecordingSectionKind::hidden;
  return confirmingDiscard ? RecordingSectionKind::confirmDiscard : RecordingSectionKind::card;
}

QString _noticeText(const TrayPopoverSnapshot& snapshot, int64_t nowMs) {
  if (snapshot.disclosurePhase == DisclosurePhase::announcing && snapshot.disclosureClipEndsAtMs)
    return QStringLiteral("Playing notice \u00B7 ") +
           QString::fromStdString(AppStrings::disclosure_pill_seconds(
               _noticeSecondsLeft(*snapshot.disclosureClipEndsAtMs, nowMs)));
  return QStringLiteral("Preparing notice\u2026");
}

MeetingRows _buildMeetingRows(const TrayPopoverSnapshot& snapshot) {
  struct Entry {
    MeetingGroupKind kind;
    const TrayPopoverMeeting* meeting;
  };
  std::vector<Entry> joined;
  // The meeting already on the next-meeting card is left out of today's list. Entries keep the
  // order today, tomorrow, later, so equal kinds always sit next to each other.
  for (const auto& m : snapshot.today)
    if (!snapshot.next || m.id != snapshot.next->id) joined.push_back({MeetingGroupKind::today, &m});
  for (const auto& m : snapshot.tomorrow) joined.push_back({MeetingGroupKind::tomorrow, &m});
  for (const auto& m : snapshot.later) joined.push_back({MeetingGroupKind::later, &m});

  MeetingRows rows;
  // Two today rows and three tomorrow rows: three are shown (today 2, tomorrow 1), and hidden = 2.
  const size_t shown = std::min<size_t>(joined.size(), kMaxMeetingRows);
  rows.hidden = static_cast<int>(joined.size() - shown);
  for (size_t i = 0; i < shown; ++i) {
    // A group starts only when the kind changes, so each kind appears at most once and empty days
    // get no group.
    if (rows.groups.empty() || rows.groups.back().kind != joined[i].kind)
      rows.groups.push_back({joined[i].kind, {}});
    // The pointers point into the snapshot's vectors and are valid only while that snapshot lives.
    rows.groups.back().meetings.push_back(joined[i].meeting);
  }
  return rows;
}

// 0 → 4 px, the idle 0.03 → 7.6 px, and any value from 1/6 up → 24 px.
double _barHeight(double value) { return std::min(1.0, 6.0 * value) * 20.0 + 4.0; }

double _nextBarValue(double lastLevel, std::optional<int64_t> lastChangeMs, int64_t nowMs) {
  // A level that has not changed for 400 ms or more counts as silence and gives the idle value, so
  // the bars settle low instead of holding the last reading.
  if (lastChangeMs && nowMs - *lastChangeMs < kLevelFreshMs) return lastLevel / 6.0;
  return kIdleBarValue;
}

}  // namespace norvo::tray_popover
