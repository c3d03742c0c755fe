// The call-state client against a host that answers the channel the way the
// native one does, fails, or never answers.

#include <gtest/gtest.h>

#include "common/test_support.h"
#include "disclosure_test_support.h"
#include "support/logging.h"
#include "support/tasks.h"
#include "toolkit/binary_messenger.h"

namespace norvo {
namespace {

using namespace disclosure_test;
using testing::drainEvents;
using testing::runTask;

// Support checks ignore case: the host lists "Zoom.exe" and "zoom.EXE" matches. After a failed
// second init the error is logged and the list from the first init stays.
TEST(ChannelMuteController, SupportedAppsAreLowerCaseAndAFailedInitKeepsThem) {
  MessengerLink link;
  CallStateTestHost host(link.hostEnd());
  ChannelMuteController mute(link.engineEnd());
  EXPECT_FALSE(mute.supports("zoom.exe")) << "empty before init";
  host.supported = {"Zoom.exe"};
  runTask(mute.init());
  EXPECT_TRUE(mute.supports("zoom.EXE"));
  EXPECT_FALSE(mute.supports("slack.exe"));

  host.failSupported = true;
  LogCapture log;
  runTask(mute.init());
  EXPECT_TRUE(mute.supports("zoom.exe"));
  EXPECT_TRUE(log.contains("CallState: supportedApps failed: PlatformException(HOST, no rule table)"));

  // No host at all: every request falls back.
  ChannelMuteController lonely(nullptr);
  // With a null messenger, init leaves the list empty, read gives unknown and setMuted gives
  // false, and none of these throws.
  runTask(lonely.init());
  EXPECT_TRUE(lonely.supportedApps().empty());
  EXPECT_EQ(runTask(lonely.read("zoom.exe")), MuteState::unknown);
  EXPECT_FALSE(runTask(lonely.setMuted("zoom.exe", true)));
}

// read turns "muted" and "unmuted" into their states and any other text into unknown. The read
// request carries only appId.
TEST(ChannelMuteController, RequestsReadTheirRepliesAndFallBack) {
  MessengerLink link;
  CallStateTestHost host(link.hostEnd());
  ChannelMuteController mute(link.engineEnd());
  struct Case {
    std::string hostState;
    MuteState read;
  } reads[] = {{"muted", MuteState::muted}, {"unmuted", MuteState::unmuted}, {"odd", MuteState::unknown}};
  for (const auto& c : reads) {
    host.muteState = c.hostState;
    EXPECT_EQ(runTask(mute.read("zoom.exe")), c.read) << c.hostState;
  }
  EXPECT_EQ(host.arguments.back(), EncodableValue(EncodableMap{{"appId", std::string("zoom.exe")}}));

  EXPECT_TRUE(runTask(mute.setMuted("zoom.exe", true)));
  EXPECT_EQ(host.arguments.back(),
            EncodableValue(EncodableMap{{"appId", std::string("zoom.exe")}, {"muted", true}}));
  // Listing an app in muteFails makes the host fail setMuted for it, and the client reports that
  // as false.
  host.muteFails = {"zoom.exe"};
  EXPECT_FALSE(runTask(mute.setMuted("zoom.exe", false)));

  LogCapture log;
  // Here selectInputDevice fails with MissingPluginException. The client logs the failure with the
  // app id and returns false.
  EXPECT_FALSE(runTask(mute.selectInputDevice("zoom.exe", "Norvo Microphone")));
  EXPECT_TRUE(log.contains("CallState: selectInputDevice(zoom.exe) failed: MissingPluginException("));
}

TEST(ChannelMuteController, AWatchHearsEveryReportedChangeUntilCancelled) {
  MessengerLink link;
  CallStateTestHost host(link.hostEnd());
  ChannelMuteController mute(link.engineEnd());
  std::vector<MuteState> heard;
  // watch returns a function that ends the watch. Draining lets the startWatching request reach
  // the host before anything is checked.
  auto stop = mute.watch("zoom.exe", [&](MuteState s) { heard.push_back(s); });
  drainEvents(5);
  EXPECT_EQ(host.calls, std::vector<std::string>{"startWatching"});
  EXPECT_EQ(mute.watchedApp(), "zoom.exe");
  // Reported for another app: the host watches one at a time, so it counts.
  host.send("muteChanged", EncodableMap{{"appId", std::string("slack.exe")}, {"state", std::string("muted")}});
  host.send("muteChanged", EncodableMap{{"appId", std::string("zoom.exe")}, {"state", std::string("??")}});
  drainEvents(10);
  EXPECT_EQ(heard, (std::vector<MuteState>{MuteState::muted, MuteState::unknown}));
  // After stop, later reports are not delivered, the host receives stopWatching, and watchedApp
  // becomes empty.
  stop();
  host.send("muteChanged", EncodableMap{{"appId", std::string("zoom.exe")}, {"state", std::string("unmuted")}});
  drainEvents(10);
  EXPECT_EQ(heard.size(), 2u);
  EXPECT_EQ(host.calls.back(), "stopWatching");
  EXPECT_EQ(mute.watchedApp(), std::nullopt);
}

TEST(ChannelMuteController, RestorePinnedAppsGivesUpAfterFourSecondsOfSilence) {
  FakeClock clock;
  // The fake clock is installed globally, so the four-second timeout follows clock.advance. It is
  // removed at the end so later tests use the real clock.
  setAppClock(&clock);
  MessengerLink link;
  CallStateTestHost host(link.hostEnd());
  ChannelMuteController mute(link.engineEnd());
  LogCapture log;
  bool done = false;
  // Runs restorePinnedApps detached, so the test can move the clock forward while the host leaves
  // the request unanswered. done is set only when the call returns.
  startDetached(
      [](ChannelMuteController* m, bool* done) -> QCoro::Task<> {
        co_await m->restorePinnedApps();
        *done = true;
      }(&mute, &done),
      "restore");
  drainEvents(10);
  ASSERT_EQ(host.unanswered.size(), 1u);
  // At 3999 ms the call is still waiting. One more millisecond reaches exactly 4000 ms and ends it
  // with a timeout.
  clock.advance(3'999);
  drainEvents(5);
  EXPECT_FALSE(done);
  clock.advance(1);
  drainEvents(5);
  EXPECT_TRUE(done);
  EXPECT_TRUE(log.contains("CallState: restorePinnedApps failed: timed out after 4 s"));
  // A late answer changes nothing.
  host.unanswered.front().success();
  drainEvents(5);
  EXPECT_EQ(log.count("restorePinnedApps"), 1u);
  setAppClock(nullptr);
}

}  // namespace
}  // namespace norvo
