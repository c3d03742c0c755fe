// The alerts side of the meeting detection service: the popup's action ids,
// the alert requests and the consent question, against a host peer.

#include "detection_test_support.h"
#include "support/logging.h"
#include "support/tasks.h"

namespace norvo {
namespace {

using namespace detection_test;
using testing::drainEvents;
using testing::runTask;

// Each action id the popup sends back is checked against the service it should reach. The hooks
// record joins and dismissals in the order they arrive, and the request lists gather the start and
// restart requests.
TEST_F(DetectionTest, ActionIdsReachTheirServices) {
  startService();
  std::vector<std::string> calls;
  service.joinAndTakeNotesHook = [&](const std::string& id, std::optional<std::string> link) {
    calls.push_back("join " + id + " " + link.value_or("<none>"));
  };
  // Titles come from this hook, so any request whose title reads "Title of <id>" was looked up by
  // its meeting id.
  service.meetingTitleHook = [&](const std::string& id) -> std::optional<std::string> { return "Title of " + id; };
  service.dismissCriticalHook = [&] { calls.push_back("dismiss critical"); };

  // Record Audio of a meeting-detected alert: the app becomes the owner.
  host.action("TAKE_NOTES", "Teams.helper", "m1");
  // With an empty bundle id and an empty meeting id, the start request carries neither a meeting
  // id nor a title.
  host.action("TAKE_NOTES", "", "");
  ASSERT_EQ(requests.starts.size(), 2u);
  EXPECT_EQ(requests.starts[0].meetingId(), "m1");
  EXPECT_EQ(requests.starts[0].title(), "Title of m1");
  EXPECT_FALSE(requests.starts[1].meetingId());
  EXPECT_FALSE(requests.starts[1].title());
  EXPECT_FALSE(service.ownerAppId()) << "an empty bundle id clears the owner";

  host.action("PRE_MEETING_TAKE_NOTES", "", "m2", "https://meet.example/x");
  host.action("PRE_MEETING_TAKE_NOTES", "", "m3");
  EXPECT_EQ(calls, (std::vector<std::string>{"join m2 https://meet.example/x", "join m3 <none>"}));

  // The link is opened before the restart. The call below passes no arguments, so nothing is
  // opened and its restart has no title, which leaves openedUrls with a single entry.
  host.action("PRE_MEETING_END_AND_RECORD", "", "m4", "https://meet.example/y");
  host.action("PRE_MEETING_END_AND_RECORD");
  EXPECT_EQ(openedUrls, std::vector<std::string>{"https://meet.example/y"});
  ASSERT_EQ(requests.restarts.size(), 2u);
  EXPECT_EQ(requests.restarts[0].title(), "Title of m4");
  EXPECT_FALSE(requests.restarts[1].title());
  // The pre-meeting window is open: the next app is adopted silently.
  clock.advance(MeetingDetectionService::kStartupGraceMs);
  // Time is advanced past the start-up grace first, so the detection is acted on rather than
  // ignored.
  host.detected("zoom.exe", "Zoom");
  EXPECT_EQ(service.ownerAppId(), "zoom.exe");

  // End & start new: owner set before the old recording's stop clears it.
  service.meetingCandidatesHook = [](const std::string& id) {
    return id == "slack.exe" ? std::vector<MeetingCandidate>{{"m7", "Standup"}, {"m8", "Other"}} : std::vector<MeetingCandidate>{};
  };
  host.action("END_AND_START_RECORDING", "slack.exe");
  EXPECT_EQ(service.ownerAppId(), "slack.exe");
  // Each END_AND_START_RECORDING adds one restart, so the count goes from 2 to 4. The owner is now
  // zoom.exe, and the last loop checks that it is still zoom.exe.
  host.action("END_AND_START_RECORDING", "zoom.exe");
  ASSERT_EQ(requests.restarts.size(), 4u);
  EXPECT_EQ(requests.restarts[2].title(), "Standup");
  EXPECT_FALSE(requests.restarts[3].title()) << "no meeting going on: no title";

  host.action("END_RECORDING");
  EXPECT_EQ(stopCounter.stops, 1);

  host.action("DISCLOSURE_DISMISS_CRITICAL");
  EXPECT_EQ(calls.back(), "dismiss critical");

  // Ids that change nothing.
  const auto before = calls.size();
  // An empty id is included, so an action with no id falls through like an unknown one.
  for (const char* id : {"PRE_MEETING_KEEP_RECORDING", "UNKNOWN", "SOMETHING_ELSE", ""}) host.action(id, "x.exe", "m");
  EXPECT_EQ(calls.size(), before);
  EXPECT_EQ(requests.starts.size(), 2u);
  EXPECT_EQ(requests.restarts.size(), 4u);
  EXPECT_EQ(stopCounter.stops, 1);
  EXPECT_EQ(service.ownerAppId(), "zoom.exe");
}

// Fields left unset reach the host with defaults: an empty meetingLink and bigText, showButton
// true and sticky false. The primary action ids and the tertiary label are not sent at all.
TEST_F(DetectionTest, PreMeetingAlertMapKeepsItsKeyOrderAndFailuresAreLogged) {
  PreMeetingAlert alert;
  alert.meetingId = "m1";
  alert.title = "Meeting starting soon";
  alert.subtitle = "Standup";
  alert.buttonLabel = "Record Audio";
  alert.tertiaryActionId = "T";
  alert.secondaryButtonLabel = "Skip";
  runTask(service.showPreMeetingAlert(alert));
  ASSERT_EQ(host.alerts.size(), 1u);
  EXPECT_EQ(host.alerts[0].arguments,
            EncodableValue(EncodableMap{{"meetingId", "m1"},
                                        {"meetingLink", ""},
                                        {"title", "Meeting starting soon"},
                                        {"subtitle", "Standup"},
                                        {"bigText", ""},
                                        {"buttonLabel", "Record Audio"},
                                        {"showButton", true},
                                        {"sticky", false},
                                        {"secondaryButtonLabel", "Skip"},
                                        {"tertiaryActionId", "T"}}));

  // When the host call fails, the error is logged with the exception's text and the task still
  // completes. The dismissal reports its failure as "dismissAll".
  host.alertsFail = true;
  LogCapture log;
  runTask(service.showPreMeetingAlert(alert));
  runTask(service.dismissAlerts());
  EXPECT_TRUE(log.contains("MeetingDetection: showPreMeetingAlert failed: PlatformException(HOST, popup gone)"));
  EXPECT_TRUE(log.contains("MeetingDetection: dismissAll failed: PlatformException(HOST, popup gone)"));

  // A service built without an alerts channel logs the failure instead of calling the host.
  MeetingDetectionService lonely(nullptr, bus, coordinator, clock);
  runTask(lonely.showPreMeetingAlert(alert));
  EXPECT_TRUE(log.contains("MeetingDetection: showPreMeetingAlert failed: the alerts channel is not available"));
}

// Runs the consent question until it is open on the host, then `act`.
ConsentAnswer askConsent(MeetingDetectionService& service, const std::function<void()>& act) {
  // The result lives behind a shared_ptr, and the detached coroutine holds its own copy, so the
  // slot stays valid whichever side finishes first.
  auto outcome = std::make_shared<std::optional<ConsentAnswer>>();
  auto ask = [](MeetingDetectionService& s, std::shared_ptr<std::optional<ConsentAnswer>> out) -> QCoro::Task<> {
    *out = co_await s.promptInformedConsent();
  };
  // The first drain lets the question reach the host before `act` runs. The second drain lets the
  // answer travel back to the waiting coroutine.
  startDetached(ask(service, outcome), "consent");
  drainEvents();
  act();
  drainEvents();
  EXPECT_TRUE(outcome->has_value()) << "the question must not wait for ever";
  // Falling back to yes makes a question left unanswered fail here, and also fail the comparison
  // with the "no" that most cases expect.
  return outcome->value_or(ConsentAnswer::yes);
}

TEST_F(DetectionTest, ConsentQuestionAnswersAndNeverWaitsForEver) {
  startService();
  struct Case {
    const char* name;
    std::function<void()> act;
    ConsentAnswer expected;
  } cases[] = {
      {"yes", [&] { host.action("DISCLOSURE_CONSENT_YES"); }, ConsentAnswer::yes},
      {"not needed", [&] { host.action("DISCLOSURE_CONSENT_NO_NEED"); }, ConsentAnswer::noNeed},
      {"no", [&] { host.action("DISCLOSURE_CONSENT_NO"); }, ConsentAnswer::no},
      {"closed", [&] { host.action("DISMISS"); }, ConsentAnswer::no},
      {"replaced by a meeting alert",
       [&] {
         // Past the grace, the detection raises a meeting alert that takes the question's place on
         // the popup.
         clock.advance(MeetingDetectionService::kStartupGraceMs);
         host.detected("zoom.exe", "Zoom");
         // Record Audio of the newer alert answers nothing further.
         host.action("DISCLOSURE_CONSENT_YES");
       },
       ConsentAnswer::no},
      {"replaced by a notice", [&] { runTask(service.showPreMeetingAlert(PreMeetingAlert{})); }, ConsentAnswer::no},
      {"all alerts dismissed", [&] { runTask(service.dismissAlerts()); }, ConsentAnswer::no},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host's alerts are cleared so that alerts[0] is the question shown in this case.
    host.alerts.clear();
    EXPECT_EQ(askConsent(service, c.act), c.expected);
    ASSERT_FALSE(host.alerts.empty());
    EXPECT_EQ(host.alerts[0].method, "showPreMeetingAlert");
  }

  // The question as the popup gets it.
  host.alerts.clear();
  askConsent(service, [&] { host.action("DISCLOSURE_CONSENT_YES"); });
  // Unlike the pre-meeting notice above, the question is sticky. Each of its three buttons carries
  // its own consent action id.
  EXPECT_EQ(host.alerts[0].arguments,
            EncodableValue(EncodableMap{{"meetingId", ""},
                                        {"meetingLink", ""},
                                        {"title", "Recording notice"},
                                        {"subtitle", "Have you informed all participants that you're being recorded?"},
                                        {"bigText", ""},
                                        {"buttonLabel", "Yes"},
                                        {"showButton", true},
                                        {"sticky", true},
                                        {"secondaryButtonLabel", "Not needed"},
                                        {"primaryActionId", "DISCLOSURE_CONSENT_YES"},
                                        {"secondaryActionId", "DISCLOSURE_CONSENT_NO_NEED"},
                                        {"tertiaryButtonLabel", "No"},
                                        {"tertiaryActionId", "DISCLOSURE_CONSENT_NO"}}));

  // A popup that cannot show the question answers it no.
  host.alertsFail = true;
  LogCapture log;
  // Here `act` does nothing. The failed show is what answers the question no.
  EXPECT_EQ(askConsent(service, [] {}), ConsentAnswer::no);
  EXPECT_TRUE(log.contains("MeetingDetection: showPreMeetingAlert failed: "));
}

TEST_F(DetectionTest, ASecondConsentQuestionAnswersTheFirstNo) {
  auto first = std::make_shared<std::optional<ConsentAnswer>>();
  auto second = std::make_shared<std::optional<ConsentAnswer>>();
  auto ask = [](MeetingDetectionService& s, std::shared_ptr<std::optional<ConsentAnswer>> out) -> QCoro::Task<> {
    *out = co_await s.promptInformedConsent();
  };
  startService();
  startDetached(ask(service, first), "first");
  drainEvents();
  startDetached(ask(service, second), "second");
  drainEvents();
  // Opening the second question answers the first no at once.
  EXPECT_EQ(*first, ConsentAnswer::no);
  EXPECT_FALSE(second->has_value()) << "the second waits for its own answer";
  host.action("DISCLOSURE_CONSENT_NO_NEED");
  EXPECT_EQ(*second, ConsentAnswer::noNeed);
  // Answers with no question open change nothing.
  host.action("DISCLOSURE_CONSENT_YES");
  EXPECT_EQ(*second, ConsentAnswer::noNeed);
}

}  // namespace
}  // namespace norvo
