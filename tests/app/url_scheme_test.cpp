// The "viroreve" scheme registration: the Exec escaping, and the entry made
// the default handler in a throw-away home, read back by the desktop tools.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "common/event_loop.h"
#include "core/platform/url_scheme.h"
#include "support/logging.h"

namespace norvo {
namespace {

TEST(UrlScheme, ExecArgumentEscaping) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/opt/norvo/norvo", "/opt/norvo/norvo"},
      {"/home/a b/norvo", R"("/home/a b/norvo")"},
      {R"(/x/say "hi"/norvo)", R"("/x/say \\"hi\\"/norvo")"},
      {R"(/x/back\slash/norvo)", R"("/x/back\\\\slash/norvo")"},
      {"/x/100%/norvo", "/x/100%%/norvo"},
      {"/x/100% sure/norvo", R"("/x/100%% sure/norvo")"},
      {"/x/$HOME/`id`/norvo", R"("/x/\\$HOME/\\`id\\`/norvo")"},
      {"/x/it's/norvo", R"("/x/it's/norvo")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopExecArgument(c.path), c.exec) << c.path;
  EXPECT_NE(urlSchemeDesktopEntry("/opt/norvo/norvo").find("\nExec=/opt/norvo/norvo %u\n"), std::string::npos);
  EXPECT_NE(urlSchemeDesktopEntry("/n").find("\nMimeType=x-scheme-handler/viroreve;\n"), std::string::npos);
}

TEST(UrlScheme, TheEntryCarriesTheIconAndTheOpenAndQuitActions) {
  const std::string entry = urlSchemeDesktopEntry("/home/a b/norvo");
  for (const char* line : {"\nIcon=norvo\n", "\nActions=Open;Quit;\n", "\n[Desktop Action Open]\nName=Open Norvo\n",
                           "\nExec=\"/home/a b/norvo\" --open\n", "\n[Desktop Action Quit]\nName=Quit Norvo\n",
                           "\nExec=\"/home/a b/norvo\" --quit\n"})
    EXPECT_NE(entry.find(line), std::string::npos) << line;
  // Shown in the menus, so its actions can be reached.
  EXPECT_EQ(entry.find("NoDisplay"), std::string::npos);
}

// HOME and the XDG folders pointed into a temporary folder for one test.
class ThrowAwayHome {
 public:
  ThrowAwayHome() {
    for (const char* name : kNames) saved_.append(qgetenv(name));
    qputenv("HOME", dir.path().toUtf8());
    qputenv("XDG_DATA_HOME", (dir.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
    QDir().mkpath(dir.path() + "/config");
  }
  ~ThrowAwayHome() {
    for (int i = 0; i < 3; ++i) qputenv(kNames[i], saved_[i]);
  }
  QString dataHome() const { return dir.path() + "/data"; }
  QTemporaryDir dir;

 private:
  static constexpr const char* kNames[3] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
  QList<QByteArray> saved_;
};

// A stand-in for the client that writes its arguments to `out`, one a line.
QString writeRecorder(const QString& path, const QString& out) {
  QDir().mkpath(QFileInfo(path).path());
  QFile script(path);
  EXPECT_TRUE(script.open(QIODevice::WriteOnly));
  script.write(("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out + "'\n").toUtf8());
  script.close();
  script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

QString runTool(const QString& program, const QStringList& arguments) {
  QProcess process;
  // The desktop's opener hands links to scheme handlers only on a display.
  auto env = QProcessEnvironment::systemEnvironment();
  if (!env.contains("DISPLAY") && !env.contains("WAYLAND_DISPLAY")) env.insert("DISPLAY", ":0");
  process.setProcessEnvironment(env);
  process.start(program, arguments);
  EXPECT_TRUE(process.waitForFinished(15000)) << program.toStdString();
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QString waitForFile(const QString& path) {
  testing::waitUntil([&] { return QFile::exists(path) && QFileInfo(path).size() > 0; });
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll()).trimmed();
}

TEST(UrlScheme, RegisteredEntryIsTheDefaultHandlerAndRunsTheClientWithTheLink) {
  if (QStandardPaths::findExecutable("xdg-mime").isEmpty()) GTEST_SKIP() << "xdg-utils missing";
  ThrowAwayHome home;
  const QString out = home.dir.path() + "/args";
  const QString client = writeRecorder(home.dir.path() + "/bin/norvo", out);
  LogCapture log;
  registerViroreveUrlScheme(client, home.dataHome());
  EXPECT_FALSE(log.contains("[UrlScheme] Failed")) << (log.lines().empty() ? "" : log.lines().front());
  EXPECT_EQ(runTool("xdg-mime", {"query", "default", "x-scheme-handler/viroreve"}), "norvo.desktop");
  EXPECT_EQ(QFile(home.dataHome() + "/applications/norvo.desktop").permissions() & 0x0077, 0);

  // The icon lies in the user's icon theme, as the program carries it.
  QFile icon(home.dataHome() + "/icons/hicolor/scalable/apps/norvo.svg");
  ASSERT_TRUE(icon.open(QIODevice::ReadOnly));
  QFile shipped(":/norvo/norvo.svg");
  ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
  EXPECT_EQ(icon.readAll(), shipped.readAll());
  // The desktop's own checker accepts the entry with its actions.
  if (!QStandardPaths::findExecutable("desktop-file-validate").isEmpty()) {
    QProcess validate;
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start("desktop-file-validate", {home.dataHome() + "/applications/norvo.desktop"});
    ASSERT_TRUE(validate.waitForFinished(15000));
    const QString output = QString::fromUtf8(validate.readAll());
    EXPECT_EQ(validate.exitCode(), 0) << output.toStdString();
    EXPECT_FALSE(output.contains("error")) << output.toStdString();
  }

  runTool("xdg-open", {"viroreve://meeting/42?x=1"});
  EXPECT_EQ(waitForFile(out), "viroreve://meeting/42?x=1");

  // At every start: an entry left by another copy is replaced.
  const QString moved = writeRecorder(home.dir.path() + "/moved/norvo", out);
  registerViroreveUrlScheme(moved, home.dataHome());
  QFile entry(home.dataHome() + "/applications/norvo.desktop");
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  EXPECT_TRUE(entry.readAll().contains(("Exec=" + moved + " %u").toUtf8()));
}

TEST(UrlScheme, AnAwkwardPathSurvivesADesktopEntryParser) {
  if (QStandardPaths::findExecutable("gio").isEmpty()) GTEST_SKIP() << "gio missing";
  ThrowAwayHome home;
  const QString out = home.dir.path() + "/args";
  // "%" stays out: this parser looks the program up before it undoes "%%".
  const QString client = writeRecorder(home.dir.path() + "/a b/q\"u'o\\te/$HOME/`id`/norvo", out);
  registerViroreveUrlScheme(client, home.dataHome());
  runTool("gio", {"launch", home.dataHome() + "/applications/norvo.desktop", "viroreve://x"});
  EXPECT_EQ(waitForFile(out), "viroreve://x");
}

TEST(UrlScheme, AFailureIsLoggedAndStartUpGoesOn) {
  ThrowAwayHome home;
  QFile blocker(home.dataHome());  // a file where the folder should be
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  LogCapture log;
  registerViroreveUrlScheme("/opt/norvo/norvo", home.dataHome());
  EXPECT_TRUE(log.contains("[UrlScheme] Failed to register viroreve: "));
  EXPECT_TRUE(log.contains("[UrlScheme] Stack trace: "));
}

}  // namespace
}  // namespace norvo
