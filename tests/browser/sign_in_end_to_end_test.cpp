// A new install meets the sign-in screens for real: from empty folders the
// app opens on the landing screen, and the dev service's seeded account
// signed in through the e-mail screen ends in the embedded web app showing
// that user.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWebEnginePage>

#include "browser_test_support.h"
#include "common/dev_service.h"
#include "core/my_app.h"
#include "core/web_shell/in_app_shell_web_controller.h"
#include "network_core/backend_dependencies.h"
#include "presentation/auth/auth_landing_screen.h"
#include "presentation/auth/login_screen.h"
#include "presentation/auth/sign_in_screens.h"
#include "presentation/web_shell/web_shell_screen.h"
#include "screens/screens_test_support.h"
#include "support/service_locator.h"
#include "ui_kit/mobile_theme.h"
#include "ui_kit/ui_kit_scope.h"

namespace norvo::screens_test {
namespace {

class SignInEndToEndTest : public BrowserScreensTest {
 protected:
  void SetUp() override {
    BrowserScreensTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(data_.isValid());
    qputenv("XDG_DATA_HOME", data_.filePath("xdg").toUtf8());
    ASSERT_TRUE(service_.start(data_.path()));
    const std::string host = QUrl(service_.address).authority().toStdString();
    WebAppEndpoint::setForTesting(QUrl(service_.address));
    RestCommon::setApiHost(host);
    // The locator is emptied before the backend dependencies are registered against the service,
    // so no service from an earlier test stays registered.
    serviceLocator().reset();
    registerBackendDependencies(serviceLocator(), "http://" + host + "/");
    InAppShellWebController::install();
    registerSignInScreens();
    registerWebShellScreens();
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // Events still queued are handled before the locator is emptied.
    drainEvents();
    serviceLocator().reset();
    BrowserScreensTest::TearDown();
  }

  // This folder holds the service's data and the "xdg" data folder, and it is removed together
  // with the fixture.
  QTemporaryDir data_;
  testing::DevServiceProcess service_;
};

TEST_F(SignInEndToEndTest, TheSeededAccountSignsInThroughTheEmailScreenAndTheWebAppShowsIt) {
  // With empty data folders, no user is signed in yet.
  ASSERT_FALSE(AppModel::getUser());
  AppRouter router;
  UIKitScope root(std::make_shared<MobileTheme>(), new MyApp(nullptr, &router));
  root.resize(1024, 760);
  root.show();
  auto* app = static_cast<MyApp*>(root.child());
  ASSERT_TRUE(waitUntil([&] { return qobject_cast<AuthLandingScreen*>(app->currentPage()) != nullptr; }));
  EXPECT_TRUE(app->currentPage()->findChild<QLabel*>("heading")->text() == "Welcome to Norvo");

  QTest::mouseClick(app->currentPage()->findChild<QPushButton*>("emailButton"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return qobject_cast<LoginScreen*>(app->currentPage()) != nullptr; }));
  QWidget* login = app->currentPage();
  QTest::keyClicks(login->findChild<QLineEdit*>("emailField"), "dev@norvo.local");
  QTest::keyClicks(login->findChild<QLineEdit*>("passwordField"), "password");
  QTest::mouseClick(login->findChild<QPushButton*>("signInButton"), Qt::LeftButton);

  // Signing in makes a real request to the dev service, so this wait allows 20 seconds.
  ASSERT_TRUE(waitUntil([&] { return qobject_cast<WebShellScreen*>(app->currentPage()) != nullptr; }, 20000));
  // Only the web shell is left on the router's stack, so signing in replaced the sign-in screens
  // instead of stacking on top of them.
  EXPECT_EQ(router.stack().size(), 1u);
  auto* shell = static_cast<WebShellScreen*>(app->currentPage());
  // The shell's web page may appear after the screen does, so the test waits for it before reading
  // it.
  ASSERT_TRUE(waitUntil([&] { return static_cast<InAppShellWebController&>(shell->controller()).page() != nullptr; }));
  QWebEnginePage* page = static_cast<InAppShellWebController&>(shell->controller()).page();
  EXPECT_TRUE(pageSays(page, "document.getElementById('user') && document.getElementById('user').textContent",
                       "Signed in as Dev User <dev@norvo.local>", 30000));
  // Signing in through the e-mail screen records "email" as the last login method.
  EXPECT_EQ(AppModel::getLastLoginMethod(), "email");
}

}  // namespace
}  // namespace norvo::screens_test
