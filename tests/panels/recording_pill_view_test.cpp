// The recording pill view driven through its bridge over a real messenger
// link, on a fake clock: controls and status by state, its geometry, which
// presses act and which drag, the level bars with and without a feed, and
// the half-hourly shake.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QTest>

#include "common/channel_end.h"
#include "common/event_loop.h"
#include "presentation/panels/recording_pill/recording_pill_view.h"

namespace norvo {
namespace {

using testing::ChannelEnd;
using testing::drainEvents;

// Status colours compared with statusColor(): red for critical, green during disclosure phases,
// and white at alpha 0xA6 otherwise.
const QColor kRed(0xE5, 0x39, 0x35);
const QColor kGreen(0x14, 0xCA, 0x6F);
const QColor kDimWhite(255, 255, 255, 0xA6);

// Encodes a real 40×24 PNG, so the view can decode it, in contrast to the three arbitrary bytes
// used later.
EncodableValue::Bytes PngBytes() {
  QImage image(40, 24, QImage::Format_ARGB32);
  image.fill(Qt::blue);
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return EncodableValue::Bytes(data.begin(), data.end());
}

// Fixture with the pill view shown, its bridge on the engine end and the host end played by the
// test. Bridge and view share one fake clock, so time moves only when a test advances it.
class PillViewTest : public ::testing::Test {
 protected:
  PillViewTest() {
    // 214 is the tallest pill height, the one for three controls, so every state's controls have
    // room.
    view.resize(kRecordingPillWidth, 214);
    view.show();
    drainEvents();
  }
  void Push(const EncodableMap& state) {
    host.Call("setState", state);
    drainEvents();
  }
  // Back-dates the start from the fake clock's now. Recording(10) at now = T gives a start of T −
  // 10000 ms, which shows as 0:10.
  EncodableMap Recording(int64_t elapsedSeconds) const {
    return {{"isRecording", true}, {"recordingStartedAtMs", clock.nowMs() - elapsedSeconds * 1000}};
  }
  // Control names in a fixed order, not sorted. The expected lists in the cases follow this order.
  std::vector<std::string> Controls() const {
    std::vector<std::string> names;
    for (const char* name : {"cancelButton", "pauseResumeButton", "stopButton", "discardButton", "startButton",
                             "recordCallButton"})
      if (!view.findChild<QWidget*>(name)->isHidden()) names.push_back(name);
    return names;
  }
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& c : host.calls) {
      if (c.method == "startDrag") out.push_back("drag");
      if (c.method == "action") out.push_back(*c.arguments.stringField("key"));
    }
    return out;
  }
  // A press and release at a point of the view, landing on whatever is there.
  void ClickAt(QPoint at) {
    // childAt returns the deepest child at that point. A bare spot falls back to the view itself,
    // so presses on empty pill areas still reach the view.
    QWidget* target = view.childAt(at);
    if (!target) target = &view;
    const QPoint local = target->mapFrom(&view, at);
    QTest::mouseClick(target, Qt::LeftButton, {}, local);
    drainEvents();
  }
  QRect RectOf(const char* name) const {
    auto* w = view.findChild<QWidget*>(name);
    // The widget's rect mapped into view coordinates, so centres and corners can be handed to
    // ClickAt.
    return QRect(w->mapTo(&view, QPoint(0, 0)), w->size());
  }

  FakeClock clock;
  MessengerLink link;
  ChannelEnd host{link.hostEnd(), kRecordingPillBridgeChannel};
  std::shared_ptr<RecordingPillBridge> bridge = std::make_shared<RecordingPillBridge>(link.engineEnd(), clock);
  // The view and the test share the bridge through a shared pointer. The bridge is declared first,
  // so it exists before the view is built.
  RecordingPillView view{bridge, clock};
};

// Minutes are not wrapped into hours, so 3600 s shows as 60:00 and 4500 s as 75:00. A negative
// value shows as 0:00.
TEST(PillFormat, ElapsedIsMinutesAndTwoDigitSeconds) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0:00"}, {9, "0:09"}, {65, "1:05"}, {3599, "59:59"}, {3600, "60:00"}, {4500, "75:00"}, {-5, "0:00"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(formatPillElapsed(seconds), QString(text)) << seconds;
}

TEST(PillGeometryTest, HeightsAreTheHostsPillSizes) {
  // One control gives a pill height of 150 and three controls give 214.
  EXPECT_EQ(pillGeometry({PillControl::start}, 44).height, 150);
  EXPECT_EQ(pillGeometry({PillControl::cancel}, 44).height, 150);
  const auto recording = pillGeometry({PillControl::pauseResume, PillControl::stop, PillControl::discard}, 44);
  EXPECT_EQ(recording.height, 214);
  // Centred, 6 px apart, in the 56 px column.
  EXPECT_EQ(recording.controls[1].top() - recording.controls[0].bottom() - 1, 6);
  // left + right + 1 equals 2·left + width. Equal to the pill width means equal margins on both
  // sides, so each control is centred.
  for (const auto& r : recording.controls) EXPECT_EQ(r.left() + r.right() + 1, kRecordingPillWidth) << r.width();
}

TEST(PillArithmetic, LevelBarsAndShake) {
  // Level 0 gives 4 px and 1/12 gives 14 px. From 1/6 upward the bar stays at 24 px, and negative
  // levels give 4 px.
  const std::pair<double, double> bars[] = {{0.0, 4}, {1.0 / 12, 14}, {1.0 / 6, 24}, {0.9, 24}, {-0.3, 4}};
  for (const auto& [level, height] : bars) EXPECT_NEAR(levelBarHeight(level), height, 1e-9) << level;
  EXPECT_NEAR(pillShakeOffset(0), 0, 1e-9);
  // The shake starts and ends at offset 0 and peaks at 6·11/12 px at one twelfth of its run.
  EXPECT_NEAR(pillShakeOffset(1.0 / 12), 6 * (11.0 / 12), 1e-9);  // the first swing's peak
  EXPECT_NEAR(pillShakeOffset(1), 0, 1e-9);
  struct ShakeCase {
    int64_t elapsed, mark;
    bool shake;
    int64_t newMark;
  };
  const ShakeCase shakes[] = {{1799, 0, false, 0},   {1800, 0, true, 1800},    {3599, 1800, false, 1800},
                              {3600, 1800, true, 3600}, {10, 3600, false, 0}, {1900, 3600, true, 1900}};
  for (const auto& c : shakes) {
    const auto check = pillShakeCheck(c.elapsed, c.mark);
    EXPECT_EQ(check.shake, c.shake) << c.elapsed << "/" << c.mark;
    EXPECT_EQ(check.mark, c.newMark) << c.elapsed << "/" << c.mark;
  }
}

struct StateCase {
  const char* name;
  // The state is built from the fake clock's now, so times relative to the clock stay correct.
  std::function<EncodableMap(int64_t now)> state;
  QString status;
  QColor color;
  std::vector<std::string> controls;
};

// Examples of status by state: a clip ending in 2200 ms reads "3s", and an ended clip or a missing
// clip end reads "0s". Preparing shows an ellipsis. Critical shows LIVE in red with the recording
// controls. A paused recording shows the paused seconds (61 s gives 1:01), not the 999 s since
// start, and a start in the future shows 0:00.
TEST_F(PillViewTest, ShowsTheControlsAndStatusOfEachState) {
  const StateCase cases[] = {
      {"idle, no call", [](int64_t) { return EncodableMap{}; }, "0:00", kDimWhite, {"startButton"}},
      {"idle with a call",
       [](int64_t) { return EncodableMap{{"activeCallBundleId", "zoom.exe"}}; }, "0:00", kDimWhite,
       {"recordCallButton"}},
      {"announcing while recording",
       [](int64_t now) {
         return EncodableMap{{"isRecording", true}, {"disclosurePhase", "announcing"},
                             {"disclosureClipEndsAtMs", now + 2200}};
       },
       "3s", kGreen, {"cancelButton"}},
      {"clip over", [](int64_t now) {
         return EncodableMap{{"disclosurePhase", "announcing"}, {"disclosureClipEndsAtMs", now - 400}};
       }, "0s", kGreen, {"cancelButton"}},
      {"announcing, no clip end", [](int64_t) { return EncodableMap{{"disclosurePhase", "announcing"}}; }, "0s",
       kGreen, {"cancelButton"}},
      {"preparing", [](int64_t) { return EncodableMap{{"isRecording", true}, {"disclosurePhase", "preparing"}}; },
       QString(QChar(0x2026)), kGreen, {"cancelButton"}},
      {"critical keeps the recording controls",
       [](int64_t now) {
         return EncodableMap{{"isRecording", true}, {"disclosurePhase", "critical"},
                             {"recordingStartedAtMs", now - 5000}};
       },
       "LIVE", kRed, {"pauseResumeButton", "stopButton", "discardButton"}},
      {"blocked", [](int64_t) { return EncodableMap{{"disclosurePhase", "blocked"}}; }, QString(QChar(0x2715)),
       kDimWhite, {"startButton"}},
      {"cancelled", [](int64_t) { return EncodableMap{{"disclosurePhase", "cancelled"}}; }, QString(QChar(0x2014)),
       kDimWhite, {"startButton"}},
      {"an hour and a quarter",
       [](int64_t now) {
         return EncodableMap{{"isRecording", true}, {"disclosurePhase", "done"},
                             {"recordingStartedAtMs", now - 4500 * 1000}};
       },
       "75:00", kDimWhite, {"pauseResumeButton", "stopButton", "discardButton"}},
      {"paused at 61 s",
       [](int64_t now) {
         return EncodableMap{{"isRecording", true}, {"isPaused", true}, {"recordingPausedElapsedSeconds", 61},
                             {"recordingStartedAtMs", now - 999 * 1000}};
       },
       "1:01", kDimWhite, {"pauseResumeButton", "stopButton", "discardButton"}},
      {"start in the future", [](int64_t now) { return EncodableMap{{"isRecording", true},
                                                                     {"recordingStartedAtMs", now + 9000}}; },
       "0:00", kDimWhite, {"pauseResumeButton", "stopButton", "discardButton"}},
  };
  for (const auto& c : cases) {
    Push(c.state(clock.nowMs()));
    EXPECT_EQ(view.statusText(), c.status) << c.name;
    EXPECT_EQ(view.statusColor(), c.color) << c.name;
    EXPECT_EQ(Controls(), c.controls) << c.name;
    // Everything shown fits the pill the host sizes for the state.
    const int pillHeight = c.controls.size() == 3 ? 214 : 150;
    for (const auto& name : c.controls)
      EXPECT_LE(RectOf(name.c_str()).bottom() + 1 + 12, pillHeight) << c.name << " " << name;
  }
}

TEST_F(PillViewTest, TheRunningTimeAndCountdownFollowTheClock) {
  // Elapsed time is read from the clock, not from pushes: 65 s later it shows 1:05 with no new
  // state.
  Push(Recording(0));
  clock.advance(65'000);
  EXPECT_EQ(view.statusText(), "1:05");
  // Paused, the time stands still however long the pause lasts.
  Push({{"isRecording", true}, {"isPaused", true}, {"recordingPausedElapsedSeconds", 65}});
  clock.advance(30'000);
  EXPECT_EQ(view.statusText(), "1:05");
  // A clip ending 3000 ms ahead reads "3s", and one second later "2s".
  Push({{"disclosurePhase", "announcing"}, {"disclosureClipEndsAtMs", clock.nowMs() + 3000}});
  EXPECT_EQ(view.statusText(), "3s");
  clock.advance(1000);
  EXPECT_EQ(view.statusText(), "2s");
}

// Each control sends its own key, and a press on the pill body sends open_norvo. Presses in the
// gap, the top margin and the corner of the stop button's square all start a drag. Paused, the
// same button sends resume_recording, and each later state's only control sends its own key.
TEST_F(PillViewTest, ControlsSendTheirKeysAndEverythingElseDrags) {
  Push(Recording(10));
  ClickAt(RectOf("stopButton").center());
  ClickAt(RectOf("pauseResumeButton").center());
  ClickAt(RectOf("discardButton").center());
  ClickAt(RectOf("pillBody").center());
  // The gap between two controls, a margin, and a corner beside a circle.
  const QRect pause = RectOf("pauseResumeButton");
  const QRect stop = RectOf("stopButton");
  ClickAt(QPoint(stop.center().x(), (pause.bottom() + stop.top()) / 2));
  ClickAt(QPoint(28, 4));
  // One pixel inside the stop button's top-left corner, which lies outside its circle, so the
  // press drags.
  ClickAt(stop.topLeft() + QPoint(1, 1));
  Push({{"isRecording", true}, {"isPaused", true}, {"recordingPausedElapsedSeconds", 10}});
  ClickAt(RectOf("pauseResumeButton").center());
  Push({{"activeCallBundleId", "ms-teams.exe"}});
  ClickAt(RectOf("recordCallButton").center());
  Push({});
  ClickAt(RectOf("startButton").center());
  Push({{"disclosurePhase", "unmuting"}});
  ClickAt(RectOf("cancelButton").center());
  EXPECT_EQ(Sent(), (std::vector<std::string>{"stop_recording", "pause_recording", "discard_recording", "open_norvo",
                                              "drag", "drag", "drag", "resume_recording",
                                              "record_detected:ms-teams.exe", "start_recording",
                                              "cancel_announcement"}));
}

TEST_F(PillViewTest, APressUnderWaySurvivesTheNextState) {
  // The press starts while recording. Before release a paused state arrives, and the release sends
  // resume_recording, so the key is taken from the state current at release.
  Push(Recording(10));
  auto* pause = view.findChild<QWidget*>("pauseResumeButton");
  QTest::mousePress(pause, Qt::LeftButton, {}, pause->rect().center());
  // The tray service pushes the map every second while recording.
  Push({{"isRecording", true}, {"isPaused", true}, {"recordingPausedElapsedSeconds", 11}});
  clock.advance(1000);
  QTest::mouseRelease(pause, Qt::LeftButton, {}, pause->rect().center());
  drainEvents();
  EXPECT_EQ(Sent(), (std::vector<std::string>{"resume_recording"}));
}

// With no icon, or with bytes that do not decode as an image, the call button keeps its telephone.
// A valid PNG replaces it.
TEST_F(PillViewTest, TheCallsOwnIconReplacesTheTelephone) {
  Push({{"activeCallBundleId", "zoom.exe"}});
  auto* call = view.findChild<panels::RoundIconButton*>("recordCallButton");
  EXPECT_FALSE(call->hasPicture());
  Push({{"activeCallBundleId", "zoom.exe"}, {"activeCallIconPng", PngBytes()}});
  EXPECT_TRUE(call->hasPicture());
  // Bytes that are no image fall back to the telephone.
  Push({{"activeCallBundleId", "zoom.exe"}, {"activeCallIconPng", EncodableValue::Bytes{1, 2, 3}}});
  EXPECT_FALSE(call->hasPicture());
}

// Twenty identical levels over 2 s add one bar, and no synthetic bars are added while the feed is
// live. 0.2 is above 1/6, so the bar shows at the 24 px maximum.
TEST_F(PillViewTest, ASteadyFeedAddsOneBarAndNoSyntheticOnes) {
  auto* bars = view.levelBars();
  Push(Recording(5));
  ASSERT_FALSE(bars->frozen());
  for (int i = 0; i < 20; ++i) {
    host.Call("amplitude", EncodableMap{{"level", 0.2}});
    clock.advance(100);
  }
  EXPECT_EQ(bars->pushes(), 1);
  EXPECT_DOUBLE_EQ(bars->levels().back(), 0.2);
  EXPECT_NEAR(bars->shownHeights().back(), 24, 1e-9);
}

// With no feed, 1200 ms of recording adds 10 synthetic bars, each at a level of at least 0.03 and
// below 0.15. After a real level, nothing is added for 480 ms, and one bar is added by 600 ms.
// Paused, the bars freeze and show 4 px even when a 0.9 level arrives.
TEST_F(PillViewTest, WithoutAFeedTheBarsWanderAndPausedTheyLieFlat) {
  auto* bars = view.levelBars();
  Push(Recording(5));
  clock.advance(1200);
  EXPECT_EQ(bars->pushes(), 10);
  for (double level : bars->levels()) {
    EXPECT_GE(level, 0.03);
    EXPECT_LT(level, 0.15);
  }
  // A feed that stops: synthetic levels come back once it is 500 ms stale.
  host.Call("amplitude", EncodableMap{{"level", 0.5}});
  const int afterFeed = bars->pushes();
  clock.advance(480);
  EXPECT_EQ(bars->pushes(), afterFeed);
  clock.advance(120);
  EXPECT_EQ(bars->pushes(), afterFeed + 1);

  Push({{"isRecording", true}, {"isPaused", true}, {"recordingPausedElapsedSeconds", 7}});
  EXPECT_TRUE(bars->frozen());
  const int frozenAt = bars->pushes();
  host.Call("amplitude", EncodableMap{{"level", 0.9}});
  clock.advance(2000);
  EXPECT_EQ(bars->pushes(), frozenAt);
  for (double h : bars->shownHeights()) EXPECT_DOUBLE_EQ(h, 4);
}

TEST_F(PillViewTest, ShakesEveryHalfHourOfRecordedTime) {
  // Advances the clock in 16 ms steps and returns the largest absolute content offset seen over
  // the span.
  auto offsets = [&](int ms) {
    int moved = 0;
    for (int t = 0; t < ms; t += 16) {
      clock.advance(16);
      moved = std::max(moved, std::abs(view.contentOffset()));
    }
    return moved;
  };
  // Starting at 1795 s, 4000 ms reaches 1799 s without a shake. The next 1600 ms cross 1800 s,
  // shake by more than 3 px and settle back to 0. The mark becomes 1800, and the following 10 s
  // stay still.
  Push(Recording(1795));
  EXPECT_EQ(offsets(4000), 0);  // 1799 s: not yet
  EXPECT_GT(offsets(1600), 3);  // 1800 s, and over within 500 ms
  EXPECT_EQ(view.contentOffset(), 0);
  EXPECT_EQ(view.lastShakeMark(), 1800);
  EXPECT_EQ(offsets(10'000), 0);
  // Paused past the hour: no shake.
  Push({{"isRecording", true}, {"isPaused", true}, {"recordingStartedAtMs", clock.nowMs() - 3700'000},
        {"recordingPausedElapsedSeconds", 3700}});
  EXPECT_EQ(offsets(2000), 0);
  // A new recording counts afresh.
  Push(Recording(0));
  clock.advance(2000);
  EXPECT_EQ(view.lastShakeMark(), 0);
}

}  // namespace
}  // namespace norvo
