// logind's sleep signal over a private bus daemon standing in for the system bus.

#include "power_events.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

namespace norvo {
namespace {

constexpr int kTimeoutMs = 20000;

TEST(LogindPowerEventsTest, PrepareForSleepBecomesSuspendAndResume) {
  if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) GTEST_SKIP() << "no dbus-daemon";
  QProcess daemon;
  daemon.start(QStringLiteral("dbus-daemon"),
               {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
  ASSERT_TRUE(daemon.waitForStarted(kTimeoutMs));
  while (!daemon.canReadLine() && daemon.waitForReadyRead(kTimeoutMs)) {
  }
  const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
  ASSERT_FALSE(address.isEmpty());

  {
    QDBusConnection client = QDBusConnection::connectToBus(address, QStringLiteral("power-client"));
    QDBusConnection logind = QDBusConnection::connectToBus(address, QStringLiteral("power-logind"));
    ASSERT_TRUE(client.isConnected());
    ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));

    std::vector<std::string> seen;
    QEventLoop loop;
    LogindPowerEvents events(client);
    events.Start([&] { seen.push_back("suspend"); loop.quit(); }, [&] { seen.push_back("resume"); loop.quit(); });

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
  QDBusConnection::disconnectFromBus(QStringLiteral("power-client"));
  QDBusConnection::disconnectFromBus(QStringLiteral("power-logind"));
  daemon.kill();
  daemon.waitForFinished(kTimeoutMs);
}

TEST(LogindPowerEventsTest, WithoutABusDeliversNothing) {
  LogindPowerEvents events(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                         QStringLiteral("power-none")));
  int calls = 0;
  events.Start([&] { ++calls; }, [&] { ++calls; });  // logs one line, nothing else
  EXPECT_EQ(calls, 0);
  QDBusConnection::disconnectFromBus(QStringLiteral("power-none"));
}

}  // namespace
}  // namespace norvo
