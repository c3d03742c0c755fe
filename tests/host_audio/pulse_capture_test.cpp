// Capture through a real PulseAudio server with null sinks: what is played
// into the virtual speaker and the virtual microphone ends up in chunk files.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/pulse_audio_backend.h"
#include "audio_test_support.h"
#include "common/control_recorder.h"
#include "common/time_coded_tone.h"

namespace norvo::audio {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr double kToneHz = 1000.0;

struct PulseFixture : ::testing::Test {
  QTemporaryDir dir;
  MessengerLink link;
  std::unique_ptr<AudioRecorderHost> host;
  std::unique_ptr<AppEnd> app;
  QString speechWav, toneWav;

  void SetUp() override {
    if (!PulseAudioBackend::ServerReachable()) GTEST_SKIP() << "no PulseAudio server (see scripts/pulse-test-env)";
    for (const char* tool : {"paplay", "espeak-ng", "sox"})
      if (QStandardPaths::findExecutable(tool).isEmpty()) GTEST_SKIP() << tool << " is missing";
    speechWav = dir.filePath("speech.wav");
    toneWav = dir.filePath("tone.wav");
    ASSERT_EQ(QProcess::execute("espeak-ng", {"-w", speechWav, "Hello, this is the far end of the meeting talking."}), 0);
    ASSERT_EQ(QProcess::execute("sox", {"-n", "-r", "48000", "-c", "1", toneWav, "synth", "3", "sine",
                                        QString::number(kToneHz), "vol", "0.05"}),
              0);
    AudioRecorderHost::Options o;
    o.backend = std::make_shared<PulseAudioBackend>();
    o.documentsDir = dir.path().toStdString();
    host = std::make_unique<AudioRecorderHost>(link.hostEnd(), nullptr, std::move(o));
    app = std::make_unique<AppEnd>(link.engineEnd());
  }

  // Records while the speech plays to the speaker and the tone to the
  // microphone; returns the samples of all chunk files in order.
  std::vector<std::int16_t> Record(int channels) {
    EXPECT_EQ(Message(app->Call("startRecording", EncodableMap{{"sessionId", kSessionA},
                                                                {"noiseReduction", false},
                                                                {"channels", channels}})),
              "started");
    QProcess speech, tone;
    speech.start("paplay", {"--device=norvo_speaker", speechWav});
    tone.start("paplay", {"--device=norvo_mic", toneWav});
    EXPECT_TRUE(speech.waitForFinished(20000));
    EXPECT_TRUE(tone.waitForFinished(20000));
    EXPECT_EQ(speech.exitCode(), 0) << speech.readAllStandardError().toStdString();
    EXPECT_EQ(tone.exitCode(), 0) << tone.readAllStandardError().toStdString();
    PumpUntil([&] { return app->Count("onChunkReady") >= 4; });
    EXPECT_EQ(Message(app->Call("stopRecording")), "stopped");
    const std::size_t chunks = app->Count("onChunkReady");
    PumpUntil([&] { return app->Count("onChunkReady") > chunks; }, std::chrono::seconds(2));

    std::vector<std::int16_t> all;
    const auto events = app->Named("onChunkReady");
    for (std::size_t i = 0; i < events.size(); ++i) {
      const fs::path p = fs::path(dir.path().toStdString()) / "audio_raw" / kSessionA /
                         (*events[i].args.stringField("chunkId") + ".raw");
      const auto size = fs::file_size(p);
      if (i + 1 < events.size()) {
        EXPECT_EQ(size, 24000u * channels) << p;
      }
      std::ifstream in(p, std::ios::binary);
      std::vector<std::int16_t> pcm(size / 2);
      in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(size));
      all.insert(all.end(), pcm.begin(), pcm.end());
    }
    app->Clear();
    return all;
  }
};

// The samples and rate of a 16-bit mono WAV file.
struct Wav {
  std::vector<std::int16_t> pcm;
  double rate = 0;
};
Wav ReadWav(const QString& path) {
  std::ifstream in(path.toStdString(), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  Wav wav;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id(bytes.data() + at, 4);
    const std::size_t size = u32(at + 4);
    if (id == "fmt " && at + 16 <= bytes.size()) wav.rate = u32(at + 12);
    if (id == "data") {
      const std::size_t n = std::min(size, bytes.size() - at - 8) / 2;
      wav.pcm.resize(n);
      std::memcpy(wav.pcm.data(), bytes.data() + at + 8, n * 2);
      break;
    }
    at += 8 + size + (size & 1);
  }
  return wav;
}

// Energy per second of signal, in full-scale units: independent of how much
// silence surrounds the speech and of the sample rate.
double EnergySeconds(const std::vector<std::int16_t>& pcm, double rate) {
  double sum = 0;
  for (auto v : pcm) sum += (v / 32768.0) * (v / 32768.0);
  return sum / rate;
}

TEST_F(PulseFixture, SpeechIntoTheMicrophoneIsNeverAtFullScaleAndQuietSpeechKeepsItsLevel) {
  // Speech peaking at -6 dBFS, which the microphone's gain of 4 takes 6 dB
  // past full scale, and speech 24 dB lower that stays well inside it.
  const QString hot = dir.filePath("hot.wav"), quiet = dir.filePath("quiet.wav");
  ASSERT_EQ(QProcess::execute("sox", {speechWav, "-b", "16", "-c", "1", hot, "gain", "-n", "-6"}), 0);
  ASSERT_EQ(QProcess::execute("sox", {speechWav, "-b", "16", "-c", "1", quiet, "gain", "-n", "-30"}), 0);
  const Wav quietSource = ReadWav(quiet);
  ASSERT_FALSE(quietSource.pcm.empty());
  ASSERT_GT(quietSource.rate, 0);

  struct Case {
    const char* name;
    QString wav;
    bool noiseReduction;
    bool checkLevel;
  };
  for (const Case& c : {Case{"speech 6 dB hot", hot, false, false},
                        Case{"speech 6 dB hot, voice processing on", hot, true, false},
                        Case{"quiet speech", quiet, false, true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Message(app->Call("startRecording", EncodableMap{{"sessionId", kSessionA},
                                                                {"noiseReduction", c.noiseReduction},
                                                                {"channels", 1}})),
              "started");
    QProcess play;
    play.start("paplay", {"--device=norvo_mic", c.wav});
    ASSERT_TRUE(play.waitForFinished(20000));
    ASSERT_EQ(play.exitCode(), 0) << play.readAllStandardError().toStdString();
    PumpUntil([&] { return app->Count("onChunkReady") >= 4; });
    EXPECT_EQ(Message(app->Call("stopRecording")), "stopped");
    const std::size_t chunks = app->Count("onChunkReady");
    PumpUntil([&] { return app->Count("onChunkReady") > chunks; }, std::chrono::seconds(2));
    std::vector<std::int16_t> pcm;
    for (const auto& e : app->Named("onChunkReady")) {
      const fs::path p =
          fs::path(dir.path().toStdString()) / "audio_raw" / kSessionA / (*e.args.stringField("chunkId") + ".raw");
      std::ifstream in(p, std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
      const std::size_t at = pcm.size();
      pcm.resize(at + bytes.size() / 2);
      std::memcpy(pcm.data() + at, bytes.data(), (bytes.size() / 2) * 2);
    }
    app->Clear();
    fs::remove_all(fs::path(dir.path().toStdString()) / "audio_raw" / kSessionA);
    ASSERT_GT(pcm.size(), 24000u);

    int peak = 0, fullScale = 0;
    for (auto v : pcm) {
      peak = std::max(peak, std::abs(static_cast<int>(v)));
      if (v >= 32767 || v <= -32767) ++fullScale;
    }
    EXPECT_EQ(fullScale, 0) << "samples at full scale (clipped)";
    if (!c.checkLevel) {
      EXPECT_GT(peak, 0.5 * 32767) << "loud speech stays loud";
    } else {
      // Today's level: the source with the microphone's gain of 4 (+12 dB).
      const double expected = 16.0 * EnergySeconds(quietSource.pcm, quietSource.rate);
      const double got = EnergySeconds(pcm, 24000);
      ASSERT_GT(expected, 0);
      EXPECT_NEAR(10 * std::log10(got / expected), 0.0, 1.0) << "dB off today's level";
    }
  }
}

struct Energy {
  double total = 0, tone = 0;
  double residual() const { return std::max(0.0, total - tone); }
};

// Mean power of one channel, and of its part at the tone frequency, measured
// in 0.1 s windows so packet-sized phase steps do not hide the tone.
Energy Measure(const std::vector<std::int16_t>& pcm, int channels, int channel) {
  constexpr std::size_t kWindow = 2400;
  double total = 0, tone = 0;
  std::size_t n = 0, windows = 0;
  double re = 0, im = 0;
  for (std::size_t i = channel; i < pcm.size(); i += channels) {
    const double x = pcm[i] / 32768.0;
    total += x * x;
    re += x * std::cos(2 * M_PI * kToneHz * n / 24000.0);
    im += x * std::sin(2 * M_PI * kToneHz * n / 24000.0);
    if (++n == kWindow) {
      const double amplitude = 2 * std::sqrt(re * re + im * im) / kWindow;
      tone += amplitude * amplitude / 2;
      ++windows;
      re = im = 0;
      n = 0;
    }
  }
  if (windows == 0) return {};
  return {total / (windows * kWindow + n), tone / windows};
}

TEST_F(PulseFixture, MonoRecordingHoldsSpeechAndTone) {
  const auto pcm = Record(1);
  ASSERT_GT(pcm.size(), 24000u * 2);
  const Energy e = Measure(pcm, 1, 0);
  EXPECT_GT(e.tone, 1e-4) << "the microphone's tone is missing";
  EXPECT_GT(e.residual(), 1e-4) << "the playback's speech is missing";
}

TEST_F(PulseFixture, StereoRecordingPutsMicrophoneLeftAndPlaybackRight) {
  const auto pcm = Record(2);
  ASSERT_GT(pcm.size(), 48000u * 2);
  const Energy left = Measure(pcm, 2, 0), right = Measure(pcm, 2, 1);
  EXPECT_GT(left.tone, 0.8 * left.total) << "left should be the tone alone";
  EXPECT_GT(right.residual(), 1e-4) << "right should carry the speech";
  EXPECT_LT(right.tone, 0.05 * right.total) << "the tone leaked into the playback side";
}

// ---- pause and resume, measured by the sound's position -------------------

using norvo::testing::ControlRecorder;
using norvo::testing::monotonicSeconds;

// The decoder places a step of the sound to within a few milliseconds.
constexpr double kMissingLimit = 0.020;
// The virtual microphone hands its sound out in blocks, to the control
// recorder and to the recorder alike: placed on the control's clock, a block
// may reach up to a few tens of milliseconds past the press it ended at, or
// before the one it started at.
constexpr double kBlockLimit = 0.040;
// From the resume to the first recorded sound, as for a start.
constexpr double kResumeLimit = 0.150;

// A time-coded sound plays into the microphone all along, at low latency, so
// the virtual microphone delivers from the moment it is opened or uncorked,
// as a hardware one does; a control recorder on the same source tells which
// moment of the sound was in the microphone at each press.
struct PauseFixture : ::testing::Test {
  QTemporaryDir dir;
  MessengerLink link;
  std::unique_ptr<AudioRecorderHost> host;
  std::unique_ptr<AppEnd> app;
  QProcess player;
  ControlRecorder control;

  void SetUp() override {
    if (!PulseAudioBackend::ServerReachable()) GTEST_SKIP() << "no PulseAudio server (see scripts/pulse-test-env)";
    for (const char* tool : {"pacat", "parec"})
      if (QStandardPaths::findExecutable(tool).isEmpty()) GTEST_SKIP() << tool << " is missing";
    const QString sound = dir.filePath("sound.raw");
    QFile f(sound);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_GT(f.write(norvo::testing::TimeCodedTone::pcm(120, ControlRecorder::kRate)), 0);
    f.close();
    player.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    player.start("pacat", {"--playback", "--device=norvo_mic", "--raw", "--format=s16le", "--rate=24000",
                           "--channels=1", "--latency-msec=20", sound});
    ASSERT_TRUE(player.waitForStarted(10000));
    ASSERT_TRUE(control.start(QStringLiteral("norvo_mic_in")));
    AudioRecorderHost::Options o;
    o.backend = std::make_shared<PulseAudioBackend>();
    o.documentsDir = dir.path().toStdString();
    host = std::make_unique<AudioRecorderHost>(link.hostEnd(), nullptr, std::move(o));
    app = std::make_unique<AppEnd>(link.engineEnd());
    Serve(1.0);
  }
  void TearDown() override {
    app.reset();
    host.reset();
    control.stop();
    player.kill();
    player.waitForFinished(5000);
  }

  static void Serve(double seconds) {
    const double until = monotonicSeconds() + seconds;
    PumpUntil([&] { return monotonicSeconds() >= until; });
  }

  // The session's chunk files, in order.
  std::vector<std::int16_t> ChunkSamples() {
    std::vector<std::int16_t> all;
    for (const auto& e : app->Named("onChunkReady")) {
      const fs::path p =
          fs::path(dir.path().toStdString()) / "audio_raw" / kSessionA / (*e.args.stringField("chunkId") + ".raw");
      std::ifstream in(p, std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
      const std::size_t at = all.size();
      all.resize(at + bytes.size() / 2);
      std::memcpy(all.data() + at, bytes.data(), (bytes.size() / 2) * 2);
    }
    return all;
  }
  // The audio the app received as "onAudioData", in order; only what came
  // before the answer named `until` when one is named.
  std::vector<std::int16_t> FrameSamples(const std::string& until = {}) {
    std::vector<std::int16_t> all;
    for (const auto& e : app->log()) {
      if (!until.empty() && e.method == "reply:" + until) break;
      if (e.method != "onAudioData") continue;
      const auto& bytes = e.args.field("audioData")->get<EncodableValue::Bytes>();
      const std::size_t at = all.size();
      all.resize(at + bytes.size() / 2);
      std::memcpy(all.data() + at, bytes.data(), (bytes.size() / 2) * 2);
    }
    return all;
  }
};

using Piece = norvo::testing::TimeCodedTone::Piece;
// The sound (seconds) that `pieces` hold, for a failure's message.
std::string Describe(const std::vector<Piece>& pieces) {
  std::string out;
  for (const Piece& p : pieces)
    out += " " + std::to_string(p.soundBegin(ControlRecorder::kRate)) + ".." +
           std::to_string(p.soundEnd(ControlRecorder::kRate));
  return out.empty() ? " nothing" : out;
}
// Where the sound a recording holds ends before `moment` (the latest end of
// the pieces that begin before it), and where it begins again after it;
// nullopt where there is none. (The voice processor may repeat a few
// milliseconds here and there, which splits a recording into overlapping
// pieces.)
std::optional<double> EndBefore(const std::vector<Piece>& pieces, double moment) {
  std::optional<double> end;
  for (const Piece& p : pieces)
    if (p.soundBegin(ControlRecorder::kRate) < moment) end = std::max(end.value_or(-1e9), p.soundEnd(ControlRecorder::kRate));
  return end;
}
std::optional<double> BeginAfter(const std::vector<Piece>& pieces, double moment) {
  std::optional<double> begin;
  for (const Piece& p : pieces)
    if (p.soundBegin(ControlRecorder::kRate) >= moment)
      begin = std::min(begin.value_or(1e9), p.soundBegin(ControlRecorder::kRate));
  return begin;
}

// The app takes up everything that comes before the pause's answer and
// nothing after it until the resume: what was in the microphone up to the
// press must come before the answer. The chunk files hold it too, also when
// the recording is stopped while paused. The resume records from its press,
// and nothing of the pause.
TEST_F(PauseFixture, APauseKeepsTheSoundUpToThePressAndTheResumeRecordsFromItsPress) {
  for (const bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "paused and resumed" : "stopped while paused");
    app->Clear();
    fs::remove_all(fs::path(dir.path().toStdString()) / "audio_raw" / kSessionA);
    // As the app records: voice processing on.
    ASSERT_EQ(Message(app->Call("startRecording",
                                EncodableMap{{"sessionId", kSessionA}, {"noiseReduction", true}, {"channels", 1}})),
              "started");
    Serve(2.0);
    const double pausedAt = monotonicSeconds();
    ASSERT_EQ(Message(app->Call("pauseRecording")), "paused");
    Serve(1.0);
    const double resumedAt = monotonicSeconds();
    if (resume) {
      ASSERT_EQ(Message(app->Call("resumeRecording")), "resumed");
      Serve(1.5);
    }
    ASSERT_EQ(Message(app->Call("stopRecording")), "stopped");
    const std::size_t chunks = app->Count("onChunkReady");
    PumpUntil([&] { return app->Count("onChunkReady") > chunks; }, std::chrono::seconds(2));
    // The control recorder has moved on past the presses.
    Serve(0.3);
    const auto pressed = control.soundAt(pausedAt), resumed = control.soundAt(resumedAt);
    ASSERT_TRUE(pressed && resumed) << "the control recorder does not cover the presses";

    struct View {
      const char* name;
      std::vector<std::int16_t> samples;
    };
    for (const View& v : {View{"audio before the pause's answer", FrameSamples("pauseRecording")},
                          View{"all audio", FrameSamples()}, View{"chunk files", ChunkSamples()}}) {
      const auto pieces = norvo::testing::TimeCodedTone::decode(v.samples, ControlRecorder::kRate);
      SCOPED_TRACE(std::string(v.name) + ": pause at " + std::to_string(*pressed) + " s of the sound, resume at " +
                   std::to_string(*resumed) + " s; recorded:" + Describe(pieces));
      const auto end = EndBefore(pieces, *pressed);
      ASSERT_TRUE(end);
      const double missing = *pressed - *end;
      std::cout << (resume ? "paused and resumed, " : "stopped while paused, ") << v.name << ": missing before the pause "
                << missing * 1000 << " ms\n";
      EXPECT_LE(missing, kMissingLimit) << "sound from before the pause is missing";
      EXPECT_GE(missing, -kBlockLimit) << "sound from the pause was recorded";
      const auto again = BeginAfter(pieces, *pressed);
      if (!resume || v.name == std::string("audio before the pause's answer")) {
        EXPECT_FALSE(again) << "sound from the pause was recorded";
        continue;
      }
      ASSERT_TRUE(again);
      const double late = *again - *resumed;
      std::cout << "  resumed " << late * 1000 << " ms after the press\n";
      EXPECT_GE(late, -kBlockLimit) << "sound from the pause was recorded";
      EXPECT_LE(late, kResumeLimit) << "the resume lost its first moments";
    }
  }
}

}  // namespace
}  // namespace norvo::audio
