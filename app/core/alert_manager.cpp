#include "core/alert_manager.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/app_model.h"
#include "core/global_members.h"
#include "core/logout_gate.h"
#include "core/recording/recording_session_service.h"
#include "data/datasource/remote/api_handler.h"
#include "data/datasource/remote/desktop_oauth_service.h"
#include "data/services/local_data_cleaner.h"
#include "router/app_router.h"
#include "support/logging.h"
#include "support/tasks.h"

namespace norvo {

LogoutSteps LogoutSteps::defaults() {
  LogoutSteps s;
  s.navigateToAuthLanding = [] { navigateToAuthLandingScreen(appRouter()); };
  s.endRecording = [](bool keepRecorded) { return RecordingSessionService::instance().endForLogout(keepRecorded); };
  s.recordingAttached = [] {
    auto* service = RecordingSessionService::existing();
    return service && service->recorder() != nullptr;
  };
  s.pushDeviceToken = [] { return AppModel::getFCMToken(); };
  s.setNotificationStatus = [](bool on, std::string token) { return ::norvo::setNotificationStatus(on, std::move(token)); };
  s.googleSignOut = [] { return GoogleAuthService::signOut(); };
  s.clearAllLocalData = [] { return LocalDataCleaner::clearAllLocalData(); };
  s.currentUserId = []() -> std::optional<std::string> {
    try {
      if (auto user = AppModel::getUser(); user && user->uid && !user->uid->empty()) return *user->uid;
      if (auto token = AppModel::getAppToken(); token && token->userId && !token->userId->empty())
        return *token->userId;
    } catch (const std::exception& e) {
      logLine(std::string("Logout: the signed-in user could not be read: ") + e.what());
    }
    return std::nullopt;
  };
  s.clearAllLocalDataKeepingRecordings = [](std::string userId) {
    return LocalDataCleaner::clearAllLocalData(LocalDataCleaner::Keep{std::move(userId)});
  };
  return s;
}

SessionExpiredDialog::SessionExpiredDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName(QStringLiteral("sessionExpiredDialog"));
  setModal(true);
  setWindowTitle(QStringLiteral("Your session has expired"));
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(QStringLiteral("Your session has expired"), this);
  title->setObjectName(QStringLiteral("dialogTitle"));
  QFont font = title->font();
  font.setBold(true);
  title->setFont(font);
  layout->addWidget(title);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* body = new QLabel(QString::fromUtf8(AlertManager::kSessionExpiredText) + QStringLiteral("\n\n") +
                          QString::fromUtf8(AlertManager::kRecordingsKeptText));
  body->setObjectName(QStringLiteral("dialogBody"));
  body->setWordWrap(true);
  scroll->setWidget(body);
  layout->addWidget(scroll);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  auto* ok = new QPushButton(QStringLiteral("Ok"), this);
  ok->setObjectName(QStringLiteral("okButton"));
  ok->setDefault(true);
  buttons->addWidget(ok);
  layout->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &SessionExpiredDialog::okPressed);
}

void SessionExpiredDialog::closeEvent(QCloseEvent* event) {
  // Closing by any other way than "Ok" would leave the session half ended.
  if (!property("closingByOk").toBool()) event->ignore();
}

AlertManager::AlertManager() : steps_(LogoutSteps::defaults()) {}

AlertManager& AlertManager::instance() {
  static AlertManager manager;
  return manager;
}

void AlertManager::resetForTesting() {
  dialogUp_ = false;
  LogoutGate::resetForTesting();
  steps_ = LogoutSteps::defaults();
}

void AlertManager::showLogoutDialog() {
  if (dialogUp_) return;
  if (LogoutGate::isClosed()) {
    // A logout already runs (a refresh of its own steps, or one already on
    // its way, was refused): the session ends anyway, and the dialog would
    // promise to keep recordings that logout may discard, then run a
    // second one.
    logLine("🔒 Session expired while a logout runs - no dialog, the logout ends the session");
    return;
  }
  dialogUp_ = true;
  logLine("🔒 Session expired - asking the user to sign in again");
  QPointer<QWidget> context = GlobalMembers::navigatorKey().currentContext();
  // Without a root view yet the dialog stands alone; it is modal all the same.
  auto* dialog = new SessionExpiredDialog(context ? context->window() : nullptr);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &SessionExpiredDialog::okPressed, dialog, [this, dialog, context] {
    dialog->setProperty("closingByOk", true);
    dialog->close();
    // The keyboard goes back to the window the dialog stood over, where the
    // person signs in again (without a window manager nothing else gives it
    // back).
    if (context && context->window()->isVisible()) context->window()->activateWindow();
    startDetached(onOk(context), "Session-expired logout");
  });
  dialog->show();
}

QCoro::Task<> AlertManager::onOk(QPointer<QWidget> context) {
  try {
    auto run = runLogout(steps_, context, LogoutKind::sessionExpired);
    co_await std::move(run);
  } catch (...) {
    dialogUp_ = false;
    throw;
  }
  dialogUp_ = false;
}

QCoro::Task<> AlertManager::logout(QPointer<QWidget> context) {
  return runLogout(steps_, context, LogoutKind::chosen);
}

QCoro::Task<> AlertManager::logoutForExpiredSession(QPointer<QWidget> context) {
  return runLogout(steps_, context, LogoutKind::sessionExpired);
}

QCoro::Task<> AlertManager::endRecordingStep(const LogoutSteps& steps, bool keepRecorded) {
  if (keepRecorded) {
    // The session ran out, not the recording: a running one is ended as if
    // stopped, so it waits with its END for the same user's next sign-in.
    try {
      auto end = steps.endRecording(true);
      co_await std::move(end);
    } catch (const std::exception& e) {
      logLine(std::string("Logout: stopping the recording failed, it is kept as recorded: ") + e.what());
    }
  } else {
    auto end = steps.endRecording(false);
    co_await std::move(end);
  }
}

QCoro::Task<> AlertManager::runLogout(LogoutSteps steps, QPointer<QWidget> context, LogoutKind kind) {
  // Shut from the press to the end of the wipe, whichever way this ends: a
  // start pressed during any wait below would record on past the logout and
  // reconnect with the next account's token, and a sign-in stored before
  // the wipe would be wiped with it.
  const LogoutGate::Hold door = LogoutGate::close();
  if (context) steps.navigateToAuthLanding();
  // Read before anything is wiped: whose recordings a forced logout keeps.
  std::optional<std::string> keepFor;
  if (kind == LogoutKind::sessionExpired && steps.currentUserId) keepFor = steps.currentUserId();
  if (kind == LogoutKind::sessionExpired && !keepFor)
    logLine("Logout: no user id stored - recordings not yet uploaded cannot be kept");
  // What exists is ended, not what the published phase says: it still
  // reads idle while a start waits (for the host, a question), and such a
  // start would go on capturing and connect with the next account's token.
  {
    auto end = endRecordingStep(steps, keepFor.has_value());
    co_await std::move(end);
  }
  try {
    if (auto token = steps.pushDeviceToken()) {
      auto off = steps.setNotificationStatus(false, *token);
      co_await std::move(off);
    }
    auto signOut = steps.googleSignOut();
    co_await std::move(signOut);
  } catch (const std::exception& e) {
    logLine(std::string("Logout cleanup step failed: ") + e.what());
  }
  if (steps.recordingAttached && steps.recordingAttached()) {
    // Nothing gets in while the door is shut; should something have all the
    // same, it goes before the wipe, the same way as the first.
    logLine("🔒 Logout: a recording was attached while the logout waited - ending it before the wipe");
    auto end = endRecordingStep(steps, keepFor.has_value());
    co_await std::move(end);
  }
  if (keepFor && steps.clearAllLocalDataKeepingRecordings) {
    auto wipe = steps.clearAllLocalDataKeepingRecordings(*keepFor);
    co_await std::move(wipe);
  } else {
    auto wipe = steps.clearAllLocalData();
    co_await std::move(wipe);
  }
}

}  // namespace norvo
