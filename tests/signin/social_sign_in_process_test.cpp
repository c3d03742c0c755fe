// Google and Microsoft sign-in in the real norvo program, as a person does
// it: the landing's button pressed over the accessibility bus, "I Agree" in
// the notice, and the desktop's browser played by a stand-in `xdg-open`
// first on PATH that records what it was asked to open and fetches it
// (following redirects, as a browser would). The dev service, on the port
// the built client points at, plays the provider and the backend.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>
#include <csignal>
#include <functional>
#include <sys/prctl.h>
#include <unistd.h>

#include "common/norvo_process.h"
#include "platform/atspi_accessibility_tree.h"

namespace norvo {
namespace {
using testing::installNorvo;
using testing::throwAwayHomeEnvironment;

// As in the host: GLib's default main context is left to the bus library.
const bool kNoGlibLoop = qputenv("QT_NO_GLIB", "1");

constexpr int kPatienceMs = 60000;

// The first element of `pid`'s windows for which `match` holds.
platform::ElementPtr findElement(uint32_t pid, const std::function<bool(const platform::ElementPtr&)>& match) {
  platform::ElementPtr found;
  for (const auto& window : platform::AtspiAccessibilityTree().WindowsOf(pid)) {
    platform::ForEachDescendant(window.element, 5000, [&](const platform::ElementPtr& e) {
      if (match(e)) found = e;
      return !found;
    });
    if (found) break;
  }
  return found;
}

platform::ElementPtr findButton(uint32_t pid, const std::string& name) {
  return findElement(pid, [&](const platform::ElementPtr& e) {
    return e->Type() == platform::ControlType::Button && e->Name().value_or("") == name;
  });
}

// Keeps the test's event loop and the program's output moving until `done`
// or the patience runs out.
bool waitFor(QProcess& norvo, QByteArray& output, const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < kPatienceMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    norvo.waitForReadyRead(100);
    output += norvo.readAll();
    if (done()) return true;
  }
  return false;
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Any file under `home` that holds `needle` (the preference store's file).
bool homeHolds(const QString& home, const QByteArray& needle) {
  QDirIterator it(home, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (QFileInfo(path).size() < 1 << 20 && readFile(path).contains(needle)) return true;
  }
  return false;
}

struct Provider {
  const char* button;
  const char* method;
  const char* authorizationPath;
};

TEST(SocialSignInProcessTest, EachProviderOpensTheBrowserAndEndsSignedInOnTheWebApp) {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || qEnvironmentVariableIsEmpty("DISPLAY"))
    GTEST_SKIP() << "needs a session bus and a display (scripts/test gives both)";
  if (!platform::AtspiAccessibilityTree::Available()) GTEST_SKIP() << "no accessibility bus";
  ASSERT_FALSE(QStandardPaths::findExecutable("curl").isEmpty()) << "the stand-in browser fetches with curl";

  const std::vector<Provider> providers = {
      {"Continue with Google", "google", "/o/oauth2/v2/auth"},
      {"Continue with Microsoft", "microsoft", "/common/oauth2/v2.0/authorize"},
  };
  for (const auto& provider : providers) {
    SCOPED_TRACE(provider.method);
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QDir dir(home.path());

    // The dev service where the built client expects it.
    QProcess service;
    service.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    dir.mkpath("service");
    service.start(QStringLiteral(NORVO_BUILD_DIR "/norvo-dev-service"),
                  {"--port", QString::number(NORVO_DEV_PORT), "--data-dir", dir.filePath("service")});
    ASSERT_TRUE(service.waitForReadyRead(20000)) << "the dev service did not start on port " << NORVO_DEV_PORT;
    ASSERT_EQ(service.readLine().trimmed().toStdString(), "http://127.0.0.1:" + std::to_string(NORVO_DEV_PORT));

    // The stand-in browser: one argument, recorded, then fetched.
    dir.mkpath("stub");
    const QString record = dir.filePath("xdg-open.args");
    const QString page = dir.filePath("xdg-open.page");
    const QString stub = dir.filePath("stub/xdg-open");
    {
      QFile f(stub);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("#!/bin/sh\n"
              "printf '%s\\n' \"$#\" \"$@\" > '" + record.toUtf8() + ".part'\n"
              "mv '" + record.toUtf8() + ".part' '" + record.toUtf8() + "'\n"
              "exec curl -sS -L --max-redirs 10 -o '" + page.toUtf8() + "' -- \"$1\"\n");
    }
    QFile::setPermissions(stub, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const QString program = installNorvo(QDir(dir.filePath("bin")), QStringLiteral(NORVO_BUILD_DIR "/norvo"),
                                         QStringLiteral(REAL_APP_PATH));
    ASSERT_FALSE(program.isEmpty());
    QProcessEnvironment env = throwAwayHomeEnvironment(dir);
    env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    env.insert("PATH", dir.filePath("stub") + ":" + env.value("PATH"));
    QProcess norvo;
    norvo.setProcessEnvironment(env);
    norvo.setProcessChannelMode(QProcess::MergedChannels);
    norvo.start(program, {});
    ASSERT_TRUE(norvo.waitForStarted());
    const auto pid = static_cast<uint32_t>(norvo.processId());
    QByteArray output;
    auto stop = qScopeGuard([&] {
      norvo.kill();
      norvo.waitForFinished(10000);
      service.kill();
      service.waitForFinished(10000);
    });

    platform::ElementPtr button;
    ASSERT_TRUE(waitFor(norvo, output, [&] { return (button = findButton(pid, provider.button)) != nullptr; }))
        << output.constData();
    ASSERT_TRUE(button->Press());
    platform::ElementPtr agree;
    ASSERT_TRUE(waitFor(norvo, output, [&] { return (agree = findButton(pid, "I Agree")) != nullptr; }))
        << output.constData();
    ASSERT_TRUE(agree->Press());

    // The browser was asked to open the provider's page, as one argument.
    ASSERT_TRUE(waitFor(norvo, output, [&] { return QFile::exists(record); })) << output.constData();
    const QList<QByteArray> args = readFile(record).split('\n');
    ASSERT_GE(args.size(), 2);
    EXPECT_EQ(args[0], "1");
    const QUrl authorization(QString::fromUtf8(args[1]));
    EXPECT_EQ(authorization.port(), NORVO_DEV_PORT);
    EXPECT_EQ(authorization.path().toStdString(), provider.authorizationPath);
    const QUrlQuery query(authorization);
    EXPECT_EQ(query.queryItemValue("redirect_uri", QUrl::FullyDecoded).toStdString(),
              "https://127.0.0.1:" + std::to_string(NORVO_DEV_PORT) + "/authentication/" + provider.method +
                  "/oauth-callback");
    EXPECT_TRUE(query.queryItemValue("state", QUrl::FullyDecoded).startsWith("http://localhost:"));

    // The provider's page sent the browser through the service's callback to
    // the client's loopback server, which thanked it.
    ASSERT_TRUE(waitFor(norvo, output, [&] { return readFile(page).contains("You are signed in"); }))
        << output.constData();

    // Signed in: the method remembered, the landing gone and the web app
    // shown with the user's session.
    EXPECT_TRUE(waitFor(norvo, output, [&] {
      return homeHolds(home.path(), QByteArray("\"") + provider.method + "\"");
    })) << output.constData();
    EXPECT_TRUE(waitFor(norvo, output, [&] {
      return findButton(pid, provider.button) == nullptr && findElement(pid, [](const platform::ElementPtr& e) {
               const std::string name = e->Name().value_or("");
               return name.find("Signed in as OAuth User") != std::string::npos;
             }) != nullptr;
    })) << output.constData();
  }
}

}  // namespace
}  // namespace norvo
