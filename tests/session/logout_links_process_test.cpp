// The real norvo program with its real module against the dev service, in a
// throw-away home where the user linked the recording-log folder to a folder
// of their own: a logout chosen in the web app deletes the app's log there
// and nothing else; the link and the user's files stay.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "common/norvo_process.h"
#include "common/test_support.h"
#include "session_process_support.h"
#include "support/file_links.h"

namespace norvo {
namespace {

using testing::clickButton;
using testing::DevServiceRun;
using testing::installNorvo;
using testing::NorvoProcess;
using testing::registerSignedIn;
using testing::throwAwayHomeEnvironment;

// As in the host: GLib's default main context is left to the bus library.
const bool kNoGlibLoop = qputenv("QT_NO_GLIB", "1");

void write(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
  f.write(bytes);
}

QByteArray read(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(LogoutLinksProcessTest, ALinkedRecordingLogsFolderSurvivesALogoutWithTheUsersFiles) {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || qEnvironmentVariableIsEmpty("DISPLAY"))
    GTEST_SKIP() << "needs a session bus and a display (scripts/test gives both)";
  QTemporaryDir home, serviceData;
  ASSERT_TRUE(home.isValid() && serviceData.isValid());
  const QString program = installNorvo(QDir(home.filePath("bin")), NORVO_BUILD_DIR "/norvo", REAL_APP_PATH);
  ASSERT_FALSE(program.isEmpty());
  QProcessEnvironment env = throwAwayHomeEnvironment(QDir(home.path()));
  env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  env.insert("NORVO_ALLOW_MULTIPLE_INSTANCES", "1");
  // The page's controls reach the accessibility bus only with the engine's
  // accessibility on; the button is clicked with the pointer.
  env.insert("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --force-renderer-accessibility");

  // ~/Documents/recording_logs -> ~/notes, which holds the user's own files
  // and a log the app left there (an upload that never went through).
  const QString notes = home.filePath("notes");
  const QString ownLog = notes + "/65f0c0ffee00000000000001.txt";
  write(notes + "/todo.md", "buy milk");
  write(notes + "/drafts/chapter-1.txt", "It was a dark and stormy night");
  write(ownLog, "[2026-01-01T10:00:00.000] [SESSION] Recording Log Started\n");
  ASSERT_TRUE(QFile::link(notes, home.filePath("Documents/recording_logs")));

  DevServiceRun service(serviceData.path(), false);
  ASSERT_TRUE(service.started());
  registerSignedIn(home.path(), "linked", "secret-2", "Linked");
  ASSERT_FALSE(::testing::Test::HasFailure());

  NorvoProcess norvo(program, env);
  ASSERT_TRUE(norvo.WaitFor("/authentication/update :: 200")) << norvo.output().toStdString();
  ASSERT_TRUE(clickButton(norvo.process().processId(), "Log out")) << norvo.output().toStdString();
  ASSERT_TRUE(norvo.WaitFor("Local user data cleared")) << norvo.output().toStdString();
  EXPECT_TRUE(norvo.output().contains("Cleared recording logs")) << norvo.output().toStdString();
  norvo.process().terminate();
  if (!norvo.Finish()) norvo.process().kill();

  EXPECT_TRUE(isSymbolicLink(home.filePath("Documents/recording_logs"))) << "the user's link stays";
  EXPECT_EQ(read(notes + "/todo.md"), "buy milk");
  EXPECT_EQ(read(notes + "/drafts/chapter-1.txt"), "It was a dark and stormy night");
  EXPECT_FALSE(QFile::exists(ownLog)) << "the app's own log goes";
  // The folder still works as the logs' folder: the link leads to it.
  EXPECT_TRUE(QFileInfo(home.filePath("Documents/recording_logs")).isDir());
}

}  // namespace
}  // namespace norvo
