// The panel engines' bridges over a real messenger link, with the host's end
// of each channel played by the test: decoding of the state maps (bad input
// included), whole replacement, the level feed and the messages sent back.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/channel_end.h"
#include "common/event_loop.h"
#include "core/desktop/panels/meeting_detected_popup_bridge.h"
#include "core/desktop/panels/recording_pill_bridge.h"
#include "support/logging.h"

namespace norvo {
namespace {

using testing::ChannelEnd;
using testing::drainEvents;

// Fixture for the pill bridge on the engine end of a real link, with the host end played by the
// test. The bridge gets the fake clock, which stamps the arrival times of level values.
class PillBridgeTest : public ::testing::Test {
 protected:
  // No drain follows: the tests read the snapshot straight after this call.
  void SetState(const EncodableValue& map) {
    host.Call("setState", map);
  }
  FakeClock clock;
  MessengerLink link;
  ChannelEnd host{link.hostEnd(), kRecordingPillBridgeChannel};
  // The bridge is built last because it takes the clock and the link's engine end. Both are
  // declared above it.
  RecordingPillBridge bridge{link.engineEnd(), clock};
};

// After startup the host has seen exactly one ready message, and the static instance() points at
// this bridge.
TEST_F(PillBridgeTest, SaysReadyOnceAndIsTheEnginesBridge) {
  drainEvents();
  EXPECT_EQ(host.Count("ready"), 1);
  EXPECT_EQ(RecordingPillBridge::instance(), &bridge);
  // The idle picture before any state arrives.
  const auto& s = bridge.snapshot.value();
  EXPECT_FALSE(s.isRecording);
  EXPECT_EQ(s.disclosurePhase, DisclosurePhase::idle);
  EXPECT_FALSE(s.recordingStartedAtMs.has_value());
}

// Two identical full maps notify twice, so the listener does not compare states. A partial map
// resets every missing key to its default.
TEST_F(PillBridgeTest, EachStateReplacesTheWholeSnapshotAndIsAlwaysNews) {
  int told = 0;
  bridge.snapshot.addListener([&](const RecordingPillSnapshot&) { ++told; });
  const EncodableMap full{{"isRecording", true},
                          {"isPaused", true},
                          {"recordingStartedAtMs", int64_t{1'700'000'000'000}},
                          {"recordingPausedElapsedSeconds", 61},
                          {"disclosurePhase", "critical"},
                          {"activeCallBundleId", "zoom.exe"},
                          {"activeCallIconPng", EncodableValue::Bytes{0x89, 0x50}}};
  SetState(full);
  SetState(full);
  EXPECT_EQ(told, 2);
  EXPECT_TRUE(bridge.snapshot.value().isPaused);
  EXPECT_EQ(bridge.snapshot.value().activeCallIconPng, (EncodableValue::Bytes{0x89, 0x50}));
  // A map without most keys is a picture without them: nothing is kept.
  SetState(EncodableMap{{"isRecording", true}});
  const auto& s = bridge.snapshot.value();
  EXPECT_TRUE(s.isRecording);
  EXPECT_FALSE(s.isPaused);
  EXPECT_FALSE(s.recordingStartedAtMs.has_value());
  EXPECT_FALSE(s.recordingPausedElapsedSeconds.has_value());
  EXPECT_EQ(s.disclosurePhase, DisclosurePhase::idle);
  EXPECT_FALSE(s.activeCallBundleId.has_value());
  EXPECT_FALSE(s.activeCallIconPng.has_value());
  // Arguments that are not a map change nothing and tell nobody.
  SetState(EncodableValue("isRecording"));
  EXPECT_EQ(told, 3);
  EXPECT_TRUE(bridge.snapshot.value().isRecording);
}

// One decode case: the map pushed, a check on the resulting snapshot, and whether a "state key"
// log line is expected.
struct PillDecodeCase {
  const char* name;
  EncodableMap map;
  std::function<bool(const RecordingPillSnapshot&)> holds;
  bool logs;  // a bad value is written to the log
};

// Types are strict. Text "true" and the number 1 are not booleans, and an icon sent as a list of
// numbers is rejected. Real numbers are truncated, so 12.9 becomes 12. A NaN or 1e300 start is
// dropped. A missing or null phase reads as idle without a log line, while an unknown phase or one
// of the wrong type logs. One bad key leaves the other keys decoded.
TEST_F(PillBridgeTest, DecodesByTheKeysRulesAndFallsBackPerKey) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const PillDecodeCase cases[] = {
      {"text true is not true", {{"isRecording", "true"}}, [](auto& s) { return !s.isRecording; }, true},
      {"number 1 is not true", {{"isPaused", 1}}, [](auto& s) { return !s.isPaused; }, true},
      {"real start truncated", {{"recordingStartedAtMs", 1700000000123.9}},
       [](auto& s) { return s.recordingStartedAtMs == 1700000000123; }, false},
      {"int32 seconds", {{"recordingPausedElapsedSeconds", 12}},
       [](auto& s) { return s.recordingPausedElapsedSeconds == 12; }, false},
      {"paused seconds 12.9 read as 12", {{"recordingPausedElapsedSeconds", 12.9}},
       [](auto& s) { return s.recordingPausedElapsedSeconds == 12; }, false},
      {"start as text", {{"recordingStartedAtMs", "1700000000000"}, {"isRecording", true}},
       [](auto& s) { return !s.recordingStartedAtMs && s.isRecording; }, true},
      {"start not finite", {{"recordingStartedAtMs", nan}}, [](auto& s) { return !s.recordingStartedAtMs; }, true},
      {"start too large", {{"recordingStartedAtMs", 1e300}}, [](auto& s) { return !s.recordingStartedAtMs; }, true},
      {"phase missing", {}, [](auto& s) { return s.disclosurePhase == DisclosurePhase::idle; }, false},
      {"phase null", {{"disclosurePhase", EncodableValue()}},
       [](auto& s) { return s.disclosurePhase == DisclosurePhase::idle; }, false},
      {"phase announcing", {{"disclosurePhase", "announcing"}, {"disclosureClipEndsAtMs", int64_t{5}}},
       [](auto& s) { return s.disclosurePhase == DisclosurePhase::announcing && s.disclosureBusy() &&
                            s.disclosureClipEndsAtMs == 5; }, false},
      {"phase unknown", {{"disclosurePhase", "warping"}},
       [](auto& s) { return s.disclosurePhase == DisclosurePhase::idle; }, true},
      {"phase a number", {{"disclosurePhase", 3}},
       [](auto& s) { return s.disclosurePhase == DisclosurePhase::idle; }, true},
      {"critical is not busy", {{"disclosurePhase", "critical"}},
       [](auto& s) { return s.disclosureCritical() && !s.disclosureBusy(); }, false},
      {"icon as list of numbers", {{"activeCallIconPng", EncodableList{137, 80}}},
       [](auto& s) { return !s.activeCallIconPng; }, true},
      {"bundle id as number", {{"activeCallBundleId", 5}, {"activeCallAppName", "Zoom"}},
       [](auto& s) { return !s.activeCallBundleId && s.activeCallAppName == "Zoom"; }, true},
      {"block reason kept", {{"disclosureBlockReason", "routeFailed"}},
       [](auto& s) { return s.disclosureBlockReason == "routeFailed"; }, false},
      {"title of another kind", {{"meetingTitle", 7}, {"isRecording", true}},
       [](auto& s) { return s.isRecording; }, true},
  };
  for (const auto& c : cases) {
    // A capture is made per case, so each case is judged only by the log lines its own push
    // produced.
    LogCapture log;
    SetState(c.map);
    EXPECT_TRUE(c.holds(bridge.snapshot.value())) << c.name;
    EXPECT_EQ(log.contains("[RecordingPill] state key"), c.logs) << c.name;
  }
}

// The same two bad values pushed five times produce one log line per key, not five.
TEST_F(PillBridgeTest, ABadKeyIsLoggedOnceNotOnEveryPush) {
  LogCapture log;
  const EncodableMap bad{{"isRecording", "yes"}, {"recordingStartedAtMs", "soon"}};
  for (int i = 0; i < 5; ++i) SetState(bad);
  EXPECT_EQ(log.count("[RecordingPill] state key \"isRecording\""), 1u);
  EXPECT_EQ(log.count("[RecordingPill] state key \"recordingStartedAtMs\""), 1u);
}

// Two equal levels notify once but still move lastLevelAtMs forward by the 100 ms the clock
// advanced. That keeps the feed counted as live even though the value did not change.
TEST_F(PillBridgeTest, RepeatedLevelsKeepTheFeedAliveButNotifyOnce) {
  int told = 0;
  bridge.level.addListener([&](double) { ++told; });
  host.Call("amplitude", EncodableMap{{"level", 0.1}});
  const auto first = bridge.lastLevelAtMs();
  clock.advance(100);
  host.Call("amplitude", EncodableMap{{"level", 0.1}});
  EXPECT_EQ(told, 1);
  ASSERT_TRUE(first && bridge.lastLevelAtMs());
  EXPECT_EQ(*bridge.lastLevelAtMs() - *first, 100);

  // A level that is not a number changes nothing, not even the time.
  clock.advance(100);
  host.Call("amplitude", EncodableMap{{"level", "0.5"}});
  host.Call("amplitude", EncodableValue(0.5));
  // Neither a text level nor a non-map argument changes the time: it is still first + 100.
  EXPECT_EQ(*bridge.lastLevelAtMs() - *first, 100);
  EXPECT_DOUBLE_EQ(bridge.level.value(), 0.1);

  // No level at all reads as silence.
  host.Call("amplitude", EncodableMap{});
  // An empty map reads as level 0. Being a change from 0.1, it is the second notification.
  EXPECT_DOUBLE_EQ(bridge.level.value(), 0.0);
  EXPECT_EQ(told, 2);
}

TEST_F(PillBridgeTest, SendsActionsAndDragsAndAnswersEveryCall) {
  bridge.sendAction("record_detected:zoom.exe");
  bridge.startDrag();
  drainEvents();
  EXPECT_EQ(host.Last("action"), EncodableValue(EncodableMap{{"key", "record_detected:zoom.exe"}}));
  EXPECT_EQ(host.Count("startDrag"), 1);
  // A method the bridge does not know is still answered with success.
  EXPECT_EQ(host.Call("somethingNew").kind, MethodResult::Kind::success);
}

// Fixture for the popup bridge alone, with no view, on a real link.
class PopupBridgeTest : public ::testing::Test {
 protected:
  MessengerLink link;
  ChannelEnd host{link.hostEnd(), kMeetingPopupBridgeChannel};
  MeetingDetectedPopupBridge bridge{link.engineEnd()};
};

TEST_F(PopupBridgeTest, DecodesTheAlertWithDefaultsForMissingAndBadKeys) {
  drainEvents();
  EXPECT_EQ(host.Count("ready"), 1);
  // Before any state, showButton defaults to true.
  EXPECT_TRUE(bridge.snapshot.value().showButton);

  LogCapture log;
  // Bad values fall back per key. The numeric title is dropped, "no" leaves showButton at its
  // default true, stateSeq 3.7 becomes 3, and the non-map candidate entry is skipped. The icon
  // list holds 300, which is outside byte range, so the icon is dropped. Every other key is still
  // read.
  host.Call("setState", EncodableMap{{"bundleId", "zoom.exe"},
                                     {"appName", "Zoom"},
                                     {"title", 5},
                                     {"showButton", "no"},
                                     {"stateSeq", 3.7},
                                     {"iconPng", EncodableList{1, 2, 300}},
                                     {"candidates", EncodableList{EncodableMap{{"id", "m1"}, {"title", "Standup"}},
                                                                  "junk"}}});
  const auto& s = bridge.snapshot.value();
  EXPECT_EQ(s.appName, "Zoom");
  EXPECT_FALSE(s.title.has_value());
  EXPECT_TRUE(s.showButton);
  EXPECT_EQ(s.stateSeq, 3);
  EXPECT_FALSE(s.iconPng.has_value());
  ASSERT_EQ(s.candidates.size(), 1u);
  EXPECT_EQ(s.candidates[0].title, "Standup");
  EXPECT_TRUE(log.contains("[MeetingPopup] state key \"title\""));
  EXPECT_TRUE(log.contains("[MeetingPopup] state key \"showButton\""));

  // The popup accepts an icon given as a list of byte-sized numbers. Since this map has no
  // appName, the earlier "Zoom" is gone.
  host.Call("setState", EncodableMap{{"showButton", false}, {"iconPng", EncodableList{137, 80}}});
  EXPECT_FALSE(bridge.snapshot.value().showButton);
  EXPECT_EQ(bridge.snapshot.value().appName, "");
  EXPECT_EQ(bridge.snapshot.value().iconPng, (EncodableValue::Bytes{137, 80}));
}

// Before any state, the presses send TAKE_NOTES, then DISMISS for both secondary and tertiary, and
// dismiss() sends the separate dismiss method. After setState, each press carries the id from that
// state.
TEST_F(PopupBridgeTest, PressesCarryTheIdsOfTheAlertOnShowAtPressTime) {
  auto actionIds = [&] {
    std::vector<std::string> ids;
    for (const auto& c : host.calls)
      if (c.method == "action") ids.push_back(*c.arguments.stringField("actionId"));
      else if (c.method == "dismiss") ids.push_back("<dismiss>");
    return ids;
  };
  bridge.takeNotes();
  bridge.secondaryAction();
  bridge.tertiaryAction();
  bridge.dismiss();
  host.Call("setState", EncodableMap{{"primaryActionId", "END_RECORDING"},
                                     {"secondaryActionId", "END_AND_START_RECORDING"},
                                     {"tertiaryActionId", "DISCLOSURE_CONSENT_NO"}});
  bridge.takeNotes();
  bridge.secondaryAction();
  bridge.tertiaryAction();
  drainEvents();
  EXPECT_EQ(actionIds(), (std::vector<std::string>{"TAKE_NOTES", "DISMISS", "DISMISS", "<dismiss>", "END_RECORDING",
                                                   "END_AND_START_RECORDING", "DISCLOSURE_CONSENT_NO"}));
}

// measure succeeds even with no callback set. Once a callback is set, measure runs it, and the
// height the callback reports reaches the host.
TEST_F(PopupBridgeTest, MeasureRunsTheViewsCallbackWhenThereIsOne) {
  EXPECT_EQ(host.Call("measure").kind, MethodResult::Kind::success);
  int measured = 0;
  bridge.setMeasureCallback([&] {
    ++measured;
    bridge.reportHeight(142.5);
  });
  host.Call("measure");
  drainEvents();
  EXPECT_EQ(measured, 1);
  EXPECT_EQ(host.Last("reportHeight"), EncodableValue(EncodableMap{{"height", 142.5}}));
}

}  // namespace
}  // namespace norvo
