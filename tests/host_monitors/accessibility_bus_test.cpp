// The call-state host and the caller watcher on the real accessibility bus:
// a private bus inside the test's own session bus, and a small Qt program
// that plays a meeting app's call window.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "audio/caller_sighting_watcher.h"
#include "counting_tree.h"
#include "call_state/call_state_host.h"
#include "host_audio/audio_test_support.h"
#include "platform/atspi_accessibility_tree.h"

namespace norvo {
namespace {

using audio::testing::AppEnd;
using audio::testing::PumpUntil;

struct AccessibilityBusFixture : ::testing::Test {
  QTemporaryDir dir;
  QProcess program;

  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || qEnvironmentVariableIsEmpty("DISPLAY"))
      GTEST_SKIP() << "needs a session bus and a display (scripts/test gives both)";
    if (!platform::AtspiAccessibilityTree::Available()) GTEST_SKIP() << "no accessibility bus";
    // Named like the meeting app's binary, so the process table knows it.
    const QString binary = dir.filePath("whatsapp");
    ASSERT_TRUE(QFile::copy(QStringLiteral(MEETING_WINDOW_APP), binary));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    program.setProcessEnvironment(env);
    program.start(binary, {});
    ASSERT_TRUE(program.waitForStarted());
    ASSERT_TRUE(program.waitForReadyRead(20000));
    // The window is on the bus once the tree shows it.
    ASSERT_TRUE(PumpUntil([&] { return !platform::AtspiAccessibilityTree().WindowsOf(program.processId()).empty(); },
                          std::chrono::seconds(20)));
  }
  void TearDown() override {
    if (program.state() != QProcess::NotRunning) {
      program.kill();
      program.waitForFinished(5000);
    }
  }
};

TEST_F(AccessibilityBusFixture, CallStateReadsAndTogglesTheMuteButton) {
  MessengerLink link;
  auto lookups = std::make_shared<std::atomic<int>>(0);
  call_state::CallStateHost::Options o;
  o.treeFactory = [lookups] {
    return std::make_unique<platform::testing::CountingTree>(std::make_shared<platform::AtspiAccessibilityTree>(), lookups);
  };
  o.watchInterval = std::chrono::milliseconds(50);
  call_state::CallStateHost host(link.hostEnd(), nullptr, std::move(o));
  AppEnd app(link.engineEnd(), call_state::kCallStateChannel);

  EXPECT_EQ(app.Call("readMuteState", EncodableMap{{"appId", "WhatsApp.exe"}}).value, EncodableValue("unmuted"));
  const int before = lookups->load();
  app.Call("startWatching", EncodableMap{{"appId", "whatsapp.exe"}});
  // The watcher's first reading (which reports nothing) is done once its
  // second has begun; only then does the state change.
  ASSERT_TRUE(PumpUntil([&] { return lookups->load() >= before + 2; }));
  EXPECT_EQ(app.Call("setMute", EncodableMap{{"appId", "whatsapp.exe"}, {"muted", true}}).value,
            EncodableValue(EncodableMap{{"ok", true}, {"state", "muted"}}));
  EXPECT_EQ(app.Call("readMuteState", EncodableMap{{"appId", "whatsapp.exe"}}).value, EncodableValue("muted"));
  ASSERT_TRUE(app.WaitFor("muteChanged"));
  EXPECT_EQ(app.Named("muteChanged")[0].args,
            EncodableValue(EncodableMap{{"appId", "whatsapp.exe"}, {"state", "muted"}}));
  EXPECT_EQ(app.Call("setMute", EncodableMap{{"appId", "whatsapp.exe"}, {"muted", false}}).value,
            EncodableValue(EncodableMap{{"ok", true}, {"state", "unmuted"}}));
  app.Call("stopWatching");
}

TEST_F(AccessibilityBusFixture, CallerWatcherReportsTheParticipantOfTheCallWindow) {
  struct Sightings {
    std::mutex m;
    std::vector<std::string> names;
  };
  auto sightings = std::make_shared<Sightings>();
  audio::CallerSightingWatcher watcher([sightings](std::int64_t, const std::string& name) {
    std::lock_guard lock(sightings->m);
    sightings->names.push_back(name);
  }, platform::AtspiTreeFactory());
  watcher.Start();
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard lock(sightings->m);
    return !sightings->names.empty();
  }, std::chrono::seconds(20)));
  watcher.Stop();
  EXPECT_EQ(sightings->names.front(), "Ann Lee");
}

}  // namespace
}  // namespace norvo
