// The popover's texts, grouping and bar arithmetic as tables.

#include <gtest/gtest.h>

#include "presentation/panels/tray_popover/tray_popover_format.h"

namespace norvo::tray_popover {
namespace {

// Built without a time spec, so the result is a local time, like the decoded meeting starts.
QDateTime at(int y, int mo, int d, int h, int mi, int s = 0) { return QDateTime(QDate(y, mo, d), QTime(h, mi, s)); }

// The end is start + minutes × 60 seconds. Zero or negative minutes give an end at or before the
// start, which the duration test needs.
TrayPopoverMeeting meeting(std::string id, QDateTime start, int minutes = 30) {
  TrayPopoverMeeting m;
  m.id = std::move(id);
  m.start = start;
  m.end = start.addSecs(minutes * 60);
  return m;
}

// The texts checked here are built by pure functions, so each table row maps an input to its exact
// text.
TEST(TrayPopoverTimeTexts, ClockTimesDatesAndDurations) {
  struct Case {
    QDateTime time;
    QString twelveHour;
  } clocks[] = {{at(2025, 3, 4, 0, 5), "12:05 AM"},  {at(2025, 3, 4, 0, 30), "12:30 AM"},
                {at(2025, 3, 4, 9, 5), "9:05 AM"},   {at(2025, 3, 4, 11, 59), "11:59 AM"},
                {at(2025, 3, 4, 12, 0), "12:00 PM"}, {at(2025, 3, 4, 13, 7), "1:07 PM"},
                {at(2025, 3, 4, 23, 59), "11:59 PM"}};
  // Hour 0 reads as 12 AM and hour 12 as 12 PM. The hour has no leading zero, and the minutes are
  // always two digits.
  for (const auto& c : clocks) EXPECT_EQ(_formatTime12h(c.time), c.twelveHour) << c.twelveHour.toStdString();

  // Ranges read on the same 12-hour clock as the rows' start times.
  struct Range {
    QDateTime start, end;
    QString text;
  } ranges[] = {{at(2025, 3, 4, 9, 0), at(2025, 3, 4, 9, 30), "9:00 AM\u20139:30 AM"},
                {at(2025, 3, 4, 11, 30), at(2025, 3, 4, 12, 15), "11:30 AM\u201312:15 PM"},
                {at(2025, 3, 4, 12, 0), at(2025, 3, 4, 13, 0), "12:00 PM\u20131:00 PM"},
                {at(2025, 3, 4, 22, 24), at(2025, 3, 4, 22, 54), "10:24 PM\u201310:54 PM"},
                {at(2025, 3, 4, 23, 5), at(2025, 3, 5, 0, 0), "11:05 PM\u201312:00 AM"},
                {at(2025, 3, 5, 0, 0), at(2025, 3, 5, 0, 45), "12:00 AM\u201312:45 AM"}};
  // Each range joins two clock times with an en dash, and crossing midnight reads 11:05 PM–12:00
  // AM with no date.
  for (const auto& r : ranges) {
    EXPECT_EQ(_formatTimeRange(r.start, r.end), r.text) << r.text.toStdString();
    // Each end of a range is written as a row's start time is.
    EXPECT_TRUE(r.text.startsWith(_formatTime12h(r.start)) && r.text.endsWith(_formatTime12h(r.end)));
  }

  // A short date is the abbreviated weekday and month followed by the day number without padding.
  const std::pair<QDate, QString> dates[] = {{QDate(2025, 3, 4), "Tue Mar 4"},
                                            {QDate(2025, 12, 28), "Sun Dec 28"},
                                            {QDate(2026, 1, 5), "Mon Jan 5"}};
  for (const auto& [date, text] : dates) EXPECT_EQ(_shortDate(date), text);

  // Under 60 minutes gives "Nm". Whole hours drop the minutes, so 120 gives "2h", and otherwise
  // both are shown, so 90 gives "1h 30m".
  const std::pair<int64_t, QString> durations[] = {{1, "1m"},      {45, "45m"},      {59, "59m"}, {60, "1h"},
                                                   {90, "1h 30m"}, {120, "2h"}, {61, "1h 1m"}};
  for (const auto& [minutes, text] : durations) EXPECT_EQ(_formatDurationLabel(minutes), text) << minutes;

  // A day header is the label, the full weekday, then the day before the full month name, joined
  // by bullets.
  EXPECT_EQ(_dayHeaderText("Today", QDate(2025, 3, 3)), QString("Today \u2022 Monday \u2022 3 March"));
  EXPECT_EQ(_dayHeaderText("Tomorrow", QDate(2025, 9, 21)), QString("Tomorrow \u2022 Sunday \u2022 21 September"));
}

TEST(TrayPopoverTimeTexts, DurationMinutesOfAMeetingWhoseEndIsNotAfterItsStartAreNone) {
  const QDateTime start = at(2025, 3, 4, 10, 0);
  EXPECT_EQ(_durationMinutes(meeting("a", start, 45)), 45);
  // A zero or negative span only has to give no positive minutes; its exact value is left open.
  EXPECT_LE(_durationMinutes(meeting("b", start, 0)), 0);
  EXPECT_LE(_durationMinutes(meeting("c", start, -30)), 0);
  // 59 seconds are not a minute.
  TrayPopoverMeeting m = meeting("d", start, 0);
  // 59 seconds truncate to 0 minutes.
  m.end = start.addSecs(59);
  EXPECT_EQ(_durationMinutes(m), 0);
}

// A caption depends on how far ahead the start is and on isOngoing.
TEST(TrayPopoverTimeTexts, CaptionOfTheNextMeeting) {
  const QDateTime now = at(2025, 3, 4, 10, 0);
  // Traced: anything from 0 to 59'999 ms ahead is "Starts now" and -1 ms is "In progress". 2h 5m
  // 59s truncates to "2h 5m". isOngoing gives "In progress" even an hour ahead.
  struct Case {
    int64_t aheadMs;
    bool ongoing;
    QString caption;
  } cases[] = {
      {30'000, false, "Starts now"},
      {59'999, false, "Starts now"},
      {60'000, false, "Starts in 1m"},
      {(59 * 60 + 59) * 1000, false, "Starts in 59m"},
      {3600'000, false, "Starts in 1h"},
      {2 * 3600'000, false, "Starts in 2h"},
      {(2 * 3600 + 5 * 60) * 1000, false, "Starts in 2h 5m"},
      {(2 * 3600 + 5 * 60 + 59) * 1000, false, "Starts in 2h 5m"},
      {-1, false, "In progress"},
      {0, false, "Starts now"},
      {3600'000, true, "In progress"},
  };
  // Each meeting starts aheadMs from now and lasts the default thirty minutes.
  for (const auto& c : cases) {
    TrayPopoverMeeting m = meeting("m", now.addMSecs(c.aheadMs));
    m.isOngoing = c.ongoing;
    EXPECT_EQ(_captionFor(m, now), c.caption) << c.aheadMs;
  }
}

TEST(TrayPopoverTimeTexts, ElapsedTimeRunsFromTheStartAndFreezesWhilePaused) {
  // A fixed instant in epoch milliseconds; only differences from it matter here.
  const int64_t now = 1'700'000'000'000;
  // Traced: 3599 s gives "59:59" and 3600 s switches to "1:00:00", with an unpadded hour. 61'999
  // ms truncates to 61 s, "01:01". A start ahead of now shows "00:00". While paused only the
  // paused seconds count: 3725 s is 1 h 2 min 5 s, "1:02:05".
  struct Case {
    bool paused;
    std::optional<int64_t> startedAtMs;
    std::optional<int64_t> pausedSeconds;
    QString text;
  } cases[] = {
      {false, now - 3599'000, std::nullopt, "59:59"},
      {false, now - 3600'000, std::nullopt, "1:00:00"},
      {false, now - 36000'000, std::nullopt, "10:00:00"},
      {false, now - 61'999, std::nullopt, "01:01"},  // whole seconds, truncated
      {false, now + 5'000, std::nullopt, "00:00"},   // a start ahead of the clock
      {false, std::nullopt, std::nullopt, "00:00"},
      {true, now - 999'000, 12, "00:12"},           // paused: the start does not count
      {true, now - 999'000, std::nullopt, "00:00"},
      {true, std::nullopt, 3725, "1:02:05"},
  };
  // Each case starts from a default snapshot with only the recording fields set.
  for (const auto& c : cases) {
    TrayPopoverSnapshot s;
    s.isRecording = true;
    s.isPaused = c.paused;
    s.recordingStartedAtMs = c.startedAtMs;
    s.recordingPausedElapsedSeconds = c.pausedSeconds;
    EXPECT_EQ(_formattedElapsed(s, now), c.text) << c.text.toStdString();
  }
}

// Remaining milliseconds round up to whole seconds: 2100 ms and 3000 ms both give 3 s, and a time
// already past gives 0 s. Without an end time, or in any other phase, the text is the preparing
// one.
TEST(TrayPopoverTimeTexts, DisclosureNoticeCountsWholeSecondsUp) {
  const int64_t now = 1'700'000'000'000;
  TrayPopoverSnapshot s;
  s.disclosurePhase = DisclosurePhase::announcing;
  s.disclosureClipEndsAtMs = now + 2100;
  EXPECT_EQ(_noticeText(s, now), QString("Playing notice \u00B7 3s"));
  s.disclosureClipEndsAtMs = now + 3000;
  EXPECT_EQ(_noticeText(s, now), QString("Playing notice \u00B7 3s"));
  s.disclosureClipEndsAtMs = now - 500;
  EXPECT_EQ(_noticeText(s, now), QString("Playing notice \u00B7 0s"));
  s.disclosureClipEndsAtMs.reset();
  EXPECT_EQ(_noticeText(s, now), QString("Preparing notice\u2026"));
  s.disclosurePhase = DisclosurePhase::unmuting;
  s.disclosureClipEndsAtMs = now + 2100;
  EXPECT_EQ(_noticeText(s, now), QString("Preparing notice\u2026"));
}

// The table fixes the order of the forms: the critical phase before everything; the
// preparing-to-confirming phases as a notice, even when not recording; not recording as the start
// row; a visible pill or main window (and the done phase) as hidden; then the discard question;
// then the card.
TEST(TrayPopoverRecordingSection, FirstMatchingFormWins) {
  using K = RecordingSectionKind;
  using P = DisclosurePhase;
  struct Case {
    DisclosurePhase phase;
    bool recording, pill, mainWindow, confirming;
    K kind;
  } cases[] = {
      {P::critical, true, true, true, true, K::critical},
      {P::preparing, false, false, false, false, K::notice},
      {P::unmuting, true, false, false, false, K::notice},
      {P::announcing, true, false, false, true, K::notice},
      {P::restoring, true, false, false, false, K::notice},
      {P::confirming, true, false, false, false, K::notice},
      {P::idle, false, false, false, true, K::startRecording},
      {P::blocked, false, true, false, false, K::startRecording},
      {P::idle, true, true, false, true, K::hidden},
      {P::done, true, false, true, false, K::hidden},
      {P::idle, true, false, false, true, K::confirmDiscard},
      {P::idle, true, false, false, false, K::card},
  };
  // name(c.phase) is printed with the flags so a failing row can be told apart.
  for (const auto& c : cases) {
    TrayPopoverSnapshot s;
    s.disclosurePhase = c.phase;
    s.isRecording = c.recording;
    s.isPillVisible = c.pill;
    s.isMainWindowVisible = c.mainWindow;
    EXPECT_EQ(_recordingSectionFor(s, c.confirming), c.kind) << name(c.phase) << c.recording << c.pill << c.confirming;
  }
}

TEST(TrayPopoverMeetingRows, ThreeRowsInDayGroupsAndTheRestCounted) {
  const QDateTime base = at(2025, 3, 4, 9, 0);
  // Builds n meetings one hour apart from base, with ids made of the prefix and an index.
  auto list = [&](const std::string& prefix, int n) {
    std::vector<TrayPopoverMeeting> out;
    for (int i = 0; i < n; ++i) out.push_back(meeting(prefix + std::to_string(i), base.addSecs(i * 3600)));
    return out;
  };
  // Traced: all groups together show at most three rows and hidden counts the rest. With six today
  // and t0 as next, t0 is left out, t1 to t3 show and 2 are hidden. With four tomorrow and two
  // later, three tomorrow rows fill the space and no later group appears.
  struct Case {
    const char* name;
    int today, tomorrow, later;
    std::optional<std::string> next;  // id of the next meeting
    std::vector<std::pair<MeetingGroupKind, std::vector<std::string>>> groups;
    int hidden;
  } cases[] = {
      {"nothing", 0, 0, 0, std::nullopt, {}, 0},
      {"five today besides the next", 6, 0, 0, "t0",
       {{MeetingGroupKind::today, {"t1", "t2", "t3"}}}, 2},
      {"one today, four later", 1, 0, 4, std::nullopt,
       {{MeetingGroupKind::today, {"t0"}}, {MeetingGroupKind::later, {"l0", "l1"}}}, 2},
      {"next of tomorrow stays in its group", 0, 2, 0, "m0",
       {{MeetingGroupKind::tomorrow, {"m0", "m1"}}}, 0},
      {"the only today meeting is the next", 1, 1, 1, "t0",
       {{MeetingGroupKind::tomorrow, {"m0"}}, {MeetingGroupKind::later, {"l0"}}}, 0},
      {"exactly three", 1, 1, 1, std::nullopt,
       {{MeetingGroupKind::today, {"t0"}}, {MeetingGroupKind::tomorrow, {"m0"}}, {MeetingGroupKind::later, {"l0"}}},
       0},
      {"tomorrow fills them all", 0, 4, 2, std::nullopt, {{MeetingGroupKind::tomorrow, {"m0", "m1", "m2"}}}, 3},
  };
  // The groups hold pointers into s, so the ids are read while the snapshot is still alive.
  for (const auto& c : cases) {
    TrayPopoverSnapshot s;
    s.today = list("t", c.today);
    s.tomorrow = list("m", c.tomorrow);
    s.later = list("l", c.later);
    if (c.next) s.next = meeting(*c.next, base);
    // A next meeting is left out of today but stays in tomorrow, and a today group with nothing
    // left in it is omitted.
    const MeetingRows rows = _buildMeetingRows(s);
    std::vector<std::pair<MeetingGroupKind, std::vector<std::string>>> got;
    for (const auto& g : rows.groups) {
      got.push_back({g.kind, {}});
      for (const auto* m : g.meetings) got.back().second.push_back(m->id);
    }
    EXPECT_EQ(got, c.groups) << c.name;
    EXPECT_EQ(rows.hidden, c.hidden) << c.name;
  }
}

TEST(TrayPopoverMeetingRows, InitialsAndPlatformIcons) {
  // Each circle is the first character of a name, uppercased. Five names give three circles and
  // "+2". A two-byte é uppercases to É, and a character outside the basic plane is kept whole
  // rather than split.
  const std::pair<std::vector<std::string>, std::vector<QString>> stacks[] = {
      {{}, {}},
      {{"ann", "Bob", "carl"}, {"A", "B", "C"}},
      {{"ann", "bob", "carl", "dee", "eve"}, {"A", "B", "C", "+2"}},
      {{"\xC3\xA9lodie"}, {"\u00C9"}},
      {{"\xF0\x9F\x98\x80 smile"}, {"\U0001F600"}},  // a character outside the basic plane stays whole
  };
  for (const auto& [attendees, circles] : stacks) EXPECT_EQ(_initials(attendees), circles);
  // One circle is 16 wide; four circles add 33 to that.
  EXPECT_EQ(_initialsStackWidth(1), 16);
  EXPECT_EQ(_initialsStackWidth(4), 16 + 33);

  // Icons are matched on the text of the meeting type, in either case and with extra words around
  // the match. An unknown type, an empty one or none gives an empty icon name.
  const std::pair<std::optional<std::string>, QString> icons[] = {
      {"Zoom", "ic_zoom_small"},          {"Google Meet", "ic_gmeet_small"}, {"google", "ic_gmeet_small"},
      {"MS Teams", "icon_microsoft_teams"}, {"Teams meeting", "icon_microsoft_teams"},
      {"webex", ""},                      {std::nullopt, ""},               {"", ""},
  };
  for (const auto& [type, icon] : icons) EXPECT_EQ(_platformIcon(type), icon) << type.value_or("<none>");
}

TEST(TrayPopoverLevelBars, HeightsAndTheNewestValue) {
  // Traced: 0 gives the 4 minimum, 0.03 gives 7.6 and 0.1 gives 16, a rise of 120 per unit. From
  // 1/6 on, the height is capped at 24.
  const std::pair<double, double> heights[] = {{0.0, 4.0}, {0.03, 7.6}, {0.1, 16.0}, {1.0 / 6, 24.0}, {0.5, 24.0}};
  for (const auto& [v, h] : heights) EXPECT_NEAR(_barHeight(v), h, 1e-9) << v;
  // A fresh level l gives a bar l × 20 + 4 high; a stale one the idle height.
  EXPECT_NEAR(_barHeight(_nextBarValue(0.6, 1000, 1399)), 0.6 * 20 + 4, 1e-9);
  EXPECT_DOUBLE_EQ(_nextBarValue(0.6, 1000, 1400), kIdleBarValue);
  EXPECT_DOUBLE_EQ(_nextBarValue(0.6, std::nullopt, 0), kIdleBarValue);
}

}  // namespace
}  // namespace norvo::tray_popover
