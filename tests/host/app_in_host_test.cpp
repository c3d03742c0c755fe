// The real app module in the host's main window and panels, on the display:
// presses on the recording pill travel from the pill's engine through the
// host to the main engine's tray service, which brings back the main window
// its close button only hid, and starts, pauses, resumes and stops a
// recording on the host's recorder.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include "common/event_loop.h"
#include "main_window.h"
#include "audio/audio_recorder_host.h"
#include "audio/pulse_audio_backend.h"
#include "panels/recording_pill_window.h"
#include "toolkit/method_channel.h"

namespace norvo {
namespace {

class NoPowerEvents final : public PowerEvents {
 public:
  void Start(std::function<void()>, std::function<void()>) override {}
};

TEST(AppInHostTest, PillPressesReachTheTrayServiceAndThroughItTheWindowAndTheRecorder) {
  // The app's stores go to a home of this test's own.
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  for (const auto& [name, path] : {std::pair{"HOME", ""}, {"XDG_DATA_HOME", "/.local/share"},
                                   {"XDG_CONFIG_HOME", "/.config"}, {"XDG_CACHE_HOME", "/.cache"}})
    qputenv(name, (home.path() + QString::fromLatin1(path)).toUtf8());

  EngineProject project;
  project.appLibraryPath = QStringLiteral(NORVO_BUILD_DIR "/data/app.so");
  MainWindow window(project, std::make_unique<NoPowerEvents>());
  ASSERT_TRUE(window.CreateAt(QStringLiteral("norvo"), QPoint(10, 10), QSize(1280, 720)))
      << qPrintable(window.LastError());

  // The app shows and focuses its window once its first view is mounted; its
  // tray service has taken over the close button before that.
  ASSERT_TRUE(testing::waitUntil([&] { return window.isVisible(); }, 20000));
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  EXPECT_FALSE(window.close());
  ASSERT_TRUE(testing::waitUntil([&] { return !window.isVisible(); }, 5000));
  EXPECT_TRUE(window.IsCreated());
  ASSERT_NE(window.MainEngine(), nullptr);
  testing::drainEvents();
  ASSERT_FALSE(window.isVisible());  // nothing but the press below brings it back

  // The pill's body, as its view reports a press.
  RecordingPillWindow* pill = window.RecordingPill();
  ASSERT_NE(pill, nullptr);
  MethodChannel pillView(pill->PanelEngine()->appMessenger(), kRecordingPillChannel);
  pillView.invokeMethod("action", EncodableMap{{"key", "open_norvo"}}, nullptr);
  ASSERT_TRUE(testing::waitUntil([&] { return window.isVisible(); }, 5000));
  EXPECT_TRUE(QTest::qWaitForWindowActive(&window));

  // With the main window out of the way the pill runs a recording: each
  // press reaches the tray service, and its action reaches the host's
  // recorder.
  if (!audio::PulseAudioBackend::ServerReachable()) GTEST_SKIP() << "no PulseAudio server (see scripts/pulse-test-env)";
  auto* audio = audio::AudioRecorderHost::Instance();
  ASSERT_NE(audio, nullptr);
  window.showMinimized();
  pillView.invokeMethod("action", EncodableMap{{"key", "start_recording"}}, nullptr);
  ASSERT_TRUE(testing::waitUntil([&] { return audio->recording(); }, 15000));
  ASSERT_TRUE(testing::waitUntil([&] { return pill->IsVisible() && pill->LevelTimerRunning(); }, 5000));

  pillView.invokeMethod("action", EncodableMap{{"key", "pause_recording"}}, nullptr);
  ASSERT_TRUE(testing::waitUntil([&] { return audio->paused(); }, 5000));
  pillView.invokeMethod("action", EncodableMap{{"key", "resume_recording"}}, nullptr);
  ASSERT_TRUE(testing::waitUntil([&] { return !audio->paused(); }, 5000));
  EXPECT_TRUE(audio->recording());

  // The stop arms the host's completion toast, which greets the recording's end.
  pillView.invokeMethod("action", EncodableMap{{"key", "stop_recording"}}, nullptr);
  ASSERT_TRUE(testing::waitUntil([&] { return !audio->recording(); }, 10000));
  ASSERT_TRUE(testing::waitUntil([&] { return pill->Popup() && pill->Popup()->kind() == PillPopup::Kind::toast; }, 5000));

  // Quitting leaves a running recording to be resumed at the next start: the
  // window, the engines and then the process end under this one.
  pillView.invokeMethod("action", EncodableMap{{"key", "start_recording"}}, nullptr);
  ASSERT_TRUE(testing::waitUntil([&] { return audio->recording() && pill->LevelTimerRunning(); }, 15000));
}

}  // namespace
}  // namespace norvo
