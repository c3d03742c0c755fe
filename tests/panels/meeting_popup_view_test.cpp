// The meeting popup view driven through its bridge over a real messenger
// link: what the card shows for each kind of alert, the heights it reports
// (measured while hidden), and which message each press sends.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QTest>

#include "common/channel_end.h"
#include "common/event_loop.h"
#include "presentation/panels/common/panel_button.h"
#include "presentation/panels/common/panel_paint.h"
#include "presentation/panels/common/round_icon_button.h"
#include "presentation/panels/meeting_popup/meeting_detected_popup_view.h"

namespace norvo {
namespace {

using testing::ChannelEnd;
using testing::drainEvents;

// Fixture that plays the host's end of the popup channel while the view talks to the engine end
// through a shared bridge. Its helpers push a state, read back the last reported height, list the
// visible buttons, collect the messages sent, and click a button.
class PopupViewTest : public ::testing::Test {
 protected:
  // Draining after the call lets the view react and lets its replies reach the host log, such as
  // reportHeight and stateApplied. Assertions that follow can then read them.
  void Show(const EncodableMap& state) {
    host.Call("setState", state);
    drainEvents();
  }
  // Reads the "height" field of the latest reportHeight call. It returns -1 when there is no
  // report or the field is not a double, so a missing report fails checks such as
  // EXPECT_GT(hidden, 100) instead of dereferencing null.
  double ReportedHeight() const {
    const EncodableValue last = host.Last("reportHeight");
    const auto* h = last.field("height");
    return h && h->is<double>() ? h->get<double>() : -1;
  }
  // Only PanelButton children are listed, and only visible ones. The names are sorted so the
  // result can be compared with the cases' sorted lists whatever order the children were created
  // in.
  std::vector<std::string> Shown() const {
    std::vector<std::string> names;
    for (auto* b : view.findChildren<panels::PanelButton*>())
      if (!b->isHidden()) names.push_back(b->objectName().toStdString());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Keeps host calls in arrival order and drops every method other than dismiss and action. Each
  // action is tagged with its actionId, so one trace can tell plain dismissals from actions.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& c : host.calls) {
      if (c.method == "dismiss") out.push_back("dismiss");
      if (c.method == "action") out.push_back("action:" + *c.arguments.stringField("actionId"));
    }
    return out;
  }
  // Both assertions name the button, so a failing case points at it. They also stop the test
  // before a click is sent to a missing or hidden button. The drain after the click lets the
  // bridge's message reach the host.
  void Click(const char* name) {
    auto* button = view.findChild<QAbstractButton*>(name);
    ASSERT_NE(button, nullptr) << name;
    ASSERT_FALSE(button->isHidden()) << name;
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    drainEvents();
  }

  // The link is declared first because host and view are built from its two ends. Members are
  // initialised in declaration order.
  MessengerLink link;
  ChannelEnd host{link.hostEnd(), kMeetingPopupBridgeChannel};
  MeetingDetectedPopupView view{std::make_shared<MeetingDetectedPopupBridge>(link.engineEnd())};
};

// Expected result for one state map: the view's content model, the visible button names and the
// button labels.
struct ContentCase {
  const char* name;
  EncodableMap state;
  QString title, subtitle, headline;
  PopupButtonLayout layout;
  std::vector<std::string> buttons;  // object names, sorted
  std::vector<QString> labels;       // in drawing order
};

// All cases run on one view, one after another. Because "no buttons" follows a Zoom alert yet
// expects an empty headline, a new state replaces the old one and nothing carries over. A tertiary
// label with no secondary label falls back to the default pair. Empty label strings get the
// default labels too.
TEST_F(PopupViewTest, ShowsEachKindOfAlertAsItsLabelsAsk) {
  const ContentCase cases[] = {
      {"detected, no title", {{"appName", "Zoom"}},
       "Meeting Detected", "", "Zoom", PopupButtonLayout::pairRow, {"primaryButton", "skipButton"},
       {"Record Audio", "Skip"}},
      {"no buttons", {{"title", "Meeting ending soon"}, {"subtitle", "Don't forget"}, {"showButton", false}},
       "Meeting ending soon", "Don't forget", "", PopupButtonLayout::none, {}, {}},
      {"switch recording, stacked",
       {{"appName", "Teams"}, {"title", "New meeting detected"}, {"buttonLabel", "End recording"},
        {"secondaryButtonLabel", "End recording & start new recording"}},
       "New meeting detected", "", "Teams", PopupButtonLayout::stacked, {"primaryButton", "secondaryButton"},
       {"End recording", "End recording & start new recording"}},
      {"consent, one row of three",
       {{"title", "Recording notice"}, {"buttonLabel", "Yes"}, {"secondaryButtonLabel", "Not needed"},
        {"tertiaryButtonLabel", "No"}},
       "Recording notice", "", "", PopupButtonLayout::tripleRow,
       {"primaryButton", "secondaryButton", "tertiaryButton"}, {"Yes", "Not needed", "No"}},
      {"third label without a second one",
       {{"appName", "Zoom"}, {"tertiaryButtonLabel", "Later"}},
       "Meeting Detected", "", "Zoom", PopupButtonLayout::pairRow, {"primaryButton", "skipButton"},
       {"Record Audio", "Skip"}},
      {"headline from big text, empty labels fall back",
       {{"appName", "Zoom"}, {"bigText", "Weekly sync"}, {"title", ""}, {"buttonLabel", ""},
        {"secondaryButtonLabel", ""}},
       "Meeting Detected", "", "Weekly sync", PopupButtonLayout::pairRow, {"primaryButton", "skipButton"},
       {"Record Audio", "Skip"}},
  };
  // Each state is pushed over the previous case's state, so any leftover from the previous case
  // would fail the checks below.
  for (const auto& c : cases) {
    Show(c.state);
    const auto& content = view.content();
    EXPECT_EQ(content.title, c.title) << c.name;
    EXPECT_EQ(content.subtitle, c.subtitle) << c.name;
    EXPECT_EQ(content.headline, c.headline) << c.name;
    EXPECT_EQ(content.layout, c.layout) << c.name;
    // Widget visibility is checked against the content model: the layout must agree with which
    // PanelButtons are actually shown.
    EXPECT_EQ(Shown(), c.buttons) << c.name;
    std::vector<QString> labels;
    for (const auto& b : content.buttons) labels.push_back(b.label);
    EXPECT_EQ(labels, c.labels) << c.name;
    EXPECT_EQ(view.findChild<panels::PanelText*>("popupTitle")->text(), c.title) << c.name;
    // The headline widget is hidden exactly when the headline text is empty, as in the "no
    // buttons" case.
    EXPECT_EQ(view.findChild<panels::PanelText*>("popupHeadline")->isHidden(), c.headline.isEmpty()) << c.name;
    // The dismiss button stays visible in every case, including showButton false. It never appears
    // in Shown(), so it is not one of the PanelButtons listed there.
    EXPECT_FALSE(view.findChild<QAbstractButton*>("dismissButton")->isHidden()) << c.name;
  }
}

// Outside text is shown as typed: the title keeps its tags and ampersand literally. The
// 400-character subtitle is capped at three lines and the long headline at two. Each cut ends in
// U+2026.
TEST_F(PopupViewTest, OutsideTextIsNeverMarkupAndLongTextIsCut) {
  const QString markup = "<b>Board</b> <img src=x> & review";
  Show({{"title", markup.toStdString()},
        {"subtitle", std::string(400, 'w') + " tail"},
        {"bigText", "A very long meeting title that goes on and on and on across far more than two lines "
                    "of the popup's headline, so it must be cut"}});
  auto* title = view.findChild<panels::PanelText*>("popupTitle");
  EXPECT_EQ(title->text(), markup);
  auto* subtitle = view.findChild<panels::PanelText*>("popupSubtitle");
  // Lines are asked for at the widget's own width, so the cap is checked for the geometry the view
  // actually gave it.
  const auto subtitleLines = subtitle->linesFor(subtitle->width());
  ASSERT_EQ(subtitleLines.size(), 3);
  EXPECT_TRUE(subtitleLines.back().endsWith(QChar(0x2026)));
  auto* headline = view.findChild<panels::PanelText*>("popupHeadline");
  const auto headlineLines = headline->linesFor(headline->width());
  ASSERT_EQ(headlineLines.size(), 2);
  EXPECT_TRUE(headlineLines.back().endsWith(QChar(0x2026)));
}

// The view starts hidden, yet a pushed state still produces a height report before the
// stateApplied acknowledgement.
TEST_F(PopupViewTest, ReportsItsHeightThenAppliesEveryStateWhileHidden) {
  ASSERT_TRUE(view.isHidden());
  drainEvents();
  // Clears whatever the bridge sent while starting up, so the recorded order holds only the
  // replies to this one state.
  host.calls.clear();
  Show({{"appName", "Zoom"}});
  std::vector<std::string> order;
  for (const auto& c : host.calls) order.push_back(c.method);
  EXPECT_EQ(order, (std::vector<std::string>{"reportHeight", "stateApplied"}));
  // The pushed map has no stateSeq, so the acknowledgement carries seq 0.
  EXPECT_EQ(host.Last("stateApplied"), EncodableValue(EncodableMap{{"seq", int64_t{0}}}));
  const double hidden = ReportedHeight();
  EXPECT_GT(hidden, 100);

  // Asked to measure, it reports the height alone.
  host.calls.clear();
  // A bare measure request, with no new state, yields exactly one reportHeight and no
  // stateApplied. The height equals the one reported for the state.
  host.Call("measure");
  drainEvents();
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0].method, "reportHeight");
  EXPECT_DOUBLE_EQ(ReportedHeight(), hidden);

  // Shown at the panel's size, the card is exactly that high and everything
  // on it lies inside.
  view.resize(kMeetingPopupWidth, static_cast<int>(hidden) + 2);
  view.show();
  drainEvents();
  auto* card = view.findChild<QWidget*>("alertCard");
  EXPECT_EQ(card->height(), static_cast<int>(hidden));
  // Only visible children have to lie inside the card. Controls hidden for this alert are skipped.
  for (auto* child : card->findChildren<QWidget*>()) {
    if (child->isHidden()) continue;
    EXPECT_TRUE(card->rect().contains(child->geometry())) << child->objectName().toStdString();
  }
}

// Every height here is measured while the view stays hidden, purely from the content pushed.
TEST_F(PopupViewTest, HeightsFollowTheContent) {
  // Pushes a state and returns the height the view reported for it.
  auto heightOf = [&](const EncodableMap& state) {
    Show(state);
    return ReportedHeight();
  };
  const double noButtons = heightOf({{"appName", "Zoom"}, {"showButton", false}});
  const double pair = heightOf({{"appName", "Zoom"}});
  const double stacked = heightOf({{"appName", "Zoom"}, {"secondaryButtonLabel", "Keep current recording"}});
  const double row = heightOf({{"appName", "Zoom"}, {"secondaryButtonLabel", "B"}, {"tertiaryButtonLabel", "C"}});
  const double noHeadline = heightOf({{"showButton", false}});
  const std::string longText(600, 'x');
  const double oneSubtitleLine = heightOf({{"showButton", false}, {"subtitle", "Starts 10:00"}});
  const double cappedSubtitle = heightOf({{"showButton", false}, {"subtitle", longText}});
  const double cappedSubtitleAgain = heightOf({{"showButton", false}, {"subtitle", longText + longText}});

  EXPECT_LT(noHeadline, noButtons);
  EXPECT_LT(noButtons, pair);
  // Three short labels fit one row, so the row of three is exactly as high as the primary-and-skip
  // pair.
  EXPECT_DOUBLE_EQ(pair, row);  // one row of short labels either way
  EXPECT_GT(stacked, pair);
  EXPECT_LT(oneSubtitleLine, cappedSubtitle);
  // Subtitles of 600 and 1200 characters give the same height, because the subtitle is capped at
  // three lines.
  EXPECT_DOUBLE_EQ(cappedSubtitle, cappedSubtitleAgain);  // three lines at most
  // Ghost labels may wrap to two lines; the row then grows as one.
  const double wrapped = heightOf({{"appName", "Zoom"},
                                   {"buttonLabel", "Yes"},
                                   {"secondaryButtonLabel", "Not needed for this meeting at all"},
                                   {"tertiaryButtonLabel", "No"}});
  // The long second label wraps, so the row of three grows past the one-line row.
  EXPECT_GT(wrapped, row);
  auto* second = view.findChild<QWidget*>("secondaryButton");
  auto* third = view.findChild<QWidget*>("tertiaryButton");
  // The secondary and tertiary buttons in the wrapped row keep the same size as each other, so the
  // row grows as one.
  EXPECT_EQ(second->height(), third->height());
  EXPECT_EQ(second->width(), third->width());
}

// The first alert has no action ids. Its secondary press is sent as a plain dismiss, and its
// primary press sends the TAKE_NOTES action. The consent alert then sends its three given ids, and
// skip on a detected alert dismisses.
TEST_F(PopupViewTest, EachPressSendsWhatItsAlertSays) {
  // Shown at a fixed size so every button has a real rect for the click at its centre.
  view.resize(kMeetingPopupWidth, 260);
  view.show();
  Show({{"appName", "Zoom"}, {"secondaryButtonLabel", "Later"}});
  Click("secondaryButton");  // no secondary id: a plain dismissal
  Click("primaryButton");
  Click("dismissButton");
  Show({{"buttonLabel", "Yes"},
        {"secondaryButtonLabel", "Not needed"},
        {"tertiaryButtonLabel", "No"},
        {"primaryActionId", "DISCLOSURE_CONSENT_YES"},
        {"secondaryActionId", "DISCLOSURE_CONSENT_NO_NEED"},
        {"tertiaryActionId", "DISCLOSURE_CONSENT_NO"}});
  Click("primaryButton");
  Click("secondaryButton");
  Click("tertiaryButton");
  Show({{"appName", "Zoom"}});
  Click("skipButton");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"dismiss", "action:TAKE_NOTES", "dismiss",
                                              "action:DISCLOSURE_CONSENT_YES", "action:DISCLOSURE_CONSENT_NO_NEED",
                                              "action:DISCLOSURE_CONSENT_NO", "dismiss"}));
}

// A screen reader's press clicks at once, as a pointer's release does: the
// toolkit's own press of a button holds it down 100 ms first, which a
// recording started from "Record Audio" would lose.
TEST_F(PopupViewTest, AnAssistivePressActsAtOnce) {
  view.resize(kMeetingPopupWidth, 260);
  view.show();
  Show({{"appName", "Zoom"}});
  // Both kinds of button are checked. The primary has a visible label to compare with the
  // accessible name. The dismiss button's empty label skips the name check.
  for (const auto& [name, label] : {std::pair{"primaryButton", "Record Audio"}, std::pair{"dismissButton", ""}}) {
    SCOPED_TRACE(name);
    auto* button = view.findChild<QAbstractButton*>(name);
    ASSERT_NE(button, nullptr);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(accessible, nullptr);
    ASSERT_NE(accessible->actionInterface(), nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Button);
    if (*label) {
      EXPECT_EQ(accessible->text(QAccessible::Name), QString::fromUtf8(label));
    }
    bool clicked = false;
    // The connection is removed right after the action. This keeps it from outliving the local
    // flag it writes to.
    const auto connection = QObject::connect(button, &QAbstractButton::clicked, [&] { clicked = true; });
    accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QObject::disconnect(connection);
    // The flag must already be set, with no event loop run, so the press acts synchronously.
    EXPECT_TRUE(clicked) << "the press waits for the event loop";
    // The button must not be left held down after the assistive press.
    EXPECT_FALSE(button->isDown());
  }
  drainEvents();
  // Draining only now shows that both presses reached the host in order: the primary's default
  // action, then the dismissal.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"action:TAKE_NOTES", "dismiss"}));
}

// The press starts under one alert and is released after a new state replaces the action id. The
// sent id is END_RECORDING, so the id is read at release time and the press is not lost when the
// state changes.
TEST_F(PopupViewTest, APressUnderWaySurvivesANewState) {
  view.resize(kMeetingPopupWidth, 260);
  view.show();
  Show({{"appName", "Zoom"}, {"primaryActionId", "PRE_MEETING_TAKE_NOTES"}});
  auto* primary = view.findChild<QAbstractButton*>("primaryButton");
  QTest::mousePress(primary, Qt::LeftButton, {}, primary->rect().center());
  Show({{"appName", "Zoom"}, {"primaryActionId", "END_RECORDING"}});
  QTest::mouseRelease(primary, Qt::LeftButton, {}, primary->rect().center());
  drainEvents();
  EXPECT_EQ(Sent(), (std::vector<std::string>{"action:END_RECORDING"}));
}

}  // namespace
}  // namespace norvo
