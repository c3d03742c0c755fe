// The popover's screen driven through its bridge the way the host drives it:
// states over the real messenger, presses read back as the "action" calls
// the host receives, time on a fake clock.

#include <gtest/gtest.h>

#include <QLayout>
#include <QEnterEvent>
#include <QTest>
#include <QToolTip>

#include "common/fake_engine_context.h"
#include "module/composition_root.h"
#include "presentation/panels/common/panel_paint.h"
#include "presentation/panels/tray_popover/tray_popover_view.h"
#include "presentation/panels/tray_popover/tray_popover_widgets.h"
#include "tray_popover/tray_popover_fixture.h"

namespace norvo::tray_popover {
namespace {

using norvo::testing::drainEvents;
using norvo::testing::meetingMap;
using norvo::testing::PopoverHost;
using norvo::testing::ScopedFakeClock;

using Rows = std::vector<std::string>;

// The times are built in local time so the texts read on the same clock as the popover's.
const QDateTime kNowLocal(QDate(2025, 3, 4), QTime(10, 0));  // a Tuesday
// The fake clock starts at this instant, in epoch milliseconds.
const int64_t kNow = kNowLocal.toMSecsSinceEpoch();
constexpr int64_t kMin = 60'000;
constexpr int64_t kDay = 24 * 3600'000;

// Only the flags are set; every other key takes its decoded default.
EncodableMap signedIn() {
  return EncodableMap{{"isAuthenticated", true}, {"isRecording", false}, {"isPaused", false},
                      {"isPillVisible", false},  {"isMainWindowVisible", false}};
}
// The start 65 s back shows as "01:05". When paused, the 42 paused seconds show instead as
// "00:42".
EncodableMap recording(bool paused = false) {
  EncodableMap m = signedIn();
  m.set("isRecording", true);
  m.set("isPaused", paused);
  m.set("recordingStartedAtMs", kNow - 65'000);
  m.set("recordingPausedElapsedSeconds", paused ? EncodableValue(int64_t{42}) : EncodableValue());
  return m;
}
// Returns a changed copy, so states can be built by nesting.
EncodableMap set(EncodableMap m, const std::string& key, EncodableValue v) {
  m.set(EncodableValue(key), std::move(v));
  return m;
}
// n meetings one hour apart from firstStart, each lasting 30 minutes and titled "Meeting " plus
// its id.
EncodableList meetings(const std::string& prefix, int n, int64_t firstStart) {
  EncodableList out;
  for (int i = 0; i < n; ++i)
    out.emplace_back(meetingMap(prefix + std::to_string(i), firstStart + i * 60 * kMin, firstStart + i * 60 * kMin + 30 * kMin,
                                "Meeting " + prefix + std::to_string(i)));
  return out;
}

// Widgets without a "text" property give an empty string, and describe then falls back to the
// object name.
QString textOf(const QObject* w) { return w->property("text").toString(); }

class TrayPopoverViewTest : public ::testing::Test {
 protected:
  // Showing at a fixed size and then draining events lets the first layout happen, and lets
  // "ready" reach the host, before any test pushes a state.
  TrayPopoverViewTest() {
    app.resize(320, 480);
    app.show();
    drainEvents();
  }
  // The reply only proves the bridge decoded the state; draining lets the view rebuild before it
  // is inspected.
  void push(const EncodableMap& state) {
    ASSERT_EQ(host.setState(state).kind, MethodResult::Kind::success);
    drainEvents();
  }
  // The body top to bottom: each visible row's object name, with its text when
  // it has one; the recording section shows as the form it takes.
  Rows body() {
    Rows rows;
    // Only widget items are read, and hidden widgets are skipped, so the rows are what the user
    // sees.
    QLayout* layout = app.view()->body()->layout();
    for (int i = 0; i < layout->count(); ++i) {
      QWidget* w = layout->itemAt(i)->widget();
      if (!w || w->isHidden()) continue;
      // The section's visible direct children stand in for it, which shows which form it has
      // taken.
      if (w->objectName() == "recordingSection") {
        for (auto* child : w->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
          if (!child->isHidden()) rows.push_back(describe(child));
        continue;
      }
      rows.push_back(describe(w));
    }
    return rows;
  }
  // The object name, plus ": text" when the widget has text.
  static std::string describe(QWidget* w) {
    const QString text = textOf(w);
    return (text.isEmpty() ? w->objectName() : w->objectName() + ": " + text).toStdString();
  }
  // A missing widget is recorded as a failure, but a null is still returned, so callers that go on
  // must check it.
  template <typename T = QWidget>
  T* find(const QString& name) {
    auto* w = app.findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name.toStdString();
    return w;
  }
  // The click lands at the widget's centre. Draining afterwards lets the action call reach the
  // host before it is read.
  void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    drainEvents();
  }

  // Declared first, so the fake clock is installed before the app is built and every timer the app
  // starts follows it. It is uninstalled last, after the app is gone.
  ScopedFakeClock time{kNow};
  PopoverHost host;
  TrayPopoverApp app{host.engineEnd()};
};

// Each case pushes a whole state, so no row carries over from the case before.
TEST_F(TrayPopoverViewTest, BodyCompositionByState) {
  // Before any state: signed out.
  EXPECT_EQ(body(), (Rows{"menuRow_open_main: Open Norvo", "divider", "menuRow_quit: Quit Norvo"}));
  // The header title needs no state.
  EXPECT_EQ(textOf(find("headerTitle")), "Norvo Listener");
  // The version tag stays hidden until a state brings appVersion.
  EXPECT_TRUE(find("headerVersion")->isHidden());

  struct Case {
    const char* name;
    EncodableMap state;
    Rows rows;
  } cases[] = {
      {"signed out", set(signedIn(), "isAuthenticated", false),
       {"menuRow_open_main: Open Norvo", "divider", "menuRow_quit: Quit Norvo"}},
      {"signed in, idle, no meetings", signedIn(),
       {"startRecordingRow: Start recording", "divider", "menuRow_open_all_meetings: All meetings",
        "menuRow_open_pill: Open Norvo Listener", "divider", "noUpcomingMeetings: No upcoming meetings", "divider",
        "menuRow_quit: Quit Norvo"}},
      {"recording while the pill shows", set(recording(), "isPillVisible", true),
       {"divider", "menuRow_open_all_meetings: All meetings", "menuRow_open_main: Open Norvo", "divider",
        "noUpcomingMeetings: No upcoming meetings", "divider", "menuRow_quit: Quit Norvo"}},
      {"recording while the main window shows", set(recording(), "isMainWindowVisible", true),
       {"divider", "menuRow_open_all_meetings: All meetings", "menuRow_open_pill: Open Norvo Listener", "divider",
        "noUpcomingMeetings: No upcoming meetings", "divider", "menuRow_quit: Quit Norvo"}},
      {"recording with calls",
       set(recording(), "activeCallApps",
           EncodableList{EncodableMap{{"bundleId", "zoom.exe"}, {"appName", "Zoom"}},
                         EncodableMap{{"bundleId", "x.exe"}}}),
       {"recordingCard", "activeCallRow: Zoom \u2014 tap to record", "activeCallRow:  \u2014 tap to record", "divider",
        "menuRow_open_all_meetings: All meetings", "menuRow_open_pill: Open Norvo Listener", "divider",
        "noUpcomingMeetings: No upcoming meetings", "divider", "menuRow_quit: Quit Norvo"}},
      {"critical notice while recording", set(recording(), "disclosurePhase", "critical"),
       {"criticalRow: Not re-muted \u2014 you are live", "divider", "menuRow_open_all_meetings: All meetings",
        "menuRow_open_pill: Open Norvo Listener", "divider", "noUpcomingMeetings: No upcoming meetings", "divider",
        "menuRow_quit: Quit Norvo"}},
      {"notice playing", set(set(signedIn(), "disclosurePhase", "announcing"), "disclosureClipEndsAtMs", kNow + 2100),
       {"noticeRow: Playing notice \u00B7 3s", "divider", "menuRow_open_all_meetings: All meetings",
        "menuRow_open_pill: Open Norvo Listener", "divider", "noUpcomingMeetings: No upcoming meetings", "divider",
        "menuRow_quit: Quit Norvo"}},
  };
  // The menu offers to open the pill unless the pill is showing, in which case it offers the main
  // window. While recording with the pill or the main window visible, the section is hidden and
  // only its divider remains.
  for (const auto& c : cases) {
    push(c.state);
    EXPECT_EQ(body(), c.rows) << c.name;
  }
}

TEST_F(TrayPopoverViewTest, MeetingGroupsShowThreeRowsAndCountTheRest) {
  // Five meetings today besides the next one.
  EncodableList today = meetings("t", 6, kNow + 30 * kMin);
  // today[0] is also the next meeting, so it shows in the card and not in the rows: t1 to t3 show,
  // and the other two are counted.
  push(set(set(signedIn(), "today", today), "next", today[0]));
  EXPECT_EQ(body(), (Rows{"startRecordingRow: Start recording", "divider", "menuRow_open_all_meetings: All meetings",
                          "menuRow_open_pill: Open Norvo Listener", "divider",
                          "nextMeetingCard: Starts in 30m | Meeting t0", "sectionGap",
                          "dayHeader: Today \u2022 Tuesday \u2022 4 March", "meetingRow: Meeting t1", "rowSeparator",
                          "meetingRow: Meeting t2", "rowSeparator", "meetingRow: Meeting t3", "moreRow: + 2 more",
                          "divider", "menuRow_quit: Quit Norvo"}));

  // One today and four later: the later rows show their dates, "+ 2 more" only under LATER.
  push(set(set(signedIn(), "today", meetings("t", 1, kNow + 30 * kMin)), "later", meetings("l", 4, kNow + 3 * kDay)));
  // The card gives way to "No upcoming meetings" when there is no next meeting. Only the LATER
  // group, which holds four meetings but shows two, gets the "+ 2 more" row.
  EXPECT_EQ(body(), (Rows{"startRecordingRow: Start recording", "divider", "menuRow_open_all_meetings: All meetings",
                          "menuRow_open_pill: Open Norvo Listener", "divider",
                          "noUpcomingMeetings: No upcoming meetings", "sectionGap",
                          "dayHeader: Today \u2022 Tuesday \u2022 4 March", "meetingRow: Meeting t0", "sectionGap",
                          "laterHeader: LATER", "meetingRow: Meeting l0", "rowSeparator", "meetingRow: Meeting l1",
                          "moreRow: + 2 more", "divider", "menuRow_quit: Quit Norvo"}));
  // Rows in body order: t0, then l0 and l1.
  auto rows = app.findChildren<MeetingRow*>("meetingRow");
  ASSERT_EQ(rows.size(), 3);
  EXPECT_EQ(rows[0]->findChild<PopoverText*>("meetingDate"), nullptr);
  ASSERT_NE(rows[1]->findChild<PopoverText*>("meetingDate"), nullptr);
  // Later rows carry a short date, while today's row has none.
  EXPECT_EQ(rows[1]->findChild<PopoverText*>("meetingDate")->text(), "Fri Mar 7");
  EXPECT_EQ(rows[1]->findChild<PopoverText*>("meetingStart")->text(), "10:00 AM");
  EXPECT_EQ(rows[1]->findChild<PopoverText*>("meetingDuration")->text(), "30m");

  // A next meeting of tomorrow shows in the card and again in its group.
  EncodableList tomorrow = meetings("m", 1, kNow + kDay);
  // Unlike a next meeting of today, a next meeting of tomorrow also keeps its row in its group.
  push(set(set(signedIn(), "tomorrow", tomorrow), "next", tomorrow[0]));
  const Rows shown = body();
  EXPECT_NE(std::find(shown.begin(), shown.end(), "dayHeader: Tomorrow \u2022 Wednesday \u2022 5 March"), shown.end());
  EXPECT_NE(std::find(shown.begin(), shown.end(), "meetingRow: Meeting m0"), shown.end());
  EXPECT_NE(find("nextMeetingCard"), nullptr);
}

TEST_F(TrayPopoverViewTest, MeetingRowDetails) {
  // Starts five minutes ago with no length and no title, and is ongoing with a link, a type and
  // five attendees.
  EncodableMap rich = meetingMap("r", kNow - 5 * kMin, kNow - 5 * kMin, "");
  rich.set("isOngoing", true);
  rich.set("meetingLink", "https://example.test/j/1");
  rich.set("meetingType", "Teams meeting");
  rich.set("attendees", EncodableList{"ann", "bob", "cy", "dee", "eve"});
  // Starts two hours ahead and lasts 90 minutes. It has no link or type, and its title contains
  // markup.
  EncodableMap plain = meetingMap("p", kNow + 2 * 3600'000, kNow + 2 * 3600'000 + 90 * kMin, "<b>Plan</b>");
  plain.set("attendees", EncodableList{"ann", "bob", "cy"});
  push(set(signedIn(), "today", EncodableList{rich, plain}));

  auto rows = app.findChildren<MeetingRow*>("meetingRow");
  ASSERT_EQ(rows.size(), 2);
  // An empty title is shown as a placeholder.
  EXPECT_EQ(rows[0]->text(), "Untitled meeting");
  // With the end not after the start, the duration label is left out.
  EXPECT_EQ(rows[0]->findChild<PopoverText*>("meetingDuration"), nullptr);  // end not after start
  // Five names give three initials and "+2", joined by spaces.
  EXPECT_EQ(textOf(rows[0]->findChild<QWidget*>("initialsStack")), "A B C +2");
  EXPECT_EQ(rows[0]->findChild<QWidget*>("platformIcon")->property("icon").toString(), "icon_microsoft_teams");
  // The ongoing meeting with a link gets both pills, while the plain one below gets neither.
  EXPECT_NE(rows[0]->findChild<QWidget*>("recordPill"), nullptr);
  EXPECT_NE(rows[0]->findChild<QWidget*>("joinPill"), nullptr);

  EXPECT_EQ(rows[1]->text(), "<b>Plan</b>");  // outside text stays as it came
  EXPECT_EQ(rows[1]->findChild<PopoverText*>("meetingDuration")->text(), "1h 30m");
  EXPECT_EQ(textOf(rows[1]->findChild<QWidget*>("initialsStack")), "A B C");
  // A meeting without a type gets no icon widget.
  EXPECT_EQ(rows[1]->findChild<QWidget*>("platformIcon"), nullptr);
  EXPECT_EQ(rows[1]->findChild<QWidget*>("recordPill"), nullptr);
  EXPECT_EQ(rows[1]->findChild<QWidget*>("joinPill"), nullptr);
}

TEST_F(TrayPopoverViewTest, MegabyteTitlesAreShownCutInTheirRowsAndTheNextMeetingCard) {
  // Whatever reaches the popover is drawn in the space it has: 2 MB of
  // two-byte and four-byte characters.
  const struct {
    const char* what;
    std::string unit;
  } cases[] = {{"2-byte", "\u00e9"}, {"4-byte", "\U0001F600"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The title grows from "x" until it holds at least 2u << 20 bytes, that is 2,097,152.
    std::string title = "x";
    while (title.size() < (2u << 20)) title += c.unit;
    // The next meeting shows in its card, the other in a row.
    EncodableMap next = meetingMap("big", kNow + 30 * kMin, kNow + 60 * kMin, title);
    EncodableMap row = meetingMap("big2", kNow + 90 * kMin, kNow + 120 * kMin, title);
    // The first meeting is the next one and shows in the card; the second shows in a row.
    push(set(set(signedIn(), "today", EncodableList{next, row}), "next", next));
    auto* card = find<PopoverText>("nextMeetingTitle");
    auto* rowTitle = find<PopoverText>("meetingTitle");
    ASSERT_TRUE(card && rowTitle);
    // The card title takes the height of two lines of its font, whatever the length of the title.
    EXPECT_EQ(card->heightForWidth(card->width()), panels::linesHeight(2, panels::panelFont(14, QFont::DemiBold)));
    // The row's size hint measures no more of the title than the widest
    // panel could show: the same as for its first few thousand characters.
    PopoverText shorter(QStringLiteral("shorter"), panels::panelFont(13, QFont::Medium), Qt::black);
    shorter.setText(rowTitle->text().left(4 * panels::kWidestPanelText));
    EXPECT_EQ(rowTitle->sizeHint(), shorter.sizeHint());
    // Painted at the popover's size.
    EXPECT_FALSE(app.grab().isNull());
  }
}

TEST_F(TrayPopoverViewTest, PressesSendTheirKeysAndOnlyPauseAndResumeKeepThePopoverOpen) {
  EncodableMap next = meetingMap("n1", kNow + 10 * kMin, kNow + 40 * kMin);
  next.set("meetingLink", "https://example.test/n1");
  EncodableMap row = meetingMap("r1", kNow - 10 * kMin, kNow + 20 * kMin);
  row.set("isOngoing", true);
  row.set("meetingLink", "https://example.test/r1");
  // Recording, with a next meeting that has a link, an ongoing row with a link, and one detected
  // call app, so every button and row below is present.
  push(set(set(set(recording(), "next", next), "today", EncodableList{row}), "activeCallApps",
           EncodableList{EncodableMap{{"bundleId", "zoom.exe"}, {"appName", "Zoom"}}}));

  // The presses follow the order of the expected keys below.
  click(find("pauseButton"));
  click(find("finishButton"));
  click(find("activeCallRow"));
  click(find("menuRow_open_all_meetings"));
  click(find("menuRow_open_pill"));
  click(find("nextMeetingCard"));
  click(find("joinNextButton"));
  auto* meeting = find("meetingRow");
  click(meeting->findChild<QWidget*>("recordPill"));
  click(meeting->findChild<QWidget*>("joinPill"));
  click(meeting);
  click(find("menuRow_quit"));
  // Only the pause press keeps the popover open. Detected apps are keyed by their bundleId, and
  // meetings by their id.
  EXPECT_EQ(host.actions(), (Rows{"pause_recording (stays open)", "stop_recording", "record_detected:zoom.exe",
                                  "open_all_meetings", "open_pill", "meeting:n1", "join_next", "record:r1", "join:r1",
                                  "meeting:r1", "quit"}));

  // Paused: the button resumes, still without closing, and the bars lie flat.
  push(set(set(set(recording(true), "next", next), "today", EncodableList{row}), "activeCallApps", EncodableList{}));
  // While paused, the pause button is replaced by the resume button.
  EXPECT_EQ(app.findChild<QWidget*>("pauseButton"), nullptr);
  EXPECT_EQ(find("resumeButton")->property("tooltipText").toString(), "Resume recording");
  // While paused, the time comes from the 42 paused seconds, not from the start 65 s back.
  EXPECT_EQ(textOf(find("elapsedTime")), "00:42");
  auto* bars = find<PopoverLevelBars>("levelBars");
  EXPECT_TRUE(bars->paused());
  // Paused bars lie at 4, the height for a level of zero.
  EXPECT_EQ(bars->targetHeights(), (std::array<double, 5>{4, 4, 4, 4, 4}));
  // Clearing the record drops "ready" and the earlier presses, so only the calls from here on are
  // listed.
  host.calls.clear();
  click(find("resumeButton"));
  EXPECT_EQ(host.actions(), (Rows{"resume_recording (stays open)"}));

  // The notice rows.
  push(set(recording(), "disclosurePhase", "critical"));
  // The critical row sends its dismiss action.
  click(find("criticalRow"));
  push(set(signedIn(), "disclosurePhase", "preparing"));
  // A notice phase without a clip end shows the preparing text.
  EXPECT_EQ(textOf(find("noticeRow")), "Preparing notice\u2026");
  click(find("noticeRow"));
  push(signedIn());
  click(find("startRecordingRow"));
  push(set(signedIn(), "isAuthenticated", false));
  click(find("menuRow_open_main"));
  // The resume press is listed first because the record has not been cleared since it.
  EXPECT_EQ(host.actions(), (Rows{"resume_recording (stays open)", "dismiss_disclosure_critical",
                                  "cancel_announcement", "start_recording", "open_main"}));
}

TEST_F(TrayPopoverViewTest, DiscardConfirmationSurvivesStateUpdatesUntilAButtonAnswersIt) {
  push(recording());
  click(find("discardButton"));
  // The question replaces the recording card at the top of the body.
  EXPECT_EQ(body().front(), "discardConfirmCard");
  EXPECT_EQ(textOf(find("discardConfirmTitle")), "Discard this recording?");

  // The tray service pushes while the user reads: the question stays.
  push(recording());
  push(set(recording(), "activeCallApps", EncodableList{EncodableMap{{"bundleId", "zoom.exe"}, {"appName", "Zoom"}}}));
  time.clock.advance(60'000);
  EXPECT_EQ(body().front(), "discardConfirmCard");
  // A notice takes over the section for a while; the question comes back after.
  push(set(recording(), "disclosurePhase", "critical"));
  // The critical notice outranks the question while it lasts, and the question returns afterwards.
  EXPECT_EQ(body().front(), "criticalRow: Not re-muted \u2014 you are live");
  push(recording());
  EXPECT_EQ(body().front(), "discardConfirmCard");
  // Closed and opened again: still there.
  app.hide();
  drainEvents();
  app.show();
  push(recording());
  EXPECT_EQ(body().front(), "discardConfirmCard");

  click(find("cancelDiscardButton"));
  // Cancelling brings the card back and sends no action at all.
  EXPECT_EQ(body().front(), "recordingCard");
  EXPECT_EQ(host.actions(), Rows{});

  click(find("discardButton"));
  push(recording());
  click(find("confirmDiscardButton"));
  // Confirming sends exactly one action and brings the card back.
  EXPECT_EQ(host.actions(), Rows{"discard_recording_confirmed"});
  EXPECT_EQ(body().front(), "recordingCard");
}

// A state that is not recording, or that is signed out, drops the question, so the next recording
// starts on its card.
TEST_F(TrayPopoverViewTest, AConfirmationEndsWithItsRecordingOrWithSignOut) {
  const std::pair<const char*, EncodableMap> endings[] = {
      {"the recording ended elsewhere", signedIn()},
      {"signed out", set(recording(), "isAuthenticated", false)},
  };
  for (const auto& [name, ending] : endings) {
    push(recording());
    click(find("discardButton"));
    ASSERT_EQ(body().front(), "discardConfirmCard") << name;
    push(ending);
    push(recording());
    EXPECT_EQ(body().front(), "recordingCard") << name;
  }
}

TEST_F(TrayPopoverViewTest, ClockMovesTheTimesBetweenStates) {
  // The next meeting starts 2 h 5 min ahead and lasts until 3 h ahead.
  EncodableMap next = meetingMap("n", kNow + 2 * 3600'000 + 5 * kMin, kNow + 3 * 3600'000);
  push(set(set(recording(), "next", next), "today", meetings("t", 1, kNow + 4 * 3600'000)));
  // The recording started 65 s ago, so "01:05".
  EXPECT_EQ(textOf(find("elapsedTime")), "01:05");
  EXPECT_EQ(textOf(find("nextMeetingCaption")), "Starts in 2h 5m");
  EXPECT_EQ(textOf(find("nextMeetingTime")), QString("12:05 PM\u20131:00 PM"));
  // No state is pushed here: advancing the fake clock alone moves the elapsed time to "01:08".
  time.clock.advance(3000);
  EXPECT_EQ(textOf(find("elapsedTime")), "01:08");
  // Five minutes have now passed in total, so the caption reads exactly "2h".
  time.clock.advance(5 * kMin - 3000);
  EXPECT_EQ(textOf(find("nextMeetingCaption")), "Starts in 2h");
  // Past midnight the Today header shows the new date.
  time.clock.setWallMs(kNow + 14 * 3600'000 + 5 * kMin);
  time.clock.advance(1000);
  EXPECT_EQ(textOf(find("dayHeader")), "Today \u2022 Wednesday \u2022 5 March");
}

TEST_F(TrayPopoverViewTest, LevelBarsFollowAFreshLevelAndSinkWhenItStaysTheSame) {
  push(recording());
  auto* bars = find<PopoverLevelBars>("levelBars");
  // Traced: the newest bar, at index 4, rises to 0.5 × 20 + 4 = 14 on the next 120 ms tick.
  host.level(EncodableMap{{"level", 0.5}});
  time.clock.advance(120);
  EXPECT_NEAR(bars->targetHeights()[4], 0.5 * 20 + 4, 1e-9);
  // The host keeps sending the same level: no change is heard, and once it
  // is 400 ms old the bars sink to the idle height one by one.
  for (int i = 0; i < 8; ++i) {
    host.level(EncodableMap{{"level", 0.5}});
    time.clock.advance(120);
  }
  EXPECT_EQ(bars->targetHeights(), (std::array<double, 5>{7.6, 7.6, 7.6, 7.6, 7.6}));
  // A new level moves only the newest bar: index 4 goes to 0.25 × 20 + 4 = 9, while index 3 is
  // still idle.
  host.level(EncodableMap{{"level", 0.25}});
  time.clock.advance(120);
  EXPECT_NEAR(bars->targetHeights()[4], 0.25 * 20 + 4, 1e-9);
  EXPECT_NEAR(bars->targetHeights()[3], 7.6, 1e-9);
}

TEST_F(TrayPopoverViewTest, HeaderShowsTheVersionTagAndTooltipsWaitForTheMouseToRest) {
  push(set(recording(), "appVersion", "2.1.0"));
  EXPECT_FALSE(find("headerVersion")->isHidden());
  // The tag shows the version after a "v", and an empty version hides it again.
  EXPECT_TRUE(textOf(find("headerVersion")).endsWith("v2.1.0"));
  push(set(recording(), "appVersion", ""));
  EXPECT_TRUE(find("headerVersion")->isHidden());

  auto* finish = find<PopoverRoundButton>("finishButton");
  EXPECT_EQ(finish->tooltipText(), "Finish & save");
  EXPECT_EQ(find<PopoverRoundButton>("discardButton")->tooltipText(), "Discard recording");
  auto* pause = find<PopoverRoundButton>("pauseButton");
  EXPECT_EQ(pause->tooltipText(), "Pause recording");

  // The tooltip waits until the mouse has rested on the button for 500 ms.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), pause->mapToGlobal(QPointF(5, 5)));
  QCoreApplication::sendEvent(pause, &enter);
  EXPECT_TRUE(pause->hovered());
  // At 499 ms no tooltip is shown; the one more millisecond reaches 500 and shows it.
  time.clock.advance(499);
  EXPECT_FALSE(QToolTip::isVisible());
  time.clock.advance(1);
  EXPECT_TRUE(QToolTip::isVisible());
  EXPECT_EQ(QToolTip::text(), "Pause recording");
  QEvent leave(QEvent::Leave);
  // Leaving clears the hover.
  QCoreApplication::sendEvent(pause, &leave);
  EXPECT_FALSE(pause->hovered());
}

TEST(TrayPopoverEntry, TheEngineDrawsThePopoverFromTheFirstStateTheHostSends) {
  PopoverHost host;
  norvo::testing::ScopedFakeClock time{kNow};
  norvo::testing::FakeEngineContext context;
  context.messengerEnd = host.engineEnd();
  // Started through its entry point with a fake engine context, the popover returns 0 and sends
  // "ready".
  ASSERT_EQ(trayPopoverMain(&context), 0);
  EXPECT_EQ(host.methods(), Rows{"ready"});
  host.setState(signedIn());
  drainEvents();
  // Widgets appear in the context's root only after the first state has been decoded.
  ASSERT_NE(context.root->findChild<QWidget*>("startRecordingRow"), nullptr);
}

}  // namespace
}  // namespace norvo::tray_popover
