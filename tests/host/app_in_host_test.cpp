// The real app module in the host's main window and panels, on the display:
// a press on the recording pill travels from the pill's engine through the
// host to the main engine's tray service, and the main window's close button
// only hides the window.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include "common/event_loop.h"
#include "main_window.h"
#include "panels/recording_pill_window.h"
#include "toolkit/method_channel.h"

namespace norvo {
namespace {

class NoPowerEvents final : public PowerEvents {
 public:
  void Start(std::function<void()>, std::function<void()>) override {}
};

TEST(AppInHostTest, APillPressBringsBackTheMainWindowItsCloseButtonHid) {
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
}

}  // namespace
}  // namespace norvo
