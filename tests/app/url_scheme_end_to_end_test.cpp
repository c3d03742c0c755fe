// The "viroreve" scheme end to end: the real client, started in a throw-away
// home on the shared display, registers the scheme; a link opened with the
// desktop's opener reaches it through the single-instance hand-off.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <unistd.h>

#include "common/norvo_process.h"

namespace norvo {
namespace {

using testing::NorvoProcess;
using testing::installNorvo;
using testing::throwAwayHomeEnvironment;

// Runs a desktop tool to its end; its output, both streams.
struct ToolRun {
  bool finished = false;
  int exitCode = -1;
  QByteArray output;
};
ToolRun runTool(const QString& program, const QStringList& arguments, const QProcessEnvironment& env) {
  QProcess process;
  process.setProcessEnvironment(env);
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  ToolRun run;
  run.finished = process.waitForFinished(NorvoProcess::kTimeoutMs);
  run.exitCode = process.exitCode();
  run.output = process.readAll();
  return run;
}

class UrlSchemeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "no X display";
    if (QStandardPaths::findExecutable("xdg-open").isEmpty()) GTEST_SKIP() << "xdg-utils missing";
    ASSERT_TRUE(dir_.isValid());
    program_ = installNorvo(QDir(dir_.path()), NORVO_BUILD_DIR "/norvo", REAL_APP_PATH);
    ASSERT_FALSE(program_.isEmpty());
    env_ = throwAwayHomeEnvironment(QDir(dir_.path()));
    env_.insert("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    env_.remove("NORVO_ALLOW_MULTIPLE_INSTANCES");
    // No desktop's own opener: the generic one reads the entry's Exec line
    // and waits for the program it runs.
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                             "BROWSER"})
      env_.remove(name);
  }

  QTemporaryDir dir_;
  QString program_;
  QProcessEnvironment env_;
};

TEST_F(UrlSchemeEndToEnd, ALaunchLinkAndALinkOpenedLaterBothReachTheRunningClient) {
  // Started by a link, as the desktop does when no client runs.
  NorvoProcess client(program_, env_, {"viroreve://x/spaces/7/notes"});
  ASSERT_TRUE(client.WaitFor("[DeepLink] Initial link detected: viroreve://x/spaces/7/notes")) << client.output().constData();
  ASSERT_TRUE(client.WaitFor("[DeepLink] No context, storing pending path: /spaces/7")) << client.output().constData();
  EXPECT_FALSE(client.output().contains("[UrlScheme] Failed")) << client.output().constData();

  // The start registered the scheme, before it handled any link.
  const ToolRun query = runTool("xdg-mime", {"query", "default", "x-scheme-handler/viroreve"}, env_);
  EXPECT_EQ(query.output.trimmed(), "norvo.desktop");

  // A link opened anywhere runs the entry's Exec line: a second process that
  // hands the link over and ends; the running client handles it.
  const QString link = "viroreve://x/settings/audio?tab=1&next=a;b";
  const ToolRun open = runTool("xdg-open", {link}, env_);
  ASSERT_TRUE(open.finished);
  EXPECT_EQ(open.exitCode, 0) << open.output.constData();
  EXPECT_FALSE(open.output.contains("[host] main window ready")) << open.output.constData();
  ASSERT_TRUE(client.WaitFor("[host] launch handed over by a second instance")) << client.output().constData();
  ASSERT_TRUE(client.WaitFor("[DeepLink] Stream link received: " + link.toUtf8())) << client.output().constData();
  EXPECT_TRUE(client.WaitFor("[DeepLink] No context, storing pending path: /settings/audio?tab=1&next=a;b"))
      << client.output().constData();
  EXPECT_EQ(client.process().state(), QProcess::Running);
}

}  // namespace
}  // namespace norvo
