// From a press of Start (or Resume) to the first sample of the user's sound
// in the recording, through the real client (the built `norvo` with its
// module) against the dev service and a private PulseAudio daemon, beside a
// control recorder (`parec`) on the same microphone source in the same run.
// The cases are those of tests/common/recording_start_rig.h: the dev page's
// Start, the tray popover's Start, the page's Resume after a pause, the
// page's Resume of a session taken up after the program was killed, the
// recording pill's start control, and the meeting popup's "Record Audio"
// while a meeting app records the microphone.
//
// Counters per case (milliseconds): start_to_first_sample_ms (from the press
// to the first moment of the sound the service's recording holds),
// input_delay_ms (from the press to the client's log line that took it up:
// the page's own browser input delay, or the popover's, pill's or popup's
// way through the host to the main engine) and
// client_to_first_sample_ms (from that line to the first sample),
// end_short_ms (sound before the ending press missing at the end), holes_ms
// and repeated_ms inside, and control_start_to_first_sample_ms (from
// starting parec to its first captured sample: the floor any recorder pays
// to open the source).
//
// Run under a display with a session bus, on a machine where the dev
// service's port (NORVO_DEV_PORT) is free, e.g.
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" build/recording_start_bench
// A private PulseAudio daemon is started for the run (scripts/pulse-test-env)
// unless PULSE_SERVER names one.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>

#include "common/recording_start_rig.h"

namespace {

using norvo::testing::RecordingStartRig;
using norvo::testing::RecordingStartRun;

RecordingStartRun* g_run = nullptr;

void BM_StartToFirstSample(benchmark::State& state) {
  const auto& s = g_run->spans[static_cast<size_t>(state.range(0))];
  state.SetLabel(s.name);
  for (auto _ : state) state.SetIterationTime(std::isnan(s.startDelay) ? 0 : std::max(0.0, s.startDelay));
  state.counters["start_to_first_sample_ms"] = s.startDelay * 1000;
  state.counters["input_delay_ms"] = s.inputDelay * 1000;
  state.counters["client_to_first_sample_ms"] = s.clientDelay * 1000;
  state.counters["end_short_ms"] = s.endShort * 1000;
  state.counters["holes_ms"] = s.holes * 1000;
  state.counters["repeated_ms"] = s.repeated * 1000;
  state.counters["control_start_to_first_sample_ms"] =
      g_run->controlStartToFirstSample ? *g_run->controlStartToFirstSample * 1000 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  if (std::string missing = norvo::testing::NorvoEndToEnd::missingEnvironment(); !missing.empty()) {
    std::fprintf(stderr, "recording_start_bench: %s (run under dbus-run-session and xvfb-run)\n", missing.c_str());
    return 1;
  }

  QTemporaryDir pulseRoot;
  const QString pulseDir = pulseRoot.filePath("pulse");
  const bool ownPulse = qEnvironmentVariableIsEmpty("PULSE_SERVER");
  if (ownPulse) {
    QProcess start;
    start.start(QStringLiteral(NORVO_SOURCE_DIR "/scripts/pulse-test-env"), {"start", pulseDir});
    if (!start.waitForFinished(30000) || start.exitCode() != 0) {
      std::fprintf(stderr, "recording_start_bench: the private PulseAudio daemon did not start\n");
      return 1;
    }
    for (const QByteArray& line : start.readAllStandardOutput().split('\n')) {
      const QByteArray l = line.startsWith("export ") ? line.mid(7) : line;
      const int eq = l.indexOf('=');
      if (eq > 0) qputenv(l.left(eq).constData(), l.mid(eq + 1));
    }
  }

  int status = 0;
  {
    QCoreApplication app(argc, argv);
    RecordingStartRig rig;
    RecordingStartRun run = norvo::testing::runRecordingStartScenario(rig);
    if (!run.error.empty()) {
      std::fprintf(stderr, "recording_start_bench: %s\n%s\n", run.error.c_str(), run.log.c_str());
      status = 1;
    } else {
      g_run = &run;
      for (size_t i = 0; i < run.spans.size(); ++i)
        benchmark::RegisterBenchmark(("BM_StartToFirstSample/" + std::to_string(i)).c_str(), BM_StartToFirstSample)
            ->Arg(static_cast<int>(i))
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      benchmark::RunSpecifiedBenchmarks();
      std::printf("\nstart to first sample, same run (control: parec from its start: %.1f ms)\n",
                  run.controlStartToFirstSample ? *run.controlStartToFirstSample * 1000 : -1.0);
      for (const auto& s : run.spans)
        std::printf("  %-56s %8.1f ms (input %6.1f, client %6.1f)  end short %7.1f ms  holes %6.1f ms  repeated %6.1f ms\n",
                    s.name.c_str(), s.startDelay * 1000, s.inputDelay * 1000, s.clientDelay * 1000, s.endShort * 1000,
                    s.holes * 1000, s.repeated * 1000);
      std::fflush(stdout);
      g_run = nullptr;
    }
  }
  benchmark::Shutdown();
  if (ownPulse) {
    QProcess stop;
    stop.start(QStringLiteral(NORVO_SOURCE_DIR "/scripts/pulse-test-env"), {"stop", pulseDir});
    stop.waitForFinished(30000);
  }
  return status;
}
