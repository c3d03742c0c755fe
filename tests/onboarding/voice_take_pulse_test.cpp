// A voice-sample take end to end through the real parts: speech played into
// the private PulseAudio microphone, recorded by the Qt Multimedia recorder
// for the prompt screen's 10 s, uploaded to the dev service's check, which
// answers a match; the uploaded file is an AAC-LC .m4a of about 10 s at the
// take's settings, and no take is left on disk.

#include <gtest/gtest.h>

#include <QAudioDecoder>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>

#include "mp4_audio_info.h"
#include "onboarding_test_support.h"
#include "data/services/voice_sample_recorder.h"
#include "presentation/onboarding/set_up_voice_cubit.h"

namespace norvo::test {
namespace {

// The file part of the last multipart upload the service received.
QByteArray uploadedTake(const std::vector<SeenRequest>& seen) {
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    if (it->path != "/auth/verify-voice") continue;
    const QByteArray& body = it->body;
    const qsizetype part = body.indexOf("name=\"audio_file\"");
    const qsizetype start = body.indexOf("\r\n\r\n", part);
    const QByteArray boundary = body.left(body.indexOf("\r\n"));
    const qsizetype end = body.indexOf("\r\n" + boundary, start);
    if (part < 0 || start < 0 || end < 0) return {};
    return body.mid(start + 4, end - start - 4);
  }
  return {};
}

// The loudest sample of an audio file, decoded (0 to 1); -1 when it cannot
// be decoded.
double peakOf(const QString& path) {
  QAudioDecoder decoder;
  QAudioFormat format;
  format.setSampleFormat(QAudioFormat::Float);
  format.setSampleRate(44100);
  format.setChannelCount(2);
  decoder.setAudioFormat(format);
  decoder.setSource(QUrl::fromLocalFile(path));
  double peak = 0;
  bool done = false, failed = false;
  QObject::connect(&decoder, &QAudioDecoder::bufferReady, [&] {
    const QAudioBuffer buffer = decoder.read();
    const float* samples = buffer.constData<float>();
    for (qsizetype i = 0; i < buffer.sampleCount(); ++i) peak = std::max(peak, std::abs(double(samples[i])));
  });
  QObject::connect(&decoder, &QAudioDecoder::finished, [&] { done = true; });
  QObject::connect(&decoder, qOverload<QAudioDecoder::Error>(&QAudioDecoder::error), [&] { failed = done = true; });
  decoder.start();
  waitUntil([&] { return done; }, 20000);
  return failed || !done ? -1 : peak;
}

class VoiceTakePulseTest : public OnboardingTest {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) GTEST_SKIP() << "no private PulseAudio (scripts/pulse-test-env)";
    for (const char* tool : {"paplay", "espeak-ng", "sox"})
      if (QStandardPaths::findExecutable(tool).isEmpty()) GTEST_SKIP() << tool << " is missing";
    OnboardingTest::SetUp();
    previousData_ = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", dir_.filePath("data").toUtf8());
  }
  void TearDown() override {
    if (speech_.state() != QProcess::NotRunning) {
      speech_.kill();
      speech_.waitForFinished(5000);
    }
    if (!previousData_.isNull()) qputenv("XDG_DATA_HOME", previousData_);
    // The daemon is shared by the audio tests that follow.
    if (suspended_) QProcess::execute("pactl", {"suspend-source", "norvo_mic_in", "0"});
    OnboardingTest::TearDown();
  }

  QProcess speech_;
  QByteArray previousData_;
  bool suspended_ = false;
};

TEST_F(VoiceTakePulseTest, AMicrophoneThatGivesNoAudioFailsTheTakeAndLeavesNoFile) {
  // A source held suspended takes the recorder's stream and never gives it
  // a buffer.
  ASSERT_EQ(QProcess::execute("pactl", {"suspend-source", "norvo_mic_in", "1"}), 0);
  suspended_ = true;
  signIn();
  OnboardingOptionData::instance().onboardingVoicePrompts = {"Please take notes for this meeting."};
  SetUpVoiceCubit cubit(0, VoiceSampleRecorder::create());
  cubit.startRecordingAndUploading();
  ASSERT_TRUE(cubit.state().isRecording);
  ASSERT_TRUE(waitUntil([&] { return cubit.state().takeFailed; }, QtVoiceSampleRecorder::kFirstAudioTimeoutMs + 10000))
      << "the take still waits for the microphone";
  EXPECT_FALSE(cubit.state().isRecording);
  EXPECT_TRUE(uploadedTake(seen).isEmpty()) << "nothing was uploaded";
  EXPECT_TRUE(waitUntil([] {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/voice_samples")
        .entryList(QDir::Files)
        .isEmpty();
  }, 5000)) << "the failed take is left on disk";
}

TEST_F(VoiceTakePulseTest, ATakeOfSpeechIsAnAacFileOfTenSecondsThatTheCheckMatches) {
  signIn();
  const QString words = dir_.filePath("words.wav"), speech = dir_.filePath("speech.wav");
  ASSERT_EQ(QProcess::execute("espeak-ng", {"-w", words, "Please take notes for this meeting."}), 0);
  ASSERT_EQ(QProcess::execute("sox", {words, speech, "repeat", "12"}), 0);
  speech_.start("paplay", {"--device=norvo_mic", speech});
  ASSERT_TRUE(speech_.waitForStarted(5000));

  OnboardingOptionData::instance().onboardingVoicePrompts = {"Please take notes for this meeting."};
  SetUpVoiceCubit cubit(0, VoiceSampleRecorder::create());
  cubit.startRecordingAndUploading();
  ASSERT_TRUE(cubit.state().isRecording);
  ASSERT_TRUE(waitUntil([&] { return cubit.state().isRecordingMatched != -1 || cubit.state().takeFailed; }, 40000));
  EXPECT_FALSE(cubit.state().takeFailed);
  EXPECT_EQ(cubit.state().isRecordingMatched, 1);

  const QByteArray take = uploadedTake(seen);
  const auto info = mp4::readAudioInfo(std::string_view(take.constData(), static_cast<size_t>(take.size())));
  ASSERT_TRUE(info) << "upload of " << take.size() << " bytes is no MP4 file";
  EXPECT_EQ(info->sampleEntry, "mp4a");
  EXPECT_EQ(info->objectTypeIndication, 0x40);
  EXPECT_EQ(info->audioObjectType, 2) << "AAC LC";
  EXPECT_EQ(info->sampleRate, 44100);
  EXPECT_EQ(info->channels, 2);
  EXPECT_NEAR(info->durationSeconds, 10.0, 0.5);
  // 128 kbit/s over the take, within what an encoder's framing allows.
  const double kbits = static_cast<double>(info->mediaDataBytes) * 8 / info->durationSeconds / 1000;
  EXPECT_NEAR(kbits, 128, 24) << info->mediaDataBytes << " bytes";

  // Read without preparing the folder, which would clear what was left.
  EXPECT_TRUE(QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/voice_samples")
                  .entryList(QDir::Files)
                  .isEmpty());

  // What the microphone heard is in it: the speech, not silence.
  const QString copy = dir_.filePath("take.m4a");
  QFile out(copy);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly) && out.write(take) == take.size());
  out.close();
  EXPECT_GT(peakOf(copy), 0.05);
}

}  // namespace
}  // namespace norvo::test
