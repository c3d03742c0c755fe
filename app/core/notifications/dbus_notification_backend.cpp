/*
 * Shows and closes desktop notifications through the freedesktop notification server over D-Bus.
 * initialize probes the server with GetServerInformation and only on a reply wires its
 * ActionInvoked and NotificationClosed signals to a sink. show sends Notify and records the
 * server's id under the app's id; that map lets a later show replace the shown notification, lets
 * cancel close it, and maps action signals back to app ids. A closed signal drops the entry.
 * Failed Notify or CloseNotification replies throw from the task.
 */
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QObject>
#include <QVariantMap>
#include <map>

#include "core/notifications/notification_backend.h"
#include "support/logging.h"
#include "toolkit/callback_awaitable.h"

namespace norvo {

namespace {

// The service, path and interface names defined by the freedesktop notification spec.
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Receives the server's signals; a QObject because Qt DBus connects to slots.
class SignalSink : public QObject {
  Q_OBJECT
 public:
  std::function<void(uint, QString)> onAction;
  std::function<void(uint)> onClosed;
 public slots:
  void actionInvoked(uint id, const QString& key) {
    if (onAction) onAction(id, key);
  }
  void notificationClosed(uint id, uint /*reason*/) {
    if (onClosed) onClosed(id);
  }
};

// Waits for a D-Bus reply without blocking the event loop (the server may
// live in this very process, as in tests).
QCoro::Task<QDBusMessage> callAsync(QDBusConnection bus, QDBusMessage message) {
  // After 5000 ms with no answer, the reply is an error message and not a hang.
  QDBusPendingCall call = bus.asyncCall(message, 5000);
  CallbackAwaitable<QDBusMessage>::Start start = [call](std::function<void(QDBusMessage)> done) {
    // The watcher frees itself once the call has finished and passed its reply on.
    auto* watcher = new QDBusPendingCallWatcher(call);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, done](QDBusPendingCallWatcher*) {
      watcher->deleteLater();
      done(watcher->reply());
    });
  };
  CallbackAwaitable<QDBusMessage> awaitable(std::move(start));
  co_return co_await awaitable;
}

class DBusNotificationBackend final : public NotificationBackend {
 public:
  // An empty address means the session bus; any other opens a named connection to that address.
  explicit DBusNotificationBackend(QString address)
      : bus_(address.isEmpty() ? QDBusConnection::sessionBus()
                               : QDBusConnection::connectToBus(address, QStringLiteral("norvo-notifications"))) {}

  QCoro::Task<bool> initialize(NotificationSettings settings) override {
    settings_ = std::move(settings);
    // With no connection, no probe is sent and the backend reports it cannot work.
    if (!bus_.isConnected()) co_return false;
    QDBusMessage probe = QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetServerInformation");
    auto task = callAsync(bus_, probe);
    QDBusMessage reply = co_await std::move(task);
    // An error or timeout leaves no sink, so no action would ever reach the listener.
    if (reply.type() != QDBusMessage::ReplyMessage) co_return false;
    sink_ = std::make_unique<SignalSink>();
    sink_->onAction = [this](uint serverId, QString key) {
      // Each app id mapped to this server id is reported, not just the first.
      for (const auto& [id, sid] : serverIds_)
        if (sid == serverId && listener_) listener_(id, key.toStdString());
    };
    sink_->onClosed = [this](uint serverId) {
      // Only the first entry with this server id is removed.
      for (auto it = serverIds_.begin(); it != serverIds_.end(); ++it)
        if (it->second == serverId) {
          serverIds_.erase(it);
          break;
        }
    };
    // Old-style connects: Qt DBus matches the slots by these signatures.
    bus_.connect(kService, kPath, kInterface, "ActionInvoked", sink_.get(), SLOT(actionInvoked(uint, QString)));
    bus_.connect(kService, kPath, kInterface, "NotificationClosed", sink_.get(),
                 SLOT(notificationClosed(uint, uint)));
    co_return true;
  }

  QCoro::Task<> show(int32_t id, std::string title, std::string body) override {
    QDBusMessage msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    const auto it = serverIds_.find(id);
    // A replaces id of 0 asks for a new notification. Example: show(7) first sends 0 and stores
    // the id the server returns, say 12; a second show(7) sends 12 and the server replaces that
    // one.
    const uint replaces = it == serverIds_.end() ? 0u : it->second;
    // Arguments in the spec's order: app name, replaces id, icon, summary, body, actions, hints,
    // and -1 for the server's default timeout.
    msg << QString::fromStdString(settings_.appName) << replaces << QString() << QString::fromStdString(title)
        << QString::fromStdString(body) << QStringList() << QVariantMap() << int32_t(-1);
    auto task = callAsync(bus_, msg);
    QDBusMessage reply = co_await std::move(task);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
      throw std::runtime_error("Notify failed: " + reply.errorMessage().toStdString());
    // The reply's first argument is the server's id for the notification.
    serverIds_[id] = reply.arguments().first().toUInt();
  }

  QCoro::Task<> cancel(int32_t id) override {
    const auto it = serverIds_.find(id);
    if (it == serverIds_.end()) co_return;  // never shown, or already gone
    const uint serverId = it->second;
    // Forgotten before the call, so a failed close still drops the id.
    serverIds_.erase(it);
    QDBusMessage msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification");
    msg << serverId;
    auto task = callAsync(bus_, msg);
    QDBusMessage reply = co_await std::move(task);
    if (reply.type() != QDBusMessage::ReplyMessage)
      throw std::runtime_error("CloseNotification failed: " + reply.errorMessage().toStdString());
  }

  void setActionListener(ActionListener listener) override { listener_ = std::move(listener); }

 private:
  QDBusConnection bus_;
  NotificationSettings settings_;
  std::map<int32_t, uint> serverIds_;  // the app's ids -> the server's
  std::unique_ptr<SignalSink> sink_;
  ActionListener listener_;
};

}  // namespace

// The address is only used to choose the bus; the backend connects when it is made.
std::shared_ptr<NotificationBackend> createDBusNotificationBackend(QString busAddress) {
  return std::make_shared<DBusNotificationBackend>(std::move(busAddress));
}

}  // namespace norvo

#include "dbus_notification_backend.moc"
