// The real norvo program from an empty home folder, read over the
// accessibility bus the way an assistive tool would: a new install opens on
// the landing screen.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <unistd.h>

#include "common/norvo_process.h"
#include "platform/atspi_accessibility_tree.h"

namespace norvo {
namespace {
using testing::installNorvo;
using testing::throwAwayHomeEnvironment;

// As in the host: GLib's default main context is left to the bus library.
const bool kNoGlibLoop = qputenv("QT_NO_GLIB", "1");

// Walks at most 5000 elements below `root` and gathers the name of each button; a button without a
// name adds an empty string, and returning true lets the walk go on.
std::vector<std::string> buttonNames(const platform::ElementPtr& root) {
  std::vector<std::string> names;
  platform::ForEachDescendant(root, 5000, [&](const platform::ElementPtr& e) {
    if (e->Type() == platform::ControlType::Button) names.push_back(e->Name().value_or(""));
    return true;
  });
  return names;
}

TEST(LandingProcessTest, ANewInstallOpensOnTheLandingScreen) {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || qEnvironmentVariableIsEmpty("DISPLAY"))
    GTEST_SKIP() << "needs a session bus and a display (scripts/test gives both)";
  // The bus and display can exist while the accessibility bus does not, so that is checked
  // separately.
  if (!platform::AtspiAccessibilityTree::Available()) GTEST_SKIP() << "no accessibility bus";
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString program =
      installNorvo(QDir(home.filePath("bin")), QStringLiteral(NORVO_BUILD_DIR "/norvo"), QStringLiteral(REAL_APP_PATH));
  ASSERT_FALSE(program.isEmpty());
  QProcessEnvironment env = throwAwayHomeEnvironment(QDir(home.path()));
  // Makes Qt publish its widgets on the accessibility bus even though no assistive tool is
  // running.
  env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  QProcess norvo;
  norvo.setProcessEnvironment(env);
  norvo.setProcessChannelMode(QProcess::MergedChannels);
  norvo.start(program, {});
  ASSERT_TRUE(norvo.waitForStarted());

  std::vector<std::string> seen;
  QElapsedTimer timer;
  timer.start();
  const std::string email = "Continue with Email";
  // Polls for up to 40 seconds, stopping as soon as the email button is seen.
  while (timer.elapsed() < 40000 && std::find(seen.begin(), seen.end(), email) == seen.end()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    norvo.waitForReadyRead(200);
    // Cleared on each pass, so `seen` holds only the latest snapshot of the windows that belong to
    // this process id.
    seen.clear();
    for (const auto& window : platform::AtspiAccessibilityTree().WindowsOf(static_cast<uint32_t>(norvo.processId())))
      for (const auto& name : buttonNames(window.element)) seen.push_back(name);
  }
  // Read before the kill so that a failure message can show the program's own output.
  const QByteArray output = norvo.readAll();
  norvo.kill();
  norvo.waitForFinished(10000);
  // Only the email button was waited for, so the other two must show up in that same last
  // snapshot.
  for (const char* name : {"Continue with Google", "Continue with Microsoft", "Continue with Email"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), name), seen.end()) << name << "\n" << output.constData();
}

}  // namespace
}  // namespace norvo
