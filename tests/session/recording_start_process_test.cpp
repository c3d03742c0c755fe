// The real client records the user from the moment Start (or Resume) is
// pressed, from each control that starts a recording (the dev page, the
// tray popover, the recording pill, the meeting popup, the answer to the
// question whether everyone was told), on every recording
// of a process and after a restart: a
// time-coded sound plays into the private PulseAudio microphone, a control
// recorder on the same source tells which moment of it was in the
// microphone at each press, and the dev service's WAV of each session is
// read back (tests/common/recording_start_rig.h has the scenario).

#include <gtest/gtest.h>

#include <iostream>

#include "common/recording_start_rig.h"

namespace norvo {
namespace {

using testing::RecordingStartRig;
using testing::runRecordingStartScenario;

// From a press to the first recorded sound, and how much of the sound just
// before a stop may be missing (the stop itself takes that long to reach
// the capture).
constexpr double kStartLimit = 0.150;
constexpr double kStopLimit = 0.150;
// A killed process loses what it held in memory: at most the audio of the
// last frames on their way.
constexpr double kKillLimit = 0.600;
// The decoder places a step of the sound to within a few milliseconds.
constexpr double kTolerance = 0.020;
// The virtual microphone hands its sound out in blocks, to the control
// recorder and to a stream that opens later alike: placed on the control's
// clock, a new stream's first sample has been seen up to 24 ms before the
// press that opened it. More than this would be sound from before the press.
constexpr double kEarlyLimit = 0.040;

TEST(RecordingStartProcessTest, EveryRecordingHoldsTheSoundFromItsStartToItsStop) {
  if (std::string missing = testing::NorvoEndToEnd::missingEnvironment(); !missing.empty())
    GTEST_SKIP() << missing << " (scripts/test gives them)";
  if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) GTEST_SKIP() << "needs the private PulseAudio of scripts/test";

  RecordingStartRig rig;
  const auto run = runRecordingStartScenario(rig);
  ASSERT_TRUE(run.error.empty()) << run.error << "\n" << run.log;
  ASSERT_EQ(run.spans.size(), 7u);
  for (const auto& s : run.spans) {
    std::cout << s.name << ": start " << s.startDelay * 1000 << " ms (the control took "
              << s.inputDelay * 1000 << " ms to hand the press over, the client " << s.clientDelay * 1000
              << " ms), end short " << s.endShort * 1000 << " ms, holes " << s.holes * 1000 << " ms, repeated "
              << s.repeated * 1000 << " ms (" << s.detail << ")\n";
    SCOPED_TRACE(s.name + ": " + s.detail);
    const bool killed = s.name.find("pause") != std::string::npos;  // that span ends with the kill
    // The popover, the pill and the meeting popup are the client's own:
    // their presses count from the press. The page is a browser's: its
    // input delay (a loaded machine's renderer takes up to a quarter of a
    // second) is the browser's, and is reported.
    const bool page = s.name.find("page") != std::string::npos;
    EXPECT_LE(page ? s.clientDelay : s.startDelay, kStartLimit) << "the recording lost its first moments";
    EXPECT_GE(s.startDelay, -kEarlyLimit) << "the recording holds sound from before its start";
    EXPECT_LE(s.endShort, killed ? kKillLimit : kStopLimit) << "the recording ends early";
    EXPECT_LE(s.holes, kTolerance) << "the recording lacks sound inside";
  }
  if (HasFailure()) std::cout << run.log;
}

}  // namespace
}  // namespace norvo
