// Capture through a real PulseAudio server with null sinks: what is played
// into the virtual speaker and the virtual microphone ends up in chunk files.

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "audio/pulse_audio_backend.h"
#include "audio_test_support.h"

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

}  // namespace
}  // namespace norvo::audio
