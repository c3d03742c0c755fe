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
      if (i + 1 < events.size()) EXPECT_EQ(size, 24000u * channels) << p;
      std::ifstream in(p, std::ios::binary);
      std::vector<std::int16_t> pcm(size / 2);
      in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(size));
      all.insert(all.end(), pcm.begin(), pcm.end());
    }
    app->Clear();
    return all;
  }
};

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
