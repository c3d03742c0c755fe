// The landing and the AI Processing Notice of the real norvo program answered
// from the keyboard alone on the test's X server (xcb): key events go through
// the server's XTEST extension (xdotool) to the focused window, as a person's
// keyboard does. The window gets the X focus the way a window manager gives
// it to a window that opens; no pointer touches it.

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <functional>

#include "common/norvo_end_to_end.h"

namespace norvo {
namespace {
using testing::NorvoEndToEnd;
using testing::NorvoProcess;

constexpr int kPatienceMs = 60000;

bool xdotool(const QStringList& args, QByteArray* out = nullptr) {
  QProcess p;
  p.start(QStringLiteral("xdotool"), args);
  if (!p.waitForFinished(20000)) {
    p.kill();
    p.waitForFinished();
    return false;
  }
  if (out) *out = p.readAllStandardOutput();
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Keeps the program's output moving until `done` or the patience runs out.
bool waitFor(NorvoProcess& norvo, const std::function<bool()>& done, int patienceMs = kPatienceMs) {
  QDeadlineTimer deadline(patienceMs);
  while (!done() && !deadline.hasExpired()) norvo.WaitForExit(100);
  return done();
}

// Gives the X focus to `norvo`'s visible main window, as a window manager
// does to a window that has just opened.
bool focusMainWindow(NorvoProcess& norvo) {
  QByteArray ids;
  if (!waitFor(norvo, [&] {
        return xdotool({"search", "--onlyvisible", "--pid", QString::number(norvo.Pid()), "--name", "^Norvo$"}, &ids);
      }))
    return false;
  const QByteArray id = ids.trimmed().split('\n').first();
  return xdotool({"windowfocus", "--sync", QString::fromLatin1(id)});
}

bool noticeOpen(NorvoProcess& norvo) { return NorvoEndToEnd::findControl(norvo, "I Agree", 0) != nullptr; }

TEST(NoticeKeyboardProcessTest, TheLandingAndTheNoticeAreAnsweredWithKeysAlone) {
  if (auto missing = NorvoEndToEnd::missingEnvironment(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "keys go through xdotool";
  NorvoEndToEnd e2e;
  const std::string failed = e2e.setUp();
  ASSERT_TRUE(failed.empty()) << failed;

  // The system browser: only what it was asked to open is noted.
  QTemporaryDir stubDir;
  ASSERT_TRUE(stubDir.isValid());
  const QString opened = stubDir.filePath("opened");
  {
    QFile f(stubDir.filePath("xdg-open"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + opened.toUtf8() + ".part'\nmv '" + opened.toUtf8() + ".part' '" +
            opened.toUtf8() + "'\n");
  }
  QFile::setPermissions(stubDir.filePath("xdg-open"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", stubDir.path().toUtf8() + ":" + path);
  auto norvo = e2e.launch();
  qputenv("PATH", path);

  ASSERT_TRUE(NorvoEndToEnd::findControl(*norvo, "Continue with Google", kPatienceMs)) << norvo->output().constData();
  ASSERT_TRUE(focusMainWindow(*norvo)) << norvo->output().constData();

  // The first Tab reaches the first control, "Continue with Google", which
  // Return presses: the notice opens (whose button it was is told by the
  // page the browser is asked for at the end).
  ASSERT_TRUE(xdotool({"key", "Tab"}));
  ASSERT_TRUE(xdotool({"key", "Return"}));
  ASSERT_TRUE(waitFor(*norvo, [&] { return noticeOpen(*norvo); }))
      << "the first Tab did not reach a button\n" << NorvoEndToEnd::describeControls(*norvo);

  // Each way of declining closes the notice without a sign-in; the focus is
  // back on the landing's button, so Return asks again.
  const QStringList declines[] = {{"Tab", "Return"}, {"shift+Tab", "Return"}, {"Escape"}};
  for (const QStringList& keys : declines) {
    SCOPED_TRACE(keys.join(' ').toStdString());
    for (const QString& key : keys) ASSERT_TRUE(xdotool({"key", key}));
    EXPECT_TRUE(waitFor(*norvo, [&] { return !noticeOpen(*norvo); })) << NorvoEndToEnd::describeControls(*norvo);
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(waitFor(*norvo, [&] { return noticeOpen(*norvo); })) << NorvoEndToEnd::describeControls(*norvo);
  }
  EXPECT_FALSE(QFile::exists(opened)) << "a declined notice started a sign-in";

  // Return on the notice as it opens agrees: Google's sign-in starts.
  ASSERT_TRUE(xdotool({"key", "Return"}));
  ASSERT_TRUE(waitFor(*norvo, [&] { return QFile::exists(opened); })) << norvo->output().constData();
  QFile page(opened);
  ASSERT_TRUE(page.open(QIODevice::ReadOnly));
  EXPECT_EQ(QUrl(QString::fromUtf8(page.readAll().trimmed())).path(), "/o/oauth2/v2/auth");
  EXPECT_TRUE(waitFor(*norvo, [&] { return !noticeOpen(*norvo); })) << NorvoEndToEnd::describeControls(*norvo);
  EXPECT_TRUE(NorvoEndToEnd::findControl(*norvo, "Cancel", kPatienceMs)) << "no logging-in dialog\n"
                                                                          << NorvoEndToEnd::describeControls(*norvo);
}

}  // namespace
}  // namespace norvo
