/*
 * Drives a MeetingDetectedPopupWindow from both sides: the app side sends alert requests over the
 * system-notifications channel of a MessengerLink, and the popup's own view engine answers over
 * the meeting-popup channel. A request pushes state to the view, and the panel stays hidden until
 * the view reports its content height; if no report comes, it asks the view to measure and later
 * shows at a default height. Placement is checked against panels::MeetingPopupRect with the
 * panel's own work area and DPI. Time moves only through a FakeClock, so the measure, show and
 * auto-hide deadlines are stepped to the millisecond.
 */
#include <gtest/gtest.h>

#include "host/panel_test_support.h"
#include "panels/meeting_detected_popup_window.h"
#include "panels/panel_geometry.h"

namespace norvo {
namespace {

using testing::ChannelEnd;
using testing::drainEvents;

// The view's channel end is made after CreateAt, since the panel's engine exists only once the
// window is created.
class MeetingPopupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    popup_ = std::make_unique<MeetingDetectedPopupWindow>(testing::StandInProject(), main_.hostEnd(), clock_);
    ASSERT_TRUE(popup_->CreateAt(QStringLiteral("Norvo Meeting"), QPoint(0, 0), QSize(380, 220)));
    view_ = std::make_unique<ChannelEnd>(testing::EngineEnd("meetingDetectedPopupMain"), kMeetingPopupChannel);
    app_ = std::make_unique<ChannelEnd>(main_.engineEnd(), kSystemNotificationsChannel);
  }

  // Every alert request is expected to answer with success, even one whose arguments lead to
  // nothing being shown.
  void Request(const std::string& method, const EncodableValue& args) {
    EXPECT_EQ(app_->Call(method, args).value, EncodableValue(EncodableMap{{"success", true}})) << method;
  }
  void ReportHeight(double height) { view_->Call("reportHeight", EncodableMap{{"height", height}}); }
  // Uses the same geometry function as the panel, with the panel's own work area and DPI, so the
  // check holds on any screen.
  QRect Expected(int logicalHeight) const {
    return panels::MeetingPopupRect(popup_->WorkArea(), logicalHeight, popup_->Dpi());
  }

  // Declared first, so the clock and the link are destroyed after the popup that uses them.
  FakeClock clock_;
  MessengerLink main_;
  std::unique_ptr<MeetingDetectedPopupWindow> popup_;
  std::unique_ptr<ChannelEnd> view_;
  std::unique_ptr<ChannelEnd> app_;
};

TEST_F(MeetingPopupTest, ShowsOnceTheViewReportsItsHeightAtTheTopRightAndHidesAfter15s) {
  Request("showMeetingDetected", EncodableMap{{"bundleId", "zoom.exe"}, {"appName", "Zoom <b>"}});
  drainEvents();
  // The view gets the alert; the panel waits for its height.
  EXPECT_EQ(view_->Last("setState"), EncodableValue(EncodableMap{{"bundleId", "zoom.exe"},
                                                                 {"appName", "Zoom <b>"},
                                                                 {"showButton", true},
                                                                 {"title", "Meeting Detected"},
                                                                 {"bigText", "Zoom <b>"},
                                                                 {"buttonLabel", "Record Audio"}}));
  EXPECT_FALSE(popup_->IsVisible());
  EXPECT_TRUE(popup_->AwaitingHeight());

  ReportHeight(187.6);
  EXPECT_TRUE(popup_->IsVisible());
  // The content height is not the raw report: 187.6 becomes 189 here, and 120.0 becomes 122 below.
  EXPECT_EQ(popup_->ContentHeight(), 189);
  const QRect placed = popup_->PlacedRect();
  EXPECT_EQ(placed, Expected(189));
  const QRect work = popup_->WorkArea();
  const int margin = popup_->Scale(16);  // 24 at 1.5
  EXPECT_EQ(panels::RightEdge(work) - panels::RightEdge(placed), margin);
  EXPECT_EQ(placed.top() - work.top(), margin);
  EXPECT_EQ(placed.size(), QSize(popup_->Scale(380), popup_->Scale(189)));
  // The real window position may differ from the placed rectangle by at most 2 pixels in total.
  EXPECT_LE((popup_->PhysicalGeometry().topLeft() - placed.topLeft()).manhattanLength(), 2);
  EXPECT_FALSE(popup_->mask().isEmpty());  // rounded corners
  EXPECT_FALSE(popup_->mask().contains(QPoint(0, 0)));

  // A later report of another height re-places the visible panel.
  ReportHeight(120.0);
  EXPECT_EQ(popup_->PlacedRect(), Expected(122));
  // Nonsense reports change nothing.
  for (const EncodableValue& bad : {EncodableValue(0.0), EncodableValue(-3.0), EncodableValue(int32_t{150}),
                                    EncodableValue("150")})
    view_->Call("reportHeight", EncodableMap{{"height", bad}});
  EXPECT_EQ(popup_->ContentHeight(), 122);

  // The clock has not moved since the panel was shown, so the auto-hide falls exactly at 15000 ms.
  clock_.advance(14999);
  EXPECT_TRUE(popup_->IsVisible());
  clock_.advance(1);
  EXPECT_FALSE(popup_->IsVisible());
  drainEvents();
  EXPECT_TRUE(app_->calls.empty());  // the auto-dismissal is not reported
}

TEST_F(MeetingPopupTest, AViewThatNeverAnswersIsAskedToMeasureOnceThenShownAt800ms) {
  struct Case {
    const char* method;
    EncodableMap args;
    int height;
  };
  // With no height report the default height depends on the request: 220 for a detection, 150 for
  // a pre-meeting alert with showButton false, and 220 when showButton is not a boolean.
  const Case cases[] = {
      {"showMeetingDetected", {{"bundleId", "zoom.exe"}, {"appName", "Zoom"}}, 220},
      {"showPreMeetingAlert", {{"title", "Meeting starting in 10 min"}, {"showButton", false}}, 150},
      {"showPreMeetingAlert", {{"title", "Meeting starting soon"}, {"showButton", "no"}}, 220},
  };
  for (const auto& c : cases) {
    // Clears the view's recorded calls so Count sees only this case.
    view_->calls.clear();
    Request(c.method, c.args);
    // The measure request goes out at 400 ms, and the panel shows 400 ms after that.
    clock_.advance(399);
    drainEvents();
    EXPECT_EQ(view_->Count("measure"), 0) << c.method;
    clock_.advance(1);
    drainEvents();
    EXPECT_EQ(view_->Count("measure"), 1) << c.method;
    EXPECT_FALSE(popup_->IsVisible()) << c.method;
    clock_.advance(399);
    EXPECT_FALSE(popup_->IsVisible()) << c.method;
    clock_.advance(1);
    EXPECT_TRUE(popup_->IsVisible()) << c.method;
    EXPECT_EQ(popup_->PlacedRect(), Expected(c.height)) << c.method;
    // Hides the panel so the next case starts from a hidden popup.
    app_->Call("dismissAll");
    EXPECT_FALSE(popup_->IsVisible());
  }
}

TEST_F(MeetingPopupTest, StickyAlertsStayAndANewerAlertReplacesTheShownOne) {
  Request("showMeetingDetected", EncodableMap{{"bundleId", "zoom.exe"}, {"appName", "Zoom"}});
  ReportHeight(180.0);
  // Ten seconds in, still inside the detection alert's 15 s.
  clock_.advance(10000);
  ASSERT_TRUE(popup_->IsVisible());

  // The consent prompt replaces it: measured again, shown again, and the old
  // alert's 15 s no longer run.
  Request("showPreMeetingAlert", EncodableMap{{"title", "Recording notice"},
                                              {"sticky", true},
                                              {"buttonLabel", "Yes"},
                                              {"primaryActionId", "DISCLOSURE_CONSENT_YES"}});
  // The newer alert hides the shown one until its own height is reported.
  EXPECT_FALSE(popup_->IsVisible());
  drainEvents();
  EXPECT_EQ(view_->Last("setState").stringField("title"), "Recording notice");
  EXPECT_EQ(view_->Last("setState").field("sticky"), nullptr);  // stays in the host
  ReportHeight(200.0);
  EXPECT_TRUE(popup_->IsVisible());
  // An hour passes and the sticky alert stays up.
  clock_.advance(60 * 60 * 1000);
  EXPECT_TRUE(popup_->IsVisible());

  app_->Call("dismissAll");
  EXPECT_FALSE(popup_->IsVisible());
  // The next alert is not sticky any more unless it says so.
  Request("showMeetingDetected", EncodableMap{{"bundleId", "zoom.exe"}, {"appName", "Zoom"}});
  ReportHeight(180.0);
  // Counted from the height report, this alert hides at 15 s again.
  clock_.advance(15000);
  EXPECT_FALSE(popup_->IsVisible());
}

TEST_F(MeetingPopupTest, ButtonsReachTheAppAsActionIdsWithTheAlertsContext) {
  const EncodableMap preMeeting{{"title", "Meeting starting soon"},
                                {"meetingId", "m-1"},
                                {"meetingLink", "https://meet.example/abc"},
                                {"buttonLabel", "Record Audio"}};
  struct Case {
    const char* name;
    const char* request;
    EncodableMap requestArgs;
    const char* viewMethod;
    EncodableValue viewArgs;
    EncodableMap expected;
  };
  // The view's TAKE_NOTES becomes PRE_MEETING_TAKE_NOTES for a pre-meeting alert, and an id that
  // already has that prefix passes as it is; meetingId and meetingLink come from the alert, never
  // the view. Detections and switch alerts send their bundle and app names, an empty meetingId and
  // no meetingLink; arguments that are not a map give UNKNOWN, and the close button gives DISMISS.
  const Case cases[] = {
      {"pre-meeting take notes", "showPreMeetingAlert", preMeeting, "action",
       EncodableMap{{"actionId", "TAKE_NOTES"}, {"meetingId", "ignored"}},
       {{"actionId", "PRE_MEETING_TAKE_NOTES"},
        {"bundleId", ""},
        {"appName", ""},
        {"meetingId", "m-1"},
        {"meetingLink", "https://meet.example/abc"}}},
      {"pre-meeting own id", "showPreMeetingAlert", preMeeting, "action",
       EncodableMap{{"actionId", "PRE_MEETING_END_AND_RECORD"}},
       {{"actionId", "PRE_MEETING_END_AND_RECORD"},
        {"bundleId", ""},
        {"appName", ""},
        {"meetingId", "m-1"},
        {"meetingLink", "https://meet.example/abc"}}},
      {"detected take notes", "showMeetingDetected", {{"bundleId", "zoom.exe"}, {"appName", "Zoom"}}, "action",
       EncodableMap{{"actionId", "TAKE_NOTES"}},
       {{"actionId", "TAKE_NOTES"}, {"bundleId", "zoom.exe"}, {"appName", "Zoom"}, {"meetingId", ""}}},
      {"switch recording", "showSwitchRecordingAlert", {{"bundleId", "slack.exe"}, {"appName", "Slack"}}, "action",
       EncodableMap{{"actionId", "END_AND_START_RECORDING"}},
       {{"actionId", "END_AND_START_RECORDING"}, {"bundleId", "slack.exe"}, {"appName", "Slack"}, {"meetingId", ""}}},
      {"no usable id", "showMeetingDetected", {{"bundleId", "zoom.exe"}, {"appName", "Zoom"}}, "action",
       EncodableValue("TAKE_NOTES"),
       {{"actionId", "UNKNOWN"}, {"bundleId", "zoom.exe"}, {"appName", "Zoom"}, {"meetingId", ""}}},
      {"close button", "showMeetingDetected", {{"bundleId", "zoom.exe"}, {"appName", "Zoom"}}, "dismiss", {},
       {{"actionId", "DISMISS"}, {"bundleId", "zoom.exe"}, {"appName", "Zoom"}, {"meetingId", ""}}},
  };
  for (const auto& c : cases) {
    app_->calls.clear();
    Request(c.request, c.requestArgs);
    ReportHeight(180.0);
    ASSERT_TRUE(popup_->IsVisible()) << c.name;
    // A button hides the panel at once.
    EXPECT_TRUE(view_->Call(c.viewMethod, c.viewArgs).isSuccess()) << c.name;
    EXPECT_FALSE(popup_->IsVisible()) << c.name;
    // The action reaches the app asynchronously, so the test waits up to 2 s for exactly one
    // report.
    ASSERT_TRUE(testing::waitUntil([&] { return app_->Count("onNotificationAction") == 1; }, 2000)) << c.name;
    EXPECT_EQ(app_->Last("onNotificationAction"), EncodableValue(c.expected)) << c.name;
  }
}

TEST_F(MeetingPopupTest, RequestShapesAndReadiness) {
  // "ready" before any alert pushes nothing.
  view_->Call("ready");
  drainEvents();
  EXPECT_EQ(view_->Count("setState"), 0);

  EXPECT_EQ(app_->Call("requestPermission").value, EncodableValue(EncodableMap{{"granted", true}}));
  // Unknown methods answer notImplemented on both channels.
  EXPECT_EQ(app_->Call("somethingElse").kind, MethodResult::Kind::notImplemented);
  EXPECT_EQ(view_->Call("somethingElse").kind, MethodResult::Kind::notImplemented);
  EXPECT_TRUE(view_->Call("stateApplied", EncodableMap{{"seq", int32_t{0}}}).isSuccess());

  // Not a map: the switch and pre-meeting requests show nothing.
  Request("showSwitchRecordingAlert", EncodableValue("x"));
  Request("showPreMeetingAlert", EncodableValue());
  drainEvents();
  EXPECT_EQ(view_->Count("setState"), 0);
  EXPECT_FALSE(popup_->AwaitingHeight());

  // The detection alert shows with empty texts.
  Request("showMeetingDetected", EncodableValue(int32_t{3}));
  drainEvents();
  // Unlike a detection with a name, no bigText entry is sent when the names are empty.
  EXPECT_EQ(view_->Last("setState"), EncodableValue(EncodableMap{{"bundleId", ""},
                                                                 {"appName", ""},
                                                                 {"showButton", true},
                                                                 {"title", "Meeting Detected"},
                                                                 {"buttonLabel", "Record Audio"}}));
  // A view that starts late gets the current alert on "ready".
  view_->Call("ready");
  drainEvents();
  // The second setState is the current alert, sent again on "ready".
  EXPECT_EQ(view_->Count("setState"), 2);
}

TEST_F(MeetingPopupTest, CreatingTheWindowAgainKeepsBothChannelsAnswering) {
  // The old view's channel end is dropped before the window is made again, and a new end is
  // attached to the new engine.
  view_.reset();
  ASSERT_TRUE(popup_->CreateAt(QStringLiteral("Norvo Meeting"), QPoint(0, 0), QSize(380, 220)));
  view_ = std::make_unique<ChannelEnd>(testing::EngineEnd("meetingDetectedPopupMain"), kMeetingPopupChannel);
  Request("showMeetingDetected", EncodableMap{{"bundleId", "zoom.exe"}, {"appName", "Zoom"}});
  drainEvents();
  EXPECT_EQ(view_->Count("setState"), 1);
  ReportHeight(150.0);
  EXPECT_TRUE(popup_->IsVisible());
}

// Loads the real app module from the build directory instead of the test module, so the real popup
// view must report its own height.
TEST(MeetingPopupAppViewTest, TheAppsPopupViewReportsItsHeightSoThePanelShowsWithoutWaiting) {
  EngineProject project;
  project.appLibraryPath = QStringLiteral(NORVO_BUILD_DIR "/data/app.so");
  FakeClock clock;
  MessengerLink main;
  MeetingDetectedPopupWindow popup(project, main.hostEnd(), clock);
  ASSERT_TRUE(popup.CreateAt(QStringLiteral("Norvo Meeting"), QPoint(0, 0), QSize(380, 220)));
  ChannelEnd app(main.engineEnd(), kSystemNotificationsChannel);
  app.Call("showMeetingDetected", EncodableMap{{"bundleId", "zoom.exe"}, {"appName", "<b>Zoom</b>"}});
  // No time passes on the clock: only the view's report can show the panel.
  ASSERT_TRUE(testing::waitUntil([&] { return popup.IsVisible(); }, 5000));
  // The app's name is the card's headline, as it came: never markup.
  auto* headline = popup.findChild<QWidget*>(QStringLiteral("popupHeadline"));
  ASSERT_NE(headline, nullptr);
  EXPECT_EQ(headline->property("text").toString(), QStringLiteral("<b>Zoom</b>"));
  EXPECT_FALSE(headline->isHidden());
}

}  // namespace
}  // namespace norvo
