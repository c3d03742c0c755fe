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

}  // namespace
}  // namespace norvo
