#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "core/alert_manager.h"
#include "core/global_members.h"
#include "core/logout_gate.h"
#include "core/web_shell/web_shell_bridge.h"
#include "data/datasource/remote/api_handler.h"
#include "persistence/test_support.h"
#include "screens_test_support.h"
#include "support/logging.h"
#include "support/tasks.h"

namespace norvo::screens_test {
namespace {

// Logout steps that record their order; any one can be made to fail.
struct StepRecorder {
  std::vector<std::string> calls;
  // Steps that ran while the logout did not hold the door shut.
  std::vector<std::string> openDuring;
  std::optional<std::string> deviceToken;
  std::string failing;
  std::optional<std::string> userId = "user-1";

  QCoro::Task<> step(std::string name) {
    calls.push_back(name);
    if (!LogoutGate::isClosed()) openDuring.push_back(name);
    if (failing == name) throw std::runtime_error(name + " broke");
    co_return;
  }
  LogoutSteps steps() {
    LogoutSteps s;
    s.navigateToAuthLanding = [this] { calls.push_back("navigate"); };
    s.endRecording = [this](bool keepRecorded) { return step(keepRecorded ? "end recording, keeping" : "end recording"); };
    s.pushDeviceToken = [this] { return deviceToken; };
    s.setNotificationStatus = [this](bool on, std::string token) -> QCoro::Task<bool> {
      calls.push_back("push " + std::string(on ? "on " : "off ") + token);
      if (failing == "push") throw std::runtime_error("push broke");
      co_return true;
    };
    s.googleSignOut = [this] { return step("google"); };
    s.clearAllLocalData = [this] { return step("wipe"); };
    s.currentUserId = [this] { return userId; };
    s.clearAllLocalDataKeepingRecordings = [this](std::string id) { return step("wipe keeping for " + id); };
    return s;
  }
};

class LogoutTest : public ScreensTest {};

// The recording is ended first, whatever the published phase says (the
// service ends what exists); only that step's failure ends the logout.
TEST_F(LogoutTest, StepsRunInOrderAndOnlyTheRecordingsEndCanEndIt) {
  struct Case {
    std::optional<std::string> token;
    std::string failing;
    std::vector<std::string> calls;
    bool throws;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", {"navigate", "end recording", "google", "wipe"}, false},
      {"fcm1", "", {"navigate", "end recording", "push off fcm1", "google", "wipe"}, false},
      {std::nullopt, "end recording", {"navigate", "end recording"}, true},
      // A failed push switch skips the sign-out but not the wipe.
      {"fcm1", "push", {"navigate", "end recording", "push off fcm1", "wipe"}, false},
      {std::nullopt, "google", {"navigate", "end recording", "google", "wipe"}, false},
  };
  QWidget context;
  for (const auto& c : cases) {
    StepRecorder r;
    r.deviceToken = c.token;
    r.failing = c.failing;
    AlertManager::instance().setLogoutSteps(r.steps());
    LogCapture log;
    bool threw = false;
    try {
      testing::runTask(AlertManager::instance().logout(&context));
    } catch (const std::exception&) {
      threw = true;
    }
    EXPECT_EQ(r.calls, c.calls) << c.failing;
    EXPECT_EQ(threw, c.throws) << c.failing;
    // Shut for every step, and open again however the logout ended.
    EXPECT_TRUE(r.openDuring.empty()) << c.failing;
    EXPECT_FALSE(LogoutGate::isClosed()) << c.failing;
    if (c.failing == "push" || c.failing == "google") {
      EXPECT_TRUE(log.contains("Logout cleanup step failed: " + c.failing + " broke"));
    }
  }

  StepRecorder gone;  // the view that asked is no longer there: no navigation
  AlertManager::instance().setLogoutSteps(gone.steps());
  testing::runTask(AlertManager::instance().logout(nullptr));
  EXPECT_EQ(gone.calls, (std::vector<std::string>{"end recording", "google", "wipe"}));

  // A recording found attached after the later waits (nothing should get in
  // while the door is shut) is ended before the wipe, the same way.
  StepRecorder late;
  LogoutSteps steps = late.steps();
  int asked = 0;
  steps.recordingAttached = [&asked] { return ++asked == 1; };
  AlertManager::instance().setLogoutSteps(steps);
  testing::runTask(AlertManager::instance().logout(nullptr));
  EXPECT_EQ(late.calls, (std::vector<std::string>{"end recording", "google", "end recording", "wipe"}));
}

TEST_F(LogoutTest, AnExpiredSessionKeepsTheRecordingButAChosenLogoutDiscards) {
  struct Case {
    std::optional<std::string> userId;
    std::string failing;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"user-1", "", {"navigate", "end recording, keeping", "google", "wipe keeping for user-1"}},
      // A failed stop still keeps what was recorded (the wipe marks it ended).
      {"user-1", "end recording, keeping", {"navigate", "end recording, keeping", "google", "wipe keeping for user-1"}},
      // Nobody to keep them for: the full logout.
      {std::nullopt, "", {"navigate", "end recording", "google", "wipe"}},
  };
  QWidget context;
  for (const auto& c : cases) {
    StepRecorder r;
    r.userId = c.userId;
    r.failing = c.failing;
    AlertManager::instance().setLogoutSteps(r.steps());
    testing::runTask(AlertManager::instance().logoutForExpiredSession(&context));
    EXPECT_EQ(r.calls, c.calls) << c.userId.value_or("no user") << " " << c.failing;
  }
  StepRecorder chosen;
  AlertManager::instance().setLogoutSteps(chosen.steps());
  testing::runTask(AlertManager::instance().logout(&context));
  EXPECT_EQ(chosen.calls, (std::vector<std::string>{"navigate", "end recording", "google", "wipe"}));
}

SessionExpiredDialog* openDialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<SessionExpiredDialog*>(w); d && d->isVisible()) return d;
  return nullptr;
}

TEST_F(LogoutTest, TheSessionExpiredDialogShowsOnceAndClosesOnlyByOk) {
  StepRecorder r;
  AlertManager::instance().setLogoutSteps(r.steps());
  QWidget root;
  GlobalMembers::navigatorKey().attach(&root);

  // Two refusals in a row: one dialog.
  RestCommon::setSessionExpiredHandler([] { AlertManager::instance().showLogoutDialog(); });
  AlertManager::instance().showLogoutDialog();
  AlertManager::instance().showLogoutDialog();
  int shown = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<SessionExpiredDialog*>(w) && w->isVisible()) ++shown;
  EXPECT_EQ(shown, 1);
  SessionExpiredDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->findChild<QLabel*>("dialogBody")->text(),
            "You have been inactive for a while. Please login again.\n\nRecordings not yet uploaded stay on this "
            "computer and will be sent after you sign in again.");

  // Escape and the window's close do nothing.
  QTest::keyClick(dialog, Qt::Key_Escape);
  dialog->close();
  drainEvents();
  ASSERT_EQ(openDialog(), dialog);
  EXPECT_TRUE(AlertManager::instance().isDialogUp());
  EXPECT_TRUE(r.calls.empty());

  QTest::mouseClick(dialog->findChild<QPushButton*>("okButton"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !AlertManager::instance().isDialogUp(); }));
  EXPECT_EQ(openDialog(), nullptr);
  // An expired session keeps the user's recordings that are not yet delivered.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"navigate", "end recording, keeping", "google", "wipe keeping for user-1"}));

  // A later refusal shows a new dialog.
  AlertManager::instance().showLogoutDialog();
  EXPECT_NE(openDialog(), nullptr);
  QTest::mouseClick(openDialog()->findChild<QPushButton*>("okButton"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !AlertManager::instance().isDialogUp(); }));
  RestCommon::setSessionExpiredHandler(nullptr);
  GlobalMembers::navigatorKey().attach(nullptr);
}

QCoro::Task<> renewInto(std::optional<TokenRenewal>* outcome, std::string refused) {
  *outcome = co_await RestCommon::renewRefusedAccessToken(std::move(refused));
}

QCoro::Task<> logoutThenMark(QWidget* context, bool* done) {
  co_await AlertManager::instance().logout(context);
  *done = true;
}

// A chosen logout meets a refresh the service refuses: its device-token
// step refreshing an expired token, or the live socket's renewal already on
// its way, answered while the logout runs or after it. The person is on the
// landing page and everything is being wiped: no session-expired dialog
// (whose text promises to keep the recordings this logout discards, and
// whose "Ok" would run a second logout).
TEST_F(LogoutTest, ARefreshRefusedAroundAChosenLogoutShowsNoDialogAndRunsNoSecondLogout) {
  enum class Refresh { deviceStep, renewalDuring, renewalAfter };
  auto transport = std::make_shared<testing::ScriptedTransport>();
  transport->hold = true;
  RestCommon::setTransport(transport);
  RestCommon::setSessionExpiredHandler([] { AlertManager::instance().showLogoutDialog(); });
  QWidget root;
  GlobalMembers::navigatorKey().attach(&root);
  for (const Refresh refresh : {Refresh::deviceStep, Refresh::renewalDuring, Refresh::renewalAfter}) {
    SCOPED_TRACE(int(refresh));
    transport->requests.clear();
    transport->held.clear();
    storeUser("dev@norvo.local");
    // Expired, the device-token step refreshes before it calls.
    storeToken("access-1", "refresh-1",
               refresh == Refresh::deviceStep ? "2000-01-01T00:00:00" : "2999-01-01T00:00:00");
    StepRecorder r;
    r.deviceToken = "fcm1";
    LogoutSteps steps = r.steps();
    steps.setNotificationStatus = [](bool on, std::string token) { return setNotificationStatus(on, std::move(token)); };
    steps.clearAllLocalData = [&r]() -> QCoro::Task<> {
      r.calls.push_back("wipe");
      co_await AppModel::clearAllData();
    };
    AlertManager::instance().setLogoutSteps(steps);

    std::optional<TokenRenewal> renewal;
    if (refresh != Refresh::deviceStep) {
      startDetached(renewInto(&renewal, "access-1"));
      ASSERT_TRUE(waitUntil([&] { return transport->held.size() == 1; }));
    }
    bool done = false;
    startDetached(logoutThenMark(&root, &done));
    if (refresh == Refresh::renewalAfter) {
      // The device-token call goes out with the stored token and is
      // answered; the logout ends before the refresh is.
      ASSERT_TRUE(waitUntil([&] { return transport->held.size() == 2; }));
      transport->release(1, 200);
      ASSERT_TRUE(waitUntil([&] { return done; }));
      transport->release(0, 401);
    } else {
      ASSERT_TRUE(waitUntil([&] { return transport->held.size() >= 1; }));
      if (refresh == Refresh::renewalDuring) ASSERT_TRUE(waitUntil([&] { return transport->held.size() == 2; }));
      EXPECT_TRUE(LogoutGate::isClosed());
      transport->release(0, 401);  // the refresh, while the logout waits
      ASSERT_TRUE(waitUntil([&] { return transport->held.size() == 2; }));
      transport->release(1, 200);
      ASSERT_TRUE(waitUntil([&] { return done; }));
    }
    if (refresh != Refresh::deviceStep) ASSERT_TRUE(waitUntil([&] { return renewal.has_value(); }));
    drainEvents();
    EXPECT_EQ(transport->requests.front().url.path(), "/authentication/refresh");
    EXPECT_EQ(openDialog(), nullptr);
    EXPECT_FALSE(AlertManager::instance().isDialogUp());
    EXPECT_EQ(r.calls, (std::vector<std::string>{"navigate", "end recording", "google", "wipe"}))
        << "one logout, the chosen one";
    EXPECT_EQ(transport->requests.back().url.path(), "/notifications/deactivate");
    // Whatever a failure left up goes before the next case.
    if (SessionExpiredDialog* dialog = openDialog()) {
      dialog->setProperty("closingByOk", true);
      dialog->close();
    }
    AlertManager::instance().resetForTesting();
  }
  RestCommon::setTransport(nullptr);
  GlobalMembers::navigatorKey().attach(nullptr);
}

TEST_F(LogoutTest, TheBrowserWipeClearsCookiesAndTheWebAppsStorageWithOrWithoutAPage) {
  testing::runTask(WebShellBridge::clearWebStorage());
  EXPECT_EQ(browser->cookieClears, 1);
  EXPECT_EQ(browser->originClears, std::vector<QUrl>{WebAppEndpoint::uri()});
  EXPECT_TRUE(browser->scripts.empty());

  FakeWebController page(browser);
  WebShellBridge bridge(page);
  bridge.attach();
  EXPECT_EQ(WebShellBridge::activeBridge(), &bridge);
  testing::runTask(WebShellBridge::clearWebStorage());
  EXPECT_EQ(browser->cookieClears, 2);
  EXPECT_EQ(browser->scripts, std::vector<QString>{"localStorage.clear(); sessionStorage.clear();"});
  bridge.detach();
  EXPECT_EQ(WebShellBridge::activeBridge(), nullptr);
}

}  // namespace
}  // namespace norvo::screens_test
