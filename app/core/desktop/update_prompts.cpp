/*
 * Shows the updater's messages on the desktop: a system notification when a background check finds
 * a version, and small dialogs when the user asked. Every dialog is a parentless QMessageBox that
 * deletes itself when closed and is opened with open(), so no call blocks. Text from the feed is
 * set as plain text on both labels. askToInstall turns the dialog's signals into its awaited bool
 * through a Completer, and notifyUpdateAvailable starts notifications before showing one, in a
 * detached task.
 */
#include "core/desktop/update_prompts.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "core/notifications/local_notification_handler.h"
#include "support/completer.h"
#include "support/tasks.h"

namespace norvo {
namespace {

// Release notes and versions come from the feed: shown as plain text only.
QMessageBox* makeBox(QMessageBox::Icon icon, const char* objectName, const QString& title, const QString& text,
                     const QString& informative = {}) {
  // The main text is set later, once plain text is chosen; NoButton leaves the buttons to each
  // caller.
  auto* box = new QMessageBox(icon, title, QString(), QMessageBox::NoButton);
  box->setObjectName(QString::fromLatin1(objectName));
  // No caller keeps the box, so it must free itself when closed.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setTextFormat(Qt::PlainText);
  box->setText(text);
  if (!informative.isEmpty()) {
    box->setInformativeText(informative);
    // The notes sit in a separate label, reached by the object name Qt gives it; when no child has
    // that name, that label keeps its own format.
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
      label->setTextFormat(Qt::PlainText);
  }
  return box;
}

void showNotice(QMessageBox::Icon icon, const char* objectName, const QString& title, const QString& text) {
  QMessageBox* box = makeBox(icon, objectName, title, text);
  box->addButton(QMessageBox::Ok);
  // open() shows the box and returns at once; the notice is not waited for.
  box->open();
}

// The check may finish before anything else started the notifications;
// starting them twice does nothing.
QCoro::Task<> showNotification(LocalNotificationHandler& handler, std::string version) {
  // Awaited before the show, so the notification is never posted before notifications are set up.
  auto init = handler.initNotifications();
  co_await std::move(init);
  auto show = handler.showUpdateAvailableNotification(std::move(version));
  co_await std::move(show);
}

}  // namespace

DesktopUpdatePrompts::DesktopUpdatePrompts(LocalNotificationHandler* notifications) : notifications_(notifications) {}

void DesktopUpdatePrompts::notifyUpdateAvailable(const AppcastItem& item, std::function<void()> onOpen) {
  // A null handler, the default, means the app-wide one.
  LocalNotificationHandler& handler = notifications_ ? *notifications_ : LocalNotificationHandler::instance();
  // Each call replaces the tap callback, so a tap runs the callback of the latest check.
  handler.onUpdateNotificationTap = std::move(onOpen);
  // Not awaited: the check goes on while the notification is posted.
  startDetached(showNotification(handler, item.version), "update notification");
}

QCoro::Task<bool> DesktopUpdatePrompts::askToInstall(AppcastItem item, std::string currentVersion) {
  QMessageBox* box =
      makeBox(QMessageBox::Information, kAvailableDialog, QStringLiteral("Update available"),
              QStringLiteral("Norvo %1 is available. You have %2.")
                  .arg(QString::fromStdString(item.version), QString::fromStdString(currentVersion)),
              QString::fromStdString(item.notes));
  QPushButton* install = box->addButton(QStringLiteral("Install"), QMessageBox::AcceptRole);
  box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
  box->setDefaultButton(install);
  Completer<bool> answer;
  // With the box as context, these lambdas stop running once the box is gone; a click on "Install"
  // answers true, one on "Later" false.
  QObject::connect(box, &QMessageBox::buttonClicked, box,
                   [answer, install](QAbstractButton* b) mutable { answer.complete(b == install); });
  // Closed without a button, or gone with the app: "Later".
  QObject::connect(box, &QDialog::finished, box, [answer]() mutable { answer.complete(false); });
  // No context object here, so this still runs while the box is being destroyed and the await
  // cannot hang.
  QObject::connect(box, &QObject::destroyed, [answer]() mutable { answer.complete(false); });
  box->open();
  // Suspends until one of the three signals completes the answer.
  co_return co_await answer.future();
}

void DesktopUpdatePrompts::showUpToDate(const std::string& currentVersion) {
  showNotice(QMessageBox::Information, kUpToDateDialog, QStringLiteral("You're up to date"),
             QStringLiteral("Norvo %1 is the newest version.").arg(QString::fromStdString(currentVersion)));
}

void DesktopUpdatePrompts::showError(const std::string& message) {
  showNotice(QMessageBox::Warning, kErrorDialog, QStringLiteral("Update"), QString::fromStdString(message));
}

}  // namespace norvo
