// The long-recording chime, played the way the recording service plays it,
// reaches the default output of a private PulseAudio daemon: its monitor
// carries the sound.

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cmath>
#include <cstdlib>

#include "common/test_support.h"
#include "core/recording/asset_sound_player.h"
#include "core/recording/ports.h"
#include "core/recording/recording_session_service.h"

namespace norvo {
namespace {

// Largest absolute sample of 16-bit mono PCM.
int peak(const QByteArray& pcm) {
  int best = 0;
  const auto* s = reinterpret_cast<const int16_t*>(pcm.constData());
  for (qsizetype i = 0; i < pcm.size() / 2; ++i) best = std::max(best, std::abs(static_cast<int>(s[i])));
  return best;
}

TEST(ChimePlayback, TheChimeIsHeardOnTheSpeakerMonitor) {
  if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) GTEST_SKIP() << "no private PulseAudio (scripts/pulse-test-env)";
  if (QStandardPaths::findExecutable("parec").isEmpty()) GTEST_SKIP() << "parec is missing";
  ASSERT_TRUE(AssetSoundPlayer::hasAsset(RecordingSessionService::kChimeAsset));
  ASSERT_TRUE(AssetSoundPlayer::hasAsset(RecordingSessionService::kAnnouncementAsset));

  QProcess monitor;
  monitor.start("parec", {"--device=norvo_speaker.monitor", "--format=s16le", "--rate=16000", "--channels=1",
                          "--latency-msec=20"});
  ASSERT_TRUE(monitor.waitForStarted(5000));
  QByteArray before;
  ASSERT_TRUE(testing::waitUntil([&] {
    before += monitor.readAllStandardOutput();
    return before.size() >= 16000;  // half a second of what plays now
  }));
  const int quiet = peak(before);

  RecordingPorts::screens().playSound(RecordingSessionService::kChimeAsset);
  QByteArray during;
  ASSERT_TRUE(testing::waitUntil([&] {
    during += monitor.readAllStandardOutput();
    return peak(during) > 4000;
  }, 10000)) << "monitor peak stayed at " << peak(during) << " (before: " << quiet << ")";
  monitor.kill();
  monitor.waitForFinished(5000);
}

}  // namespace
}  // namespace norvo
