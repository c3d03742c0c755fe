// logind's sleep signal over a private bus daemon standing in for the system bus.

#include "power_events.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <poll.h>
#include <unistd.h>

namespace norvo {
namespace {

// Bounds the daemon's start and every awaited callback or bus reply.
constexpr int kTimeoutMs = 20000;

// Runs the event loop until `done` holds (bounded).
template <typename Pred>
bool waitUntil(Pred done) {
  // Runs the event loop in 5 ms slices so D-Bus replies and signals get handled; returns done's
  // final value, so a timeout yields false.
  QDeadlineTimer deadline(kTimeoutMs);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return done();
}

// A bus daemon of the test's own, standing in for the system bus.
class PrivateBus {
 public:
  // Starts dbus-daemon in the foreground with the session configuration and takes the first line
  // it prints as the bus address; on any failure the address stays empty, which the tests assert
  // against.
  PrivateBus() {
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    if (!daemon_.waitForStarted(kTimeoutMs)) return;
    while (!daemon_.canReadLine() && daemon_.waitForReadyRead(kTimeoutMs)) {
    }
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  }
  // Waiting after the kill keeps the daemon from outliving this object.
  ~PrivateBus() {
    daemon_.kill();
    daemon_.waitForFinished(kTimeoutMs);
  }
  const QString& address() const { return address_; }

 private:
  QProcess daemon_;
  QString address_;
};

TEST(LogindPowerEventsTest, PrepareForSleepBecomesSuspendAndResume) {
  if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) GTEST_SKIP() << "no dbus-daemon";
  PrivateBus bus;
  const QString address = bus.address();
  ASSERT_FALSE(address.isEmpty());

  {
    // Two named connections to one bus: one for the code under test, one that owns the login1 name
    // and sends its signals.
    QDBusConnection client = QDBusConnection::connectToBus(address, QStringLiteral("power-client"));
    QDBusConnection logind = QDBusConnection::connectToBus(address, QStringLiteral("power-logind"));
    ASSERT_TRUE(client.isConnected());
    ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));

    std::vector<std::string> seen;
    QEventLoop loop;
    LogindPowerEvents events(client);
    events.Start([&] { seen.push_back("suspend"); loop.quit(); }, [&] { seen.push_back("resume"); loop.quit(); });

    // PrepareForSleep(true) must reach the suspend callback and false the resume one; each round
    // waits until a callback quits the loop, or until the timer does.
    for (bool start : {true, false}) {
      auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                               QStringLiteral("org.freedesktop.login1.Manager"),
                                               QStringLiteral("PrepareForSleep"));
      signal << start;
      ASSERT_TRUE(logind.send(signal));
      QTimer::singleShot(kTimeoutMs, &loop, &QEventLoop::quit);
      loop.exec();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"suspend", "resume"}));
  }
  // Named connections stay registered with Qt until they are disconnected by name; this happens
  // after the handles in the block above are gone.
  QDBusConnection::disconnectFromBus(QStringLiteral("power-client"));
  QDBusConnection::disconnectFromBus(QStringLiteral("power-logind"));
}

// Plays logind's Inhibit: hands out the write end of a pipe and keeps the
// read end, so the test sees when every copy of the lock is closed.
class FakeLogind : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
 public:
  // One Inhibit call: its four arguments and the read end of the pipe whose write end was
  // returned.
  struct Lock {
    QStringList args;
    int readEnd;
  };
  std::vector<Lock> locks;
  ~FakeLogind() override {
    for (const auto& l : locks) ::close(l.readEnd);
  }
  // Polls without waiting; the read end reports POLLHUP once every write end, including the copies
  // sent over the bus, is closed.
  bool released(size_t i) const {
    pollfd p{locks.at(i).readEnd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
  }

 public Q_SLOTS:
  // A failed pipe yields an empty descriptor; closing the local write end after wrapping it leaves
  // the copies in the reply as the lock's only holders.
  QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    locks.push_back({{what, who, why, mode}, fds[0]});
    QDBusUnixFileDescriptor handed(fds[1]);  // a copy travels in the reply
    ::close(fds[1]);
    return handed;
  }
};

TEST(LogindPowerEventsTest, ARecordingHoldsOffSleepUntilItsPauseHasRun) {
  if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) GTEST_SKIP() << "no dbus-daemon";
  PrivateBus bus;
  const QString address = bus.address();
  ASSERT_FALSE(address.isEmpty());
  {
    QDBusConnection client = QDBusConnection::connectToBus(address, QStringLiteral("sleep-client"));
    QDBusConnection logind = QDBusConnection::connectToBus(address, QStringLiteral("sleep-logind"));
    ASSERT_TRUE(client.isConnected());
    FakeLogind fake;
    ASSERT_TRUE(logind.registerObject(QStringLiteral("/org/freedesktop/login1"), &fake, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));
    auto sleepSignal = [&](bool start) {
      auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                               QStringLiteral("org.freedesktop.login1.Manager"),
                                               QStringLiteral("PrepareForSleep"));
      signal << start;
      ASSERT_TRUE(logind.send(signal));
    };

    LogindPowerEvents events(client);
    std::vector<std::string> seen;
    events.Start(
        [&] {
          // The pause runs while sleep is still held off.
          seen.push_back(fake.released(0) ? "suspend after release" : "suspend");
        },
        [&] { seen.push_back("resume"); });
    // Asking for the delay before any sleep signal makes the events object take a delay-mode lock
    // with the arguments checked below.
    events.SetSleepDelay(true);
    ASSERT_TRUE(waitUntil([&] { return events.HoldsSleepDelay(); }));
    ASSERT_EQ(fake.locks.size(), 1u);
    EXPECT_EQ(fake.locks[0].args, (QStringList{"sleep", "Norvo", "Pausing the recording before sleep", "delay"}));
    EXPECT_FALSE(fake.released(0));

    // The lock must still be held while the suspend callback runs, and released after it.
    sleepSignal(true);
    ASSERT_TRUE(waitUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen, std::vector<std::string>{"suspend"});
    EXPECT_TRUE(waitUntil([&] { return fake.released(0); }));

    // After the wake-up a recording still running holds off the next sleep.
    sleepSignal(false);
    // On resume, with the delay still asked for, a second lock is taken; switching the delay off
    // releases it.
    ASSERT_TRUE(waitUntil([&] { return fake.locks.size() == 2 && events.HoldsSleepDelay(); }));
    EXPECT_EQ(seen, (std::vector<std::string>{"suspend", "resume"}));
    events.SetSleepDelay(false);
    EXPECT_TRUE(waitUntil([&] { return fake.released(1); }));

    // Not recording: sleep is never held off.
    sleepSignal(true);
    sleepSignal(false);
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 4; }));
    // Extra event-loop passes give a late Inhibit call time to arrive before checking that no
    // third lock was taken.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(fake.locks.size(), 2u);
    EXPECT_FALSE(events.HoldsSleepDelay());
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("sleep-client"));
  QDBusConnection::disconnectFromBus(QStringLiteral("sleep-logind"));
}

// The bus path does not exist, so the connection never comes up; Start and SetSleepDelay must then
// do nothing and call neither callback.
TEST(LogindPowerEventsTest, WithoutABusDeliversNothing) {
  LogindPowerEvents events(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                         QStringLiteral("power-none")));
  int calls = 0;
  events.Start([&] { ++calls; }, [&] { ++calls; });  // logs one line, nothing else
  events.SetSleepDelay(true);                          // no delay to take
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(events.HoldsSleepDelay());
  QDBusConnection::disconnectFromBus(QStringLiteral("power-none"));
}

}  // namespace
}  // namespace norvo

#include "power_events_test.moc"
