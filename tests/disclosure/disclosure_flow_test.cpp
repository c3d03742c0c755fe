// The disclosure flow over the real call-state client (a test host answers
// the channel) and an alerts gateway that holds its consent question open
// until the test answers, fails or replaces it.

#include <gtest/gtest.h>

#include <QTimeZone>

#include "common/test_support.h"
#include "core/recording/disclosure/local_announcement_player.h"
#include "core/recording/disclosure/prefs_unmute_marker_store.h"
#include "core/recording/disclosure/recording_disclosure_cubit.h"
#include "core/recording/disclosure/system_notice_notifier.h"
#include "disclosure_test_support.h"
#include "support/logging.h"
#include "support/tasks.h"
#include "toolkit/binary_messenger.h"
#include "ui_kit/app_strings.h"

namespace norvo {
namespace {

using namespace disclosure_test;
using testing::drainEvents;
using testing::runTask;
using testing::waitUntil;

// The record expected when no supported app is capturing. It is compared with the dumped JSON text
// exactly, so key order and spacing matter.
constexpr const char* kNoneRecord =
    R"({"method":"none","app":null,"apps":[],"startedAt":"2023-11-14T22:13:20.000Z","autoUnmuted":false,)"
    R"("restored":"notNeeded","clipDurationMs":0,"interrupted":false})";

// The record expected after the user was asked about app. For informedRecord("slack.exe",
// "noNeed"), the id appears as app, as the only entry in apps, and the answer appears under
// consentAnswer.
std::string informedRecord(const std::string& app, const std::string& answer) {
  return R"({"method":"userConfirmedInformed","app":")" + app + R"(","apps":[")" + app +
         R"("],"startedAt":"2023-11-14T22:13:20.000Z","autoUnmuted":false,"restored":"notNeeded",)"
         R"("clipDurationMs":0,"interrupted":false,"consentAnswer":")" +
         answer + R"("})";
}

// What one run did, seen from outside.
struct RunLog {
  // Every state the flow published while the listener was attached, in order.
  std::vector<DisclosureState> states;
  // Set only when run returns normally; error is set instead when it throws. finished waits for
  // either one.
  std::optional<DisclosureOutcome> outcome;
  std::string error;
  int starts = 0;
  std::optional<std::string> startedFor;
  // When set, startCapture throws after it has counted, so starts counts attempts and not
  // successes.
  bool startThrows = false;
};

// The start callback given to run. It records flow's current appId at that moment, which is the
// app the user was asked about, or nullopt when there was none.
QCoro::Task<> startCapture(std::shared_ptr<RunLog> log, RecordingDisclosureCubit* flow) {
  ++log->starts;
  log->startedFor = flow->state().appId;
  if (log->startThrows) throw std::runtime_error("recorder failed");
  co_return;
}

// Awaits the run and stores its outcome or the text of its exception, so a failing start appears
// in error instead of leaving the detached task. The other callback passed to run finishes at
// once.
QCoro::Task<> runFlow(std::shared_ptr<RecordingDisclosureCubit> flow, std::vector<std::string> apps,
                      std::shared_ptr<RunLog> log) {
  try {
    auto run = flow->run(
        apps, [] { return []() -> QCoro::Task<> { co_return; }(); },
        [log, raw = flow.get()] { return startCapture(log, raw); });
    log->outcome = co_await std::move(run);
  } catch (const std::exception& e) {
    log->error = e.what();
  }
}

class DisclosureFlowTest : public ::testing::Test {
 protected:
  // The clock and the gateway port are installed before mute.init asks the test host, so the
  // supported apps are known before any flow runs.
  DisclosureFlowTest() {
    setAppClock(&clock);
    RecordingPorts::setMeetingDetection(gateway);
    runTask(mute.init());
  }
  // The flow is released first, while the gateway port and the clock it may use are still
  // installed.
  ~DisclosureFlowTest() override {
    flow.reset();
    RecordingPorts::setMeetingDetection(nullptr);
    setAppClock(nullptr);
  }

  std::shared_ptr<RecordingDisclosureCubit> makeFlow() {
    // The same LocalAnnouncementPlayer is passed in two argument places. Friendly names come from
    // the gateway.
    auto player = std::make_shared<LocalAnnouncementPlayer>("sound/recording_announcement.wav", 7000);
    return std::make_shared<RecordingDisclosureCubit>(
        [this](const std::string& id) { return gateway->friendlyName(id); }, player,
        std::make_shared<PrefsUnmuteMarkerStore>(), mute, player, std::make_shared<NoopMicRouter>());
  }
  // Starts a run; the states it publishes collect in the log.
  std::shared_ptr<RunLog> start(std::vector<std::string> apps) {
    auto log = std::make_shared<RunLog>();
    // Each call adds a listener to the current flow and feeds it a new RunLog, so earlier runs do
    // not mix into this one.
    flow->listen([log](const DisclosureState& s) { log->states.push_back(s); });
    startDetached(runFlow(flow, std::move(apps), log), "run");
    return log;
  }
  bool finished(const RunLog& log) { return waitUntil([&] { return log.outcome || !log.error.empty(); }); }

  FakeClock clock;
  testing::TempPrefs prefs;
  MessengerLink link;
  CallStateTestHost host{link.hostEnd()};
  ChannelMuteController mute{link.engineEnd()};
  std::shared_ptr<FakeAlertsGateway> gateway = std::make_shared<FakeAlertsGateway>();
  // Declared last because makeFlow reads gateway and mute, which must already have been
  // constructed.
  std::shared_ptr<RecordingDisclosureCubit> flow = makeFlow();
};

TEST_F(DisclosureFlowTest, CapturingAppsAndAnswersDecideStatesOutcomeRecordAndStart) {
  using P = DisclosurePhase;
  struct Case {
    const char* what;
    std::vector<std::string> capturing;
    std::optional<ConsentAnswer> answer;
    std::vector<P> phases;
    DisclosureOutcome outcome;
    std::optional<std::string> app;  // of the last state
    std::optional<std::string> record;
    int starts;
  } cases[] = {
      {"nothing capturing", {}, std::nullopt, {P::preparing, P::done}, DisclosureOutcome::proceed, std::nullopt,
       kNoneRecord, 1},
      {"only unsupported apps", {"obs.exe", "vlc.exe"}, std::nullopt, {P::preparing, P::done},
       DisclosureOutcome::proceed, std::nullopt, kNoneRecord, 1},
      {"second app supported, named as captured", {"obs.exe", "Zoom.exe"}, ConsentAnswer::yes,
       {P::preparing, P::confirming, P::done}, DisclosureOutcome::proceed, "Zoom.exe",
       informedRecord("Zoom.exe", "yes"), 1},
      {"two supported: the first is asked about", {"slack.exe", "zoom.exe"}, ConsentAnswer::noNeed,
       {P::preparing, P::confirming, P::done}, DisclosureOutcome::proceed, "slack.exe",
       informedRecord("slack.exe", "noNeed"), 1},
      {"answer no", {"ms-teams.exe"}, ConsentAnswer::no, {P::preparing, P::confirming, P::blocked},
       DisclosureOutcome::blocked, "ms-teams.exe", std::nullopt, 0},
  };
  // Each case gets a fresh flow but reuses the gateway, so prompts is compared as the change from
  // promptsBefore.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    flow = makeFlow();
    gateway->autoAnswer = c.answer;
    const int promptsBefore = gateway->prompts;
    auto log = start(c.capturing);
    ASSERT_TRUE(finished(*log));
    drainEvents(5);
    EXPECT_EQ(log->outcome, c.outcome);
    std::vector<P> phases;
    for (const auto& s : log->states) phases.push_back(s.phase);
    EXPECT_EQ(phases, c.phases);
    const auto& last = flow->state();
    EXPECT_EQ(last.appId, c.app);
    // A question is asked only when a supported app is capturing. In these cases that is exactly
    // the cases that supply an answer.
    EXPECT_EQ(gateway->prompts - promptsBefore, c.answer ? 1 : 0);
    EXPECT_EQ(log->starts, c.starts);
    if (c.starts) {
      EXPECT_EQ(log->startedFor, c.app);
    }
    // When a record exists, the last state's own apps list is still empty in its JSON.
    if (c.record) {
      ASSERT_TRUE(last.record);
      EXPECT_EQ(last.record->toJson().dump(), *c.record);
      EXPECT_EQ(last.toJson()["apps"], Json::array());
    } else {
      // Only the "answer no" case has no record; its block reason must be consentDeclined.
      EXPECT_FALSE(last.record);
      EXPECT_EQ(last.blockReason, DisclosureBlockReason::consentDeclined);
      EXPECT_EQ(last.toJson()["blockReason"], "consentDeclined");
    }
  }
}

TEST_F(DisclosureFlowTest, AQuestionNobodyCanAnswerIsARefusal) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<void()> whileAsking;
  } cases[] = {
      {"the alert cannot be shown", [this] { gateway->showFails = true; }, [] {}},
      {"asking fails with an error", [this] { gateway->promptThrows = true; }, [] {}},
      {"a newer alert replaces the question", [] {},
       [this] { startDetached(SystemNoticeNotifier::notice("Meeting starting soon"), "notice"); }},
      {"a second question replaces the first", [] {},
       [this] { startDetached(gateway->promptInformedConsent(), "second question"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *gateway = FakeAlertsGateway();
    flow = makeFlow();
    c.arrange();
    auto log = start({"zoom.exe"});
    drainEvents(5);
    // Runs after drainEvents(5), so the question is already open when the replacing alert or
    // second question arrives.
    c.whileAsking();
    ASSERT_TRUE(finished(*log));
    EXPECT_EQ(log->outcome, DisclosureOutcome::blocked);
    EXPECT_EQ(flow->state().phase, DisclosurePhase::blocked);
    EXPECT_EQ(log->starts, 0);
  }
}

TEST_F(DisclosureFlowTest, CancelAndDismissChangeNothingWhileAskingButCloseRefuses) {
  auto log = start({"zoom.exe"});
  ASSERT_TRUE(waitUntil([&] { return gateway->consent.isOpen(); }));
  // While the question is open, cancel and dismiss only set cancelRequested and publish no state.
  runTask(flow->cancel());
  runTask(flow->dismissCritical());
  EXPECT_TRUE(flow->cancelRequested());
  drainEvents(5);
  EXPECT_EQ(log->states.size(), 2u) << "preparing and confirming only";
  // The answer still counts after the cancel, so the run proceeds and starts once.
  gateway->consent.answer(ConsentAnswer::yes);
  ASSERT_TRUE(finished(*log));
  EXPECT_EQ(log->outcome, DisclosureOutcome::proceed);
  EXPECT_EQ(log->starts, 1);
  // Not busy any more: cancel and dismiss publish nothing.
  runTask(flow->cancel());
  runTask(flow->dismissCritical());
  drainEvents(5);
  EXPECT_EQ(log->states.back().phase, DisclosurePhase::done);
  EXPECT_EQ(log->states.size(), 3u);

  // Closed while asking: the run ends refused at once, publishes nothing
  // more, and a late answer starts nothing.
  flow = makeFlow();
  auto closed = start({"zoom.exe"});
  ASSERT_TRUE(waitUntil([&] { return gateway->consent.isOpen(); }));
  // close ends the run as blocked at once. After that a late answer starts nothing, and emitState
  // throws logic_error.
  flow->close();
  ASSERT_TRUE(finished(*closed));
  EXPECT_EQ(closed->outcome, DisclosureOutcome::blocked);
  gateway->consent.answer(ConsentAnswer::yes);
  drainEvents(5);
  EXPECT_EQ(closed->starts, 0);
  EXPECT_THROW(flow->emitState(DisclosureState::idle()), std::logic_error);
}

TEST_F(DisclosureFlowTest, AFailingStartEndsTheRunWithItsErrorAfterDone) {
  auto log = std::make_shared<RunLog>();
  log->startThrows = true;
  flow->listen([log](const DisclosureState& s) { log->states.push_back(s); });
  // Even with no capturing apps, start is called. The run publishes done first, and then its error
  // escapes.
  startDetached(runFlow(flow, {}, log), "run");
  ASSERT_TRUE(finished(*log));
  EXPECT_EQ(log->error, "recorder failed");
  EXPECT_EQ(flow->state().phase, DisclosurePhase::done);
}

TEST_F(DisclosureFlowTest, RepairMutesTheMarkedAppsAgainAndTellsTheUser) {
  gateway->names = {{"zoom.exe", "Zoom"}, {"slack.exe", "Slack"}};
  PrefsUnmuteMarkerStore markers;
  struct Case {
    std::vector<std::string> marked;
    std::vector<std::string> muteFails;
    std::optional<std::string> title;
    std::string body;
  } cases[] = {
      {{}, {}, std::nullopt, ""},
      {{"zoom.exe", "slack.exe"}, {}, "Recording notice",
       "Norvo had unmuted you in Zoom, Slack for a recording notice and has now muted you again."},
      {{"zoom.exe", "slack.exe"}, {"slack.exe"}, "You are live",
       "We couldn't re-mute you — you are LIVE in Slack. Mute yourself now."},
  };
  // Each case clears the old alerts and sets which apps the host refuses to mute again.
  for (const auto& c : cases) {
    gateway->alerts.clear();
    host.muteFails = c.muteFails;
    // The marker is stored with the fake clock's local time.
    runTask(markers.set(UnmuteMarker{c.marked, clock.nowLocal()}));
    LogCapture capture;
    runTask(makeFlow()->repairPendingMarker());
    EXPECT_EQ(runTask(markers.pending()), std::nullopt) << "cleared, or an empty list counts as none";
    if (!c.title) {
      EXPECT_TRUE(gateway->alerts.empty());
      continue;
    }
    EXPECT_TRUE(capture.contains("Disclosure: repairing unrestored unmute for zoom.exe, slack.exe"));
    ASSERT_EQ(gateway->alerts.size(), 1u);
    EXPECT_EQ(gateway->alerts[0].title, *c.title);
    EXPECT_EQ(gateway->alerts[0].subtitle, c.body);
    // Only the "You are live" alert, shown when re-muting fails, is sticky and has a button.
    EXPECT_EQ(gateway->alerts[0].sticky, *c.title == "You are live");
    EXPECT_EQ(gateway->alerts[0].showButton, *c.title == "You are live");
  }
  // Repair also removes the stored time key, not just the list.
  EXPECT_EQ(prefs.prefs->getInt(PrefsUnmuteMarkerStore::kAtKey), std::nullopt);
}

TEST(DisclosureValues, CopyWithKeepsUnnamedFieldsAndEveryEnumPrintsItsType) {
  DisclosureState blocked = DisclosureState::idle();
  blocked.phase = DisclosurePhase::blocked;
  blocked.appId = "zoom.exe";
  blocked.appIds = {"zoom.exe"};
  blocked.blockReason = DisclosureBlockReason::consentDeclined;
  blocked.record = std::make_shared<DisclosureRecord>();
  DisclosureStateChanges toDone;
  toDone.phase = DisclosurePhase::done;
  const DisclosureState done = blocked.copyWith(toDone);
  EXPECT_EQ(done.phase, DisclosurePhase::done);
  EXPECT_EQ(done.appId, blocked.appId);
  EXPECT_EQ(done.appIds, blocked.appIds);
  EXPECT_EQ(done.blockReason, blocked.blockReason);
  EXPECT_EQ(done.record, blocked.record);

  EXPECT_EQ(toString(RouteResult::appPinnedMic), "RouteResult.appPinnedMic");
  EXPECT_EQ(toString(ConsentAnswer::noNeed), "ConsentAnswer.noNeed");
  EXPECT_EQ(toString(DisclosureBlockReason::consentDeclined), "DisclosureBlockReason.consentDeclined");
  // The numeric values of these phases are checked directly, so reordering the enum would change
  // them.
  EXPECT_EQ(static_cast<int>(DisclosurePhase::blocked), 7);
  EXPECT_EQ(static_cast<int>(DisclosurePhase::cancelled), 9);

  // A local evening start one hour ahead of UTC is written in UTC.
  DisclosureRecord r;
  // An offset of 3600 s is one hour ahead of UTC, so 23:30 local is written as 22:30Z. The 250
  // stored in startedAtMicros appears as .000250.
  r.startedAt = QDateTime(QDate(2024, 3, 5), QTime(23, 30), QTimeZone(3600));
  r.startedAtMicros = 250;
  EXPECT_EQ(r.toJson()["startedAt"], "2024-03-05T22:30:00.000250Z");
  EXPECT_EQ(AppStrings::disclosure_pill_seconds(3), "3s");
}

}  // namespace
}  // namespace norvo
