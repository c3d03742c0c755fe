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
#include "support/logging.h"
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

// The player's own life: a play lasts until its sound was played out, a stop
// ends it at once (the speaker goes quiet), and a sound server that cannot be
// reached ends the play with a line instead of a sound.
TEST(ChimePlayback, APlayLastsUntilPlayedOutAStopEndsItAndNoServerIsALine) {
  if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) GTEST_SKIP() << "no private PulseAudio (scripts/pulse-test-env)";
  if (QStandardPaths::findExecutable("parec").isEmpty()) GTEST_SKIP() << "parec is missing";
  AssetSoundPlayer player;
  EXPECT_FALSE(player.isPlaying());
  EXPECT_FALSE(player.play("no/such.wav"));

  // The chime is half a second long.
  ASSERT_TRUE(player.play(RecordingSessionService::kChimeAsset));
  EXPECT_TRUE(player.isPlaying());
  EXPECT_TRUE(testing::waitUntil([&] { return !player.isPlaying(); }, 10000));

  // The announcement plays for seconds: stopped once it is heard, the
  // speaker's monitor falls quiet.
  QProcess monitor;
  monitor.start("parec", {"--device=norvo_speaker.monitor", "--format=s16le", "--rate=16000", "--channels=1",
                          "--latency-msec=20"});
  ASSERT_TRUE(monitor.waitForStarted(5000));
  ASSERT_TRUE(player.play(RecordingSessionService::kAnnouncementAsset));
  QByteArray heard;
  ASSERT_TRUE(testing::waitUntil([&] {
    heard += monitor.readAllStandardOutput();
    return peak(heard) > 4000;
  }, 10000));
  player.stop();
  EXPECT_FALSE(player.isPlaying());
  QByteArray after;
  EXPECT_TRUE(testing::waitUntil([&] {
    after += monitor.readAllStandardOutput();
    // A quarter of a second of quiet at the end of what came since.
    return after.size() >= 8000 && peak(after.right(8000)) < 100;
  }, 5000)) << "peak after the stop: " << peak(after.right(8000));
  monitor.kill();
  monitor.waitForFinished(5000);

  LogCapture log;
  const QByteArray server = qgetenv("PULSE_SERVER");
  qputenv("PULSE_SERVER", "unix:/nonexistent/norvo-test-socket");
  const bool started = player.play(RecordingSessionService::kChimeAsset);
  qputenv("PULSE_SERVER", server);
  if (started) {
    EXPECT_TRUE(testing::waitUntil([&] { return !player.isPlaying(); }, 10000));
  }
  EXPECT_TRUE(testing::waitUntil([&] { return log.contains("🔈 Cannot play sound.wav: no sound server"); }, 5000));
}

}  // namespace
}  // namespace norvo
