// The popover's end of its channel: decoding of the host's state maps (also
// broken ones), the level, and what it says to the host.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <tuple>

#include "support/logging.h"
#include "tray_popover/tray_popover_fixture.h"

namespace norvo {
namespace {

using testing::drainEvents;
using testing::meetingMap;
using testing::PopoverHost;

// Every start and end in these maps is an offset in milliseconds from this fixed instant, so kNow
// + 1800'000 is thirty minutes after it, and decoded times can be compared exactly.
constexpr int64_t kNow = 1'741'082'400'000;  // 2025-03-04 10:00 UTC

// Every key the bridge reads is set to a value of the right kind here. The cases then break or
// remove one key at a time, so a failing case points at that key. The nulls mark the two optional
// numbers as absent.
EncodableMap validState() {
  return EncodableMap{{"isAuthenticated", true},
                      {"isRecording", true},
                      {"isPaused", false},
                      {"recordingStartedAtMs", kNow - 5000},
                      {"recordingPausedElapsedSeconds", nullptr},
                      {"today", EncodableList{meetingMap("a", kNow, kNow + 1800'000)}},
                      {"tomorrow", EncodableList{}},
                      {"later", EncodableList{}},
                      {"next", meetingMap("a", kNow, kNow + 1800'000)},
                      {"appVersion", "1.4.0"},
                      {"isPillVisible", false},
                      {"isMainWindowVisible", false},
                      {"disclosurePhase", "idle"},
                      {"disclosureClipEndsAtMs", nullptr},
                      {"activeCallApps", EncodableList{}}};
}

// The map is taken by value, so each call returns a changed copy and leaves validState() fresh for
// the next case. Nested calls change several keys at once.
EncodableMap with(EncodableMap map, const std::string& key, EncodableValue value) {
  map.set(EncodableValue(key), std::move(value));
  return map;
}
// Returns a copy with the key removed, so a case can test a key that is missing rather than null.
EncodableMap without(EncodableMap map, const std::string& key) {
  map.erase(EncodableValue(key));
  return map;
}
// Starts from a one-minute meeting with id "m", so the replaced key is the only thing wrong with
// it.
EncodableMap meetingWith(const std::string& key, EncodableValue value) {
  return with(meetingMap("m", kNow, kNow + 60'000), key, std::move(value));
}
EncodableMap meetingWithout(const std::string& key) { return without(meetingMap("m", kNow, kNow + 60'000), key); }

// Members are built in declaration order, so the host and its link exist before the bridge takes
// the engine end. Building the bridge is what sends "ready".
class TrayPopoverBridgeTest : public ::testing::Test {
 protected:
  PopoverHost host;
  TrayPopoverBridge bridge{host.engineEnd()};
};

// methods() drains events first, so the "ready" sent from the bridge's constructor has reached the
// host's handler. With no state pushed yet, the snapshot holds only defaults and the level is 0.0.
TEST_F(TrayPopoverBridgeTest, SaysReadyOnceAndStartsSignedOutWithNothingScheduled) {
  EXPECT_EQ(host.methods(), std::vector<std::string>{"ready"});
  const auto& s = bridge.snapshot.value();
  EXPECT_FALSE(s.isAuthenticated);
  EXPECT_FALSE(s.isRecording);
  EXPECT_TRUE(s.today.empty() && s.tomorrow.empty() && s.later.empty() && s.activeCallApps.empty());
  // Each of these optionals is empty until a state supplies it.
  EXPECT_FALSE(s.next || s.appVersion || s.recordingStartedAtMs || s.disclosureClipEndsAtMs);
  EXPECT_EQ(s.disclosurePhase, DisclosurePhase::idle);
  EXPECT_EQ(bridge.level.value(), 0.0);
}

// All cases run in turn on one bridge, and each pushes a whole map. A check can only pass if
// nothing from the previous case lingered, for example the empty map right after the whole state.
TEST_F(TrayPopoverBridgeTest, UsableMapsReadTheirKeysOrTheDefaults) {
  using Check = std::function<void(const TrayPopoverSnapshot&)>;
  struct Case {
    const char* name;
    EncodableMap state;
    Check check;
  } cases[] = {
      {"a whole state", validState(),
       [](const TrayPopoverSnapshot& s) {
         EXPECT_TRUE(s.isAuthenticated && s.isRecording && !s.isPaused);
         EXPECT_EQ(s.recordingStartedAtMs, kNow - 5000);
         ASSERT_EQ(s.today.size(), 1u);
         EXPECT_EQ(s.today[0].start.toMSecsSinceEpoch(), kNow);
         // The epoch milliseconds come back unchanged, but the start is held as a local time for
         // display.
         EXPECT_EQ(s.today[0].start.timeSpec(), Qt::LocalTime);
         ASSERT_TRUE(s.next);
         EXPECT_EQ(s.next->id, "a");
         EXPECT_EQ(s.appVersion, "1.4.0");
       }},
      {"an empty map", EncodableMap{},
       [](const TrayPopoverSnapshot& s) {
         // Even directly after the whole state of the first case, an empty map yields the same
         // defaults as no state at all.
         EXPECT_FALSE(s.isAuthenticated);
         EXPECT_EQ(s.disclosurePhase, DisclosurePhase::idle);
         EXPECT_TRUE(s.today.empty());
       }},
      {"a bool key holding a text or a number", with(with(validState(), "isRecording", "true"), "isAuthenticated", 1),
       [](const TrayPopoverSnapshot& s) { EXPECT_FALSE(s.isRecording || s.isAuthenticated); }},
      {"real seconds are truncated toward zero", with(validState(), "recordingPausedElapsedSeconds", 12.9),
       [](const TrayPopoverSnapshot& s) { EXPECT_EQ(s.recordingPausedElapsedSeconds, 12); }},
      {"negative reals too", with(validState(), "recordingPausedElapsedSeconds", -12.9),
       [](const TrayPopoverSnapshot& s) { EXPECT_EQ(s.recordingPausedElapsedSeconds, -12); }},
      {"32-bit integers", with(validState(), "disclosureClipEndsAtMs", int32_t{7}),
       [](const TrayPopoverSnapshot& s) { EXPECT_EQ(s.disclosureClipEndsAtMs, 7); }},
      {"a list with a text among meetings",
       with(validState(), "today",
            EncodableList{"x", meetingMap("b", kNow, kNow + 1), int32_t{3}, meetingMap("c", kNow, kNow + 2)}),
       [](const TrayPopoverSnapshot& s) {
         // Four entries go in and two come out: the text "x" and the integer 3 are skipped, and b
         // and c keep their order.
         ASSERT_EQ(s.today.size(), 2u);
         EXPECT_EQ(s.today[0].id, "b");
         EXPECT_EQ(s.today[1].id, "c");
       }},
      {"a list key holding a text", with(validState(), "today", "x"),
       [](const TrayPopoverSnapshot& s) { EXPECT_TRUE(s.today.empty()); }},
      {"next that is not a map", with(validState(), "next", "a"),
       [](const TrayPopoverSnapshot& s) { EXPECT_FALSE(s.next); }},
      {"disclosure phase missing", without(validState(), "disclosurePhase"),
       [](const TrayPopoverSnapshot& s) { EXPECT_EQ(s.disclosurePhase, DisclosurePhase::idle); }},
      {"disclosure phase null", with(validState(), "disclosurePhase", nullptr),
       [](const TrayPopoverSnapshot& s) { EXPECT_EQ(s.disclosurePhase, DisclosurePhase::idle); }},
      {"an unknown disclosure phase reads as idle", with(validState(), "disclosurePhase", "later-on"),
       [](const TrayPopoverSnapshot& s) { EXPECT_EQ(s.disclosurePhase, DisclosurePhase::idle); }},
      {"a known disclosure phase", with(validState(), "disclosurePhase", "announcing"),
       [](const TrayPopoverSnapshot& s) { EXPECT_EQ(s.disclosurePhase, DisclosurePhase::announcing); }},
      {"attendees keep only their texts",
       with(validState(), "today", EncodableList{meetingWith("attendees", EncodableList{"Ann", 5, nullptr})}),
       [](const TrayPopoverSnapshot& s) { EXPECT_EQ(s.today.at(0).attendees, std::vector<std::string>{"Ann"}); }},
      {"a meeting without title, link or type",
       with(validState(), "today",
            EncodableList{without(without(without(meetingMap("m", kNow, kNow + 1), "title"), "meetingLink"),
                                  "meetingType")}),
       [](const TrayPopoverSnapshot& s) {
         // A missing title reads as an empty text, while a missing link or type reads as an absent
         // optional.
         EXPECT_EQ(s.today.at(0).title, "");
         EXPECT_FALSE(s.today.at(0).meetingLink || s.today.at(0).meetingType);
       }},
      {"call apps: an icon that is a text, a missing name",
       with(validState(), "activeCallApps",
            EncodableList{EncodableMap{{"bundleId", "zoom.exe"}, {"iconPng", "not-bytes"}},
                          EncodableMap{{"bundleId", "ms-teams.exe"}, {"appName", "Teams"},
                                       {"iconPng", EncodableValue::Bytes{0x89, 0x50}}}}),
       [](const TrayPopoverSnapshot& s) {
         // Neither an icon of the wrong kind nor a missing name drops the app. The first app gets
         // an empty name and no icon, and the second keeps its bytes exactly.
         ASSERT_EQ(s.activeCallApps.size(), 2u);
         EXPECT_EQ(s.activeCallApps[0].appName, "");
         EXPECT_FALSE(s.activeCallApps[0].iconPng);
         EXPECT_EQ(s.activeCallApps[1].iconPng, (std::vector<uint8_t>{0x89, 0x50}));
       }},
  };
  // setState returns only after the popover has answered, so the snapshot is already decoded when
  // the check runs. The answer is success even for maps with unusable keys.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MethodResult r = host.setState(c.state);
    EXPECT_EQ(r.kind, MethodResult::Kind::success);
    c.check(bridge.snapshot.value());
  }
}

TEST_F(TrayPopoverBridgeTest, KeysOfTheWrongKindReadAsDefaultsAndUnusableMeetingsAreLeftOut) {
  // Real-valued starts can also be non-finite, and these two values cover that for meeting starts
  // and for the number keys.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Beside each broken meeting a good one, which must survive.
  auto withMeeting = [](EncodableMap broken) {
    // A good meeting "ok" follows the broken one, so a decoder that stopped at the first bad entry
    // would lose it and fail onlyGoodMeeting.
    return with(validState(), "today", EncodableList{std::move(broken), meetingMap("ok", kNow, kNow + 60'000)});
  };
  // Shared check: exactly one meeting remains, and it is the good one.
  auto onlyGoodMeeting = [](const TrayPopoverSnapshot& s) {
    ASSERT_EQ(s.today.size(), 1u);
    EXPECT_EQ(s.today[0].id, "ok");
  };
  using Check = std::function<void(const TrayPopoverSnapshot&)>;
  // A missing or wrongly typed id, start or end drops the meeting, and so does a time that cannot
  // be a date. A wrongly typed title only empties that field.
  const std::tuple<const char*, EncodableMap, Check> cases[] = {
      {"meeting without id", withMeeting(meetingWithout("id")), onlyGoodMeeting},
      {"meeting whose id is a number", withMeeting(meetingWith("id", 7)), onlyGoodMeeting},
      {"meeting without start", withMeeting(meetingWithout("startMs")), onlyGoodMeeting},
      {"meeting whose end is a text", withMeeting(meetingWith("endMs", "1700000000000")), onlyGoodMeeting},
      {"meeting whose end is null", withMeeting(meetingWith("endMs", nullptr)), onlyGoodMeeting},
      {"a date past the range of dates", withMeeting(meetingWith("startMs", int64_t{8'640'000'000'000'001})),
       onlyGoodMeeting},
      {"a real start that is not finite", withMeeting(meetingWith("startMs", inf)), onlyGoodMeeting},
      {"a real start that is NaN", withMeeting(meetingWith("startMs", nan)), onlyGoodMeeting},
      {"a meeting title that is a number", withMeeting(meetingWith("title", 3)),
       [](const TrayPopoverSnapshot& s) {
         // Both meetings survive, and the broken one comes first with an empty title.
         ASSERT_EQ(s.today.size(), 2u);
         EXPECT_EQ(s.today[0].title, "");
       }},
      {"the next meeting without id", with(validState(), "next", meetingWithout("id")),
       [](const TrayPopoverSnapshot& s) { EXPECT_FALSE(s.next); }},
      {"a number key holding a text", with(validState(), "recordingStartedAtMs", "123"),
       [](const TrayPopoverSnapshot& s) { EXPECT_FALSE(s.recordingStartedAtMs); }},
      {"a number key holding NaN", with(validState(), "recordingPausedElapsedSeconds", nan),
       [](const TrayPopoverSnapshot& s) { EXPECT_FALSE(s.recordingPausedElapsedSeconds); }},
      {"a huge real", with(validState(), "disclosureClipEndsAtMs", 1e300),
       [](const TrayPopoverSnapshot& s) { EXPECT_FALSE(s.disclosureClipEndsAtMs); }},
      {"a text key holding a number", with(validState(), "appVersion", 140),
       [](const TrayPopoverSnapshot& s) { EXPECT_FALSE(s.appVersion); }},
      {"the phase holding a bool", with(validState(), "disclosurePhase", true),
       [](const TrayPopoverSnapshot& s) { EXPECT_EQ(s.disclosurePhase, DisclosurePhase::idle); }},
      {"a call app whose name is a number",
       with(validState(), "activeCallApps", EncodableList{EncodableMap{{"bundleId", "zoom.exe"}, {"appName", 5}}}),
       [](const TrayPopoverSnapshot& s) {
         // The app is kept on its bundleId; only the name of the wrong kind falls back to empty.
         ASSERT_EQ(s.activeCallApps.size(), 1u);
         EXPECT_EQ(s.activeCallApps[0].bundleId, "zoom.exe");
         EXPECT_EQ(s.activeCallApps[0].appName, "");
       }},
  };
  // The structured binding unpacks each tuple into its label, state and check.
  for (const auto& [name, state, check] : cases) {
    SCOPED_TRACE(name);
    // Every state replaces the last one whole, a broken one too: the rest of
    // it is still the host's current picture.
    ASSERT_EQ(host.setState(with(validState(), "isPaused", true)).kind, MethodResult::Kind::success);
    // The broken state still gets a success reply.
    ASSERT_EQ(host.setState(state).kind, MethodResult::Kind::success);
    const TrayPopoverSnapshot& s = bridge.snapshot.value();
    // validState() has isPaused false and isRecording true, so these show that the sound keys of a
    // broken map are still read.
    EXPECT_FALSE(s.isPaused);
    EXPECT_TRUE(s.isRecording);
    check(s);
  }
}

TEST_F(TrayPopoverBridgeTest, EveryDecodedStateNotifiesAndArgumentsThatAreNoMapChangeNothing) {
  int notified = 0;
  // The listener counts every snapshot the bridge publishes.
  bridge.snapshot.addListener([&](const TrayPopoverSnapshot&) { ++notified; });
  host.setState(validState());
  host.setState(validState());  // equal content is still a new state
  // Two pushes of equal content give two notifications.
  EXPECT_EQ(notified, 2);
  // A list and a null are answered with success but decode to nothing, so the count stays at two.
  EXPECT_EQ(host.setState(EncodableList{validState()}).kind, MethodResult::Kind::success);
  EXPECT_EQ(host.setState(nullptr).kind, MethodResult::Kind::success);
  EXPECT_EQ(notified, 2);
  // A method the popover does not handle is also answered with success.
  EXPECT_EQ(host.call("somethingElse", EncodableMap{}).kind, MethodResult::Kind::success);
}

TEST_F(TrayPopoverBridgeTest, BadKeysAreLoggedOnceHoweverOftenTheHostRepeatsThem) {
  // LogCapture collects the log lines written while it is alive, that is, during this test.
  LogCapture log;
  // One map with two bad keys should produce two distinct lines, plus one for the unusable meeting
  // below.
  const EncodableMap bad = with(with(validState(), "isRecording", "true"), "disclosurePhase", "later-on");
  for (int i = 0; i < 3; ++i) host.setState(bad);
  const EncodableMap broken = with(validState(), "today", EncodableList{meetingWithout("id")});
  for (int i = 0; i < 3; ++i) host.setState(broken);
  EXPECT_EQ(log.count("[TrayPopover] state key \"isRecording\": expected bool"), 1u);
  EXPECT_EQ(log.count("state key \"disclosurePhase\": unknown value \"later-on\""), 1u);
  EXPECT_EQ(log.count("state key \"today\": a meeting without a usable id, start or end; left out"), 1u);
  // Three lines in total shows that the repeats and the valid keys added nothing.
  EXPECT_EQ(log.lines().size(), 3u);
}

TEST_F(TrayPopoverBridgeTest, LevelIsClampedAndOnlyNumbersCount) {
  std::vector<double> heard;
  // The listener records each level that is published.
  bridge.level.addListener([&](const double& v) { heard.push_back(v); });
  // Traced: 0.4 is heard and its repeat is not; 1.7 clamps to 1.0 and -0.2 to 0.0. The text, the
  // other key, the bare number and NaN are dropped. The integer 1 reads as 1.0, which differs from
  // the last 0.0, so it is heard.
  const EncodableValue args[] = {
      EncodableMap{{"level", 0.4}},   EncodableMap{{"level", 0.4}},   // repeated: one notification
      EncodableMap{{"level", 1.7}},   EncodableMap{{"level", -0.2}},  // clamped
      EncodableMap{{"level", "0.5"}}, EncodableMap{{"other", 0.5}},   // ignored
      EncodableValue(0.5),            EncodableMap{{"level", std::numeric_limits<double>::quiet_NaN()}},
      EncodableMap{{"level", int32_t{1}}},
  };
  // Every level call is answered with success, even when its argument is ignored.
  for (const auto& a : args) EXPECT_EQ(host.level(a).kind, MethodResult::Kind::success);
  EXPECT_EQ(heard, (std::vector<double>{0.4, 1.0, 0.0, 1.0}));
}

TEST_F(TrayPopoverBridgeTest, ActionsCarryTheKeyAndWhetherToClose) {
  // Without keepOpen the action asks the host to close the popover.
  bridge.sendAction("quit");
  bridge.sendAction("pause_recording", /*keepOpen=*/true);
  // The actions are sent asynchronously, so the events are drained before the host's record is
  // read.
  drainEvents();
  // Three calls, because calls[0] is the "ready" sent at construction.
  ASSERT_EQ(host.calls.size(), 3u);
  EXPECT_EQ(host.calls[1].arguments, (EncodableValue(EncodableMap{{"key", "quit"}, {"closePopover", true}})));
  EXPECT_EQ(host.calls[2].arguments,
            (EncodableValue(EncodableMap{{"key", "pause_recording"}, {"closePopover", false}})));
}

}  // namespace
}  // namespace norvo
