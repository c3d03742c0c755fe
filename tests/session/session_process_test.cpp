// The real norvo program with its real module against the dev service on the
// port the build points at, in a throw-away home: a dev service started again
// on the same data folder keeps the client signed in; one started forgetful
// refuses the stored token, the client shows the session-expired dialog, and
// its "Ok" logs out, leaving neither the tokens nor the e-mail in any file of
// the home. A logout chosen in the web app (its "Log out" button, clicked with
// the pointer) leaves none of them either.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <iostream>
#include <sys/prctl.h>

#include "common/norvo_process.h"
#include "session_process_support.h"
#include "core/app_model.h"
#include "data/datasource/local/data_protector.h"
#include "data/datasource/local/preference_store.h"
#include "platform/atspi_accessibility_tree.h"
#include "common/test_support.h"

namespace norvo {
namespace {

using testing::NorvoProcess;
using testing::realClientEnvironment;
using testing::clickButton;
using testing::DevServiceRun;
using testing::storeSignedInSession;
using testing::expectNoSecretIn;
using testing::pressButton;
using testing::kTimeoutMs;
using testing::installNorvo;
using testing::throwAwayHomeEnvironment;

// As in the host: GLib's default main context is left to the bus library.
const bool kNoGlibLoop = qputenv("QT_NO_GLIB", "1");

class SessionProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || qEnvironmentVariableIsEmpty("DISPLAY"))
      GTEST_SKIP() << "needs a session bus and a display (scripts/test gives both)";
    ASSERT_TRUE(home_.isValid() && service_.isValid());
    program_ = installNorvo(QDir(home_.filePath("bin")), NORVO_BUILD_DIR "/norvo", REAL_APP_PATH);
    ASSERT_FALSE(program_.isEmpty());
    env_ = realClientEnvironment(home_.path());
  }

  // Ends the client the way a desktop session does; killed if it hangs.
  static void quit(NorvoProcess& norvo) {
    norvo.process().terminate();
    if (!norvo.Finish()) norvo.process().kill();
  }

  QTemporaryDir home_;
  QTemporaryDir service_;  // the dev service's data folder, outside the home
  QString program_;
  QProcessEnvironment env_;
};

TEST_F(SessionProcessTest, ARestartedServiceKeepsTheClientSignedInAndTheExpiredSessionsLogoutLeavesNoSecret) {
  const QString email =
      QStringLiteral("kept-%1@example.org").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
  QJsonObject login;
  {
    DevServiceRun first(service_.path(), false);
    ASSERT_TRUE(first.started());
    const QByteArray account = QJsonDocument(QJsonObject{{"email", email}, {"password", "secret-1"}, {"name", "Kept"}})
                                   .toJson(QJsonDocument::Compact);
    ASSERT_EQ(DevServiceRun::post("authentication/register", account).first, 200);
    auto verified = DevServiceRun::post(
        "authentication/verify-otp", QJsonDocument(QJsonObject{{"email", email}, {"otp", "123456"}}).toJson());
    ASSERT_EQ(verified.first, 200);
    login = verified.second;
    ASSERT_FALSE(login["access_token"].toString().isEmpty());
  }
  storeSignedInSession(home_.path(), login);

  {
    // The service was stopped and is started again on its data folder: the
    // client's stored token still works and no dialog comes.
    DevServiceRun again(service_.path(), false);
    ASSERT_TRUE(again.started());
    NorvoProcess norvo(program_, env_);
    ASSERT_TRUE(norvo.WaitFor(":: 200")) << norvo.output().toStdString();
    quit(norvo);
    EXPECT_FALSE(norvo.output().contains("Session expired")) << norvo.output().toStdString();
    EXPECT_FALSE(norvo.output().contains(":: 401")) << norvo.output().toStdString();
  }

  {
    // A forgetful service refuses the stored token: the dialog, then "Ok".
    DevServiceRun forgetful(service_.path(), true);
    ASSERT_TRUE(forgetful.started());
    NorvoProcess norvo(program_, env_);
    ASSERT_TRUE(norvo.WaitFor("Session expired - asking the user to sign in again")) << norvo.output().toStdString();
    ASSERT_TRUE(pressButton(norvo.process().processId(), "Ok")) << norvo.output().toStdString();
    ASSERT_TRUE(norvo.WaitFor("Local user data cleared")) << norvo.output().toStdString();
    quit(norvo);
    EXPECT_FALSE(norvo.output().contains("Failed to clear")) << norvo.output().toStdString();
  }

  expectNoSecretIn(home_.path(), login, email);

  // What is left, for the record.
  QDirIterator it(home_.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  std::cout << "Files left in the home after the logout:\n";
  while (it.hasNext()) {
    const QString path = it.next();
    if (path.startsWith(home_.filePath("bin"))) continue;
    std::cout << "  " << QFileInfo(path).size() << "  " << QDir(home_.path()).relativeFilePath(path).toStdString()
              << "\n";
  }
}

TEST_F(SessionProcessTest, ALogoutChosenInTheWebAppLeavesNoSecret) {
  const QString email =
      QStringLiteral("leaving-%1@example.org").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
  DevServiceRun service(service_.path(), false);
  ASSERT_TRUE(service.started());
  const QByteArray account = QJsonDocument(QJsonObject{{"email", email}, {"password", "secret-2"}, {"name", "Leaving"}})
                                 .toJson(QJsonDocument::Compact);
  ASSERT_EQ(DevServiceRun::post("authentication/register", account).first, 200);
  auto verified = DevServiceRun::post(
      "authentication/verify-otp", QJsonDocument(QJsonObject{{"email", email}, {"otp", "123456"}}).toJson());
  ASSERT_EQ(verified.first, 200);
  const QJsonObject login = verified.second;
  storeSignedInSession(home_.path(), login);

  // The page's controls reach the accessibility bus only with the engine's
  // accessibility on; the button is clicked with the pointer.
  env_.insert("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --force-renderer-accessibility");
  NorvoProcess norvo(program_, env_);
  ASSERT_TRUE(norvo.WaitFor("/authentication/update :: 200")) << norvo.output().toStdString();
  ASSERT_TRUE(clickButton(norvo.process().processId(), "Log out")) << norvo.output().toStdString();
  ASSERT_TRUE(norvo.WaitFor("Local user data cleared")) << norvo.output().toStdString();
  EXPECT_FALSE(norvo.output().contains("Failed to clear")) << norvo.output().toStdString();
  // The landing page is back: the session is gone from the client too.
  std::string seen;
  EXPECT_TRUE(pressButton(norvo.process().processId(), "Continue with Email", &seen)) << seen;
  quit(norvo);

  expectNoSecretIn(home_.path(), login, email);
  EXPECT_FALSE(QFileInfo::exists(home_.filePath(".local/share/norvo/norvo/webview")));
}

}  // namespace
}  // namespace norvo
