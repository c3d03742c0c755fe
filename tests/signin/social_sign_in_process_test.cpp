// Google and Microsoft sign-in in the real norvo program, as a person does
// it: the landing's button pressed over the accessibility bus, "I Agree" in
// the notice, and the desktop's browser played by a stand-in `xdg-open`
// first on PATH that records what it was asked to open and fetches it
// (following redirects, as a browser would). The dev service, on the port
// the built client points at, plays the provider and the backend.

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QUrl>
#include <QUrlQuery>
#include <functional>
#include <unistd.h>

#include "common/norvo_end_to_end.h"

namespace norvo {
namespace {
using testing::NorvoEndToEnd;
using testing::NorvoProcess;

constexpr int kPatienceMs = 60000;

// Keeps the test's event loop and the program's output moving until `done`
// or the patience runs out.
bool waitFor(NorvoProcess& norvo, const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < kPatienceMs) {
    if (done()) return true;
    norvo.WaitForExit(100);
  }
  return done();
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

// Whether an element of `norvo`'s windows has a name containing `text`.
bool shows(NorvoProcess& norvo, const std::string& text) {
  bool found = false;
  for (const auto& window : platform::AtspiAccessibilityTree().WindowsOf(norvo.Pid())) {
    platform::ForEachDescendant(window.element, 5000, [&](const platform::ElementPtr& e) {
      found = e->Name().value_or("").find(text) != std::string::npos;
      return !found;
    });
    if (found) break;
  }
  return found;
}

// Puts `script` (a shell script's body) first on the client's PATH as
// `xdg-open` and starts the client; the stand-in lives in `dir`.
std::unique_ptr<NorvoProcess> launchWithOpener(NorvoEndToEnd& e2e, const QTemporaryDir& dir, const QByteArray& script) {
  const QString stub = dir.filePath("xdg-open");
  QFile f(stub);
  if (!f.open(QIODevice::WriteOnly)) return nullptr;
  f.write("#!/bin/sh\n" + script);
  f.close();
  QFile::setPermissions(stub, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  // The client takes this process's PATH, the stand-in first.
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", dir.path().toUtf8() + ":" + path);
  auto norvo = e2e.launch();
  qputenv("PATH", path);
  return norvo;
}

// Processor time (user and system, seconds) that process `pid` has used.
double cpuSeconds(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const QByteArray text = f.readAll();
  const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 13) return -1;
  return (fields[11].toDouble() + fields[12].toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

struct Provider {
  const char* button;
  const char* method;
  const char* authorizationPath;
};

TEST(SocialSignInProcessTest, EachProviderOpensTheBrowserAndEndsSignedInOnTheWebApp) {
  if (auto missing = NorvoEndToEnd::missingEnvironment(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_FALSE(QStandardPaths::findExecutable("curl").isEmpty()) << "the stand-in browser fetches with curl";

  const std::vector<Provider> providers = {
      {"Continue with Google", "google", "/o/oauth2/v2/auth"},
      {"Continue with Microsoft", "microsoft", "/common/oauth2/v2.0/authorize"},
  };
  for (const auto& provider : providers) {
    SCOPED_TRACE(provider.method);
    NorvoEndToEnd e2e;
    const std::string failed = e2e.setUp();
    ASSERT_TRUE(failed.empty()) << failed;

    // The stand-in browser: its one argument recorded, then fetched.
    QTemporaryDir stubDir;
    ASSERT_TRUE(stubDir.isValid());
    const QString record = stubDir.filePath("xdg-open.args");
    const QString page = stubDir.filePath("xdg-open.page");
    const QString stub = stubDir.filePath("xdg-open");
    {
      QFile f(stub);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("#!/bin/sh\n"
              "printf '%s\\n' \"$#\" \"$@\" > '" + record.toUtf8() + ".part'\n"
              "mv '" + record.toUtf8() + ".part' '" + record.toUtf8() + "'\n"
              "exec curl -sS -L --max-redirs 10 -o '" + page.toUtf8() + "' -- \"$1\"\n");
    }
    QFile::setPermissions(stub, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The client takes this process's PATH, the stand-in first.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", stubDir.path().toUtf8() + ":" + path);
    auto norvo = e2e.launch();
    qputenv("PATH", path);

    ASSERT_TRUE(NorvoEndToEnd::press(*norvo, provider.button, kPatienceMs)) << norvo->output().constData();
    ASSERT_TRUE(NorvoEndToEnd::press(*norvo, "I Agree", kPatienceMs)) << norvo->output().constData();

    // The browser was asked to open the provider's page, as one argument.
    ASSERT_TRUE(waitFor(*norvo, [&] { return QFile::exists(record); })) << norvo->output().constData();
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
    ASSERT_TRUE(waitFor(*norvo, [&] { return readFile(page).contains("You are signed in"); }))
        << norvo->output().constData();

    // Signed in: the method remembered, the user's details fetched with the
    // new token, the landing gone and the web shell shown in its place.
    EXPECT_TRUE(waitFor(*norvo, [&] {
      return homeHolds(e2e.home().path(), QByteArray("\"") + provider.method + "\"");
    })) << norvo->output().constData();
    EXPECT_TRUE(norvo->WaitFor("/authentication/me :: 200", kPatienceMs)) << norvo->output().constData();
    EXPECT_TRUE(waitFor(*norvo, [&] {
      return !shows(*norvo, provider.button) && !shows(*norvo, "Continue with Email") &&
             shows(*norvo, "Logging you in");
    })) << norvo->output().constData() << NorvoEndToEnd::describeControls(*norvo);
  }
}

// An opener that finds no browser (xdg-open without one prints "no method
// available" and exits non-zero) ends the wait at once: the dialog goes, the
// landing says why, and its buttons work again.
TEST(SocialSignInProcessTest, AnOpenerThatFailsEndsTheWaitWithTheLandingsError) {
  if (auto missing = NorvoEndToEnd::missingEnvironment(); !missing.empty()) GTEST_SKIP() << missing;
  NorvoEndToEnd e2e;
  const std::string failed = e2e.setUp();
  ASSERT_TRUE(failed.empty()) << failed;
  QTemporaryDir stubDir;
  ASSERT_TRUE(stubDir.isValid());
  const QString ran = stubDir.filePath("ran");
  auto norvo = launchWithOpener(e2e, stubDir,
                                "echo 'xdg-open: no method available for opening the page' >&2\n"
                                "touch '" + ran.toUtf8() + "'\nexit 3\n");
  ASSERT_TRUE(norvo);

  ASSERT_TRUE(NorvoEndToEnd::press(*norvo, "Continue with Google", kPatienceMs)) << norvo->output().constData();
  ASSERT_TRUE(NorvoEndToEnd::press(*norvo, "I Agree", kPatienceMs)) << norvo->output().constData();
  ASSERT_TRUE(waitFor(*norvo, [&] { return QFile::exists(ran); })) << norvo->output().constData();
  // Far inside the 300 s the wait would otherwise last.
  constexpr int kPromptlyMs = 2000;
  QElapsedTimer since;
  since.start();
  bool told = false;
  while (!told && since.elapsed() < kPromptlyMs) {
    told = shows(*norvo, "Could not open your web browser to sign in.");
    if (!told) norvo->WaitForExit(50);
  }
  EXPECT_TRUE(told) << norvo->output().constData() << NorvoEndToEnd::describeControls(*norvo);
  EXPECT_TRUE(norvo->WaitFor("Desktop OAuth: failed to launch browser: xdg-open exited with 3"))
      << norvo->output().constData();
  EXPECT_TRUE(waitFor(*norvo, [&] { return !shows(*norvo, "Logging you in"); }));
  // The landing takes the next sign-in: the notice opens again.
  ASSERT_TRUE(NorvoEndToEnd::press(*norvo, "Continue with Microsoft", kPatienceMs)) << norvo->output().constData();
  EXPECT_TRUE(NorvoEndToEnd::findControl(*norvo, "I Agree", kPatienceMs)) << NorvoEndToEnd::describeControls(*norvo);
}

// An opener that works but whose sign-in never comes back: the dialog waits
// without flooding the terminal (each frame painted once, by one painter),
// and its Cancel leads back to the landing, never to another notice.
TEST(SocialSignInProcessTest, TheWaitPaintsQuietlyAndCancelReturnsToTheLanding) {
  if (auto missing = NorvoEndToEnd::missingEnvironment(); !missing.empty()) GTEST_SKIP() << missing;
  NorvoEndToEnd e2e;
  const std::string failed = e2e.setUp();
  ASSERT_TRUE(failed.empty()) << failed;
  QTemporaryDir stubDir;
  ASSERT_TRUE(stubDir.isValid());
  const QString ran = stubDir.filePath("ran");
  auto norvo = launchWithOpener(e2e, stubDir, "touch '" + ran.toUtf8() + "'\nexit 0\n");
  ASSERT_TRUE(norvo);

  ASSERT_TRUE(NorvoEndToEnd::press(*norvo, "Continue with Google", kPatienceMs)) << norvo->output().constData();
  ASSERT_TRUE(NorvoEndToEnd::press(*norvo, "I Agree", kPatienceMs)) << norvo->output().constData();
  ASSERT_TRUE(waitFor(*norvo, [&] { return QFile::exists(ran) && shows(*norvo, "Logging you in"); }))
      << norvo->output().constData();

  // Ten seconds of the dots and the spinner.
  const qsizetype before = norvo->output().size();
  const double cpuBefore = cpuSeconds(norvo->Pid());
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < 10000) norvo->WaitForExit(200);
  const double cpu = cpuSeconds(norvo->Pid()) - cpuBefore;
  const QByteArray during = norvo->output().mid(before);
  // Reported, not judged here (bench/sign_in_wait_bench.cpp holds the goal).
  ::testing::Test::RecordProperty("cpu_seconds_in_10s_wait", std::to_string(cpu));
  EXPECT_EQ(norvo->output().count("QPainter::"), 0) << norvo->output().left(4000).constData();
  EXPECT_TRUE(shows(*norvo, "Logging you in"));
  EXPECT_LT(during.count('\n'), 5) << during.constData();

  ASSERT_TRUE(NorvoEndToEnd::press(*norvo, "Cancel", kPatienceMs)) << NorvoEndToEnd::describeControls(*norvo);
  EXPECT_TRUE(waitFor(*norvo, [&] { return !shows(*norvo, "Logging you in"); }));
  EXPECT_FALSE(NorvoEndToEnd::findControl(*norvo, "I Agree", 2000)) << NorvoEndToEnd::describeControls(*norvo);
  EXPECT_TRUE(NorvoEndToEnd::findControl(*norvo, "Continue with Google", kPatienceMs));
  EXPECT_EQ(norvo->output().count("QPainter::"), 0);
}

}  // namespace
}  // namespace norvo
