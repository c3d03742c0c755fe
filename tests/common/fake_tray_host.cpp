/*
 * Runs a StatusNotifierWatcher on a thread of its own. That thread opens a private session-bus
 * connection, serves a virtual object at the watcher path, owns the watcher name, and runs its own
 * event loop until stop() is called. Item registrations are added to a mutex-guarded list, which
 * the test thread reads through items() and polls in waitForItem. start() blocks until the thread
 * reports whether that bus setup succeeded, while activate() does not use the worker at all.
 */
#include "common/fake_tray_host.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QVariantMap>
#include <semaphore>

namespace norvo::testing {

namespace {

constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// What the watcher says of itself; Qt reads its properties through an
// interface built from this description.
constexpr const char* kWatcherXml = R"(  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
)";

}  // namespace

class FakeTrayHost::Worker final : public QThread {
 public:
  // Blocks until run() has tried to register. ok_ is written before the release, so reading it
  // after acquire sees the result.
  bool startAndWait() {
    start();
    ready_.acquire();
    return ok_;
  }
  // quit() ends exec() in run(). When registration failed, run() never entered exec() and returns
  // by itself, so wait() still returns.
  void stop() {
    quit();
    wait();
  }
  QStringList items() const {
    QMutexLocker lock(&mutex_);
    return items_;
  }

 protected:
  void run() override {
    {
      // A connection of this thread's own, so the watcher's objects answer
      // from this thread's loop.
      QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName());
      // The watcher lives on run()'s stack, so it outlasts exec() and is unregistered before it
      // goes away.
      Watcher watcher(this);
      // Short-circuits: no object is registered on a dead connection, and the name is claimed only
      // after the object is in place. If another watcher owns the name, registerService fails and
      // the thread ends.
      ok_ = bus.isConnected() && bus.registerVirtualObject(kWatcherPath, &watcher) &&
            bus.registerService(kWatcherService);
      ready_.release();
      if (ok_) exec();
      // Done inside the block so the connection handle is released before disconnectFromBus drops
      // the named connection.
      bus.unregisterService(kWatcherService);
      bus.unregisterObject(kWatcherPath);
    }
    QDBusConnection::disconnectFromBus(connectionName());
  }

 private:
  class Watcher final : public QDBusVirtualObject {
   public:
    explicit Watcher(Worker* worker) : worker_(worker) {}
    QString introspect(const QString&) const override { return QString::fromLatin1(kWatcherXml); }
    // Returning false hands the message back to Qt's default handling. Each call accepted here is
    // answered with a reply or an error.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
      const QString member = message.member();
      if (message.interface() == QLatin1String(kPropertiesInterface)) {
        // Get carries (interface, property). Only the property name at index 1 is read, so any
        // interface argument is accepted.
        if (member == QLatin1String("Get") && message.arguments().size() == 2) {
          const QVariantMap all = properties();
          const QString name = message.arguments().at(1).toString();
          if (!all.contains(name))
            connection.send(message.createErrorReply(QDBusError::UnknownProperty, name));
          else
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(all.value(name)))));
          return true;
        }
        if (member == QLatin1String("GetAll")) {
          connection.send(message.createReply(properties()));
          return true;
        }
        return false;
      }
      // A call with no interface is treated as a watcher call.
      if (message.interface() != QLatin1String(kWatcherService) && !message.interface().isEmpty()) return false;
      if (member == QLatin1String("RegisterStatusNotifierItem") && message.arguments().size() == 1) {
        QString item = message.arguments().at(0).toString();
        // Some items give their object path and are reached at their sender.
        if (item.startsWith(QLatin1Char('/'))) item = message.service();
        {
          QMutexLocker lock(&worker_->mutex_);
          // A repeated registration keeps its first position, so the counts passed as `after` stay
          // valid.
          if (!worker_->items_.contains(item)) worker_->items_.push_back(item);
        }
        connection.send(message.createReply());
        QDBusMessage signal =
            QDBusMessage::createSignal(kWatcherPath, kWatcherService, QStringLiteral("StatusNotifierItemRegistered"));
        signal << item;
        connection.send(signal);
        return true;
      }
      if (member == QLatin1String("RegisterStatusNotifierHost")) {
        connection.send(message.createReply());
        return true;
      }
      return false;
    }

   private:
    QVariantMap properties() const {
      // Rebuilt on each request from a locked copy of the items, so Get and GetAll report the
      // current list.
      return {{QStringLiteral("RegisteredStatusNotifierItems"), worker_->items()},
              {QStringLiteral("IsStatusNotifierHostRegistered"), true},
              {QStringLiteral("ProtocolVersion"), 0}};
    }
    Worker* worker_;
  };

  QString connectionName() const {
    // The worker's address makes the connection name distinct for each host in one process.
    return QStringLiteral("norvo-fake-tray-host-%1").arg(reinterpret_cast<quintptr>(this));
  }

  // Starts at zero, so startAndWait waits for the single release in run().
  std::binary_semaphore ready_{0};
  bool ok_ = false;
  mutable QMutex mutex_;
  QStringList items_;
};

FakeTrayHost::FakeTrayHost() = default;

// Joins the thread before worker_ destroys the running QThread.
FakeTrayHost::~FakeTrayHost() {
  if (worker_) worker_->stop();
}

bool FakeTrayHost::start() {
  if (worker_) return true;
  // Checked first so that no thread is started without a session bus.
  if (!QDBusConnection::sessionBus().isConnected()) return false;
  auto worker = std::make_unique<Worker>();
  if (!worker->startAndWait()) {
    // Joins the thread, which has already left run(), so the unique_ptr can delete it.
    worker->stop();
    return false;
  }
  worker_ = std::move(worker);
  return true;
}

QStringList FakeTrayHost::items() const { return worker_ ? worker_->items() : QStringList(); }

QString FakeTrayHost::waitForItem(int timeoutMs, qsizetype after, uint32_t ownerPid) const {
  QDeadlineTimer deadline(timeoutMs);
  for (;;) {
    const QStringList all = items();
    // Items before index `after` are skipped. With ownerPid 0 the first later item wins; otherwise
    // the bus daemon is asked for each item's pid, and a name that has gone away gives an invalid
    // reply and is passed over.
    for (qsizetype i = after; i < all.size(); ++i) {
      if (ownerPid == 0) return all.at(i);
      const QDBusReply<uint> pid = QDBusConnection::sessionBus().interface()->servicePid(all.at(i));
      if (pid.isValid() && pid.value() == ownerPid) return all.at(i);
    }
    // Checked after a full scan, so a timeout of 0 still looks once.
    if (deadline.hasExpired()) return QString();
    // Keeps the caller's event loop served between scans, which run roughly every 20 ms.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(20);
  }
}

bool FakeTrayHost::activate(const QString& item, QPoint at) {
  // Activate takes the screen x and y as two ints.
  QDBusMessage call = QDBusMessage::createMethodCall(item, kItemPath, kItemInterface, QStringLiteral("Activate"));
  call << at.x() << at.y();
  // Not waited for, as a tray host does not: the item shows its popover
  // before it answers, which a busy program may take a while to do.
  return QDBusConnection::sessionBus().send(call);
}

}  // namespace norvo::testing
