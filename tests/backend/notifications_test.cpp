// Notifications with a notification server on a private session bus, and
// with none at all.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QProcess>

#include "backend_test_util.h"
#include "core/notifications/local_notification_handler.h"
#include "support/logging.h"

namespace norvo::test {
namespace {

// A minimal freedesktop notification server that records what it is asked.
class RecordingServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  // One notification as the server holds it, stored in `visible` under its id.
  struct Shown {
    uint id;
    QString summary;
    QString body;
  };
  // The notifications shown right now: Notify inserts or overwrites an entry and CloseNotification
  // erases one, so the size is the count of live notifications the tests check.
  std::map<uint, Shown> visible;
  // Starts at 1 because a replacesId of 0 is read as "no replacement" on the next line's test, so
  // 0 is never handed out.
  uint nextId = 1;
  // Counts every Notify, replacements included, so the test can show that a repeated init sends
  // nothing.
  int notifyCalls = 0;

 public slots:
  // The parameters follow the freedesktop Notify call in order; the unnamed ones (app name, icon,
  // actions, hints, timeout) are ignored.
  uint Notify(const QString&, uint replacesId, const QString&, const QString& summary, const QString& body,
              const QStringList&, const QVariantMap&, int) {
    ++notifyCalls;
    // The given id is kept only when it is non-zero and still visible; otherwise a fresh id is
    // used. For example, replacing id 1 after it was closed yields id 2 when nextId is 2.
    const uint id = replacesId && visible.count(replacesId) ? replacesId : nextId++;
    visible[id] = {id, summary, body};
    return id;
  }
  // Erasing an id that is not visible does nothing.
  void CloseNotification(uint id) { visible.erase(id); }
  // QtDBus sends the non-const reference parameters back as extra reply arguments after the
  // returned name.
  QString GetServerInformation(QString& vendor, QString& version, QString& spec) {
    vendor = "test";
    version = "1";
    spec = "1.2";
    return "recording-server";
  }
};

// Runs a dbus-daemon of its own so the tests never touch the user's session bus. `address` stays
// empty when the daemon cannot start or prints nothing, and each test then skips.
class PrivateBus {
 public:
  PrivateBus() {
    // --print-address writes the bus address as the first line on stdout; --nofork keeps the
    // daemon as this child process so kill ends it.
    daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
    if (!daemon_.waitForStarted(5000)) return;
    // The wait's result is not checked: if no line arrives, readLine gives an empty string and
    // `address` stays empty.
    waitUntil([&] { return daemon_.canReadLine(); }, 5000);
    address = QString::fromUtf8(daemon_.readLine()).trimmed();
  }
  ~PrivateBus() {
    // Kill, then wait, so the process has exited before its QProcess is destroyed.
    daemon_.kill();
    daemon_.waitForFinished(5000);
  }
  QString address;

 private:
  QProcess daemon_;
};

TEST(NotificationsTest, ShowsReplacesAndRemovesThroughTheServer) {
  PrivateBus bus;
  if (bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon unavailable";
  // The server side gets its own named connection so it can be closed by that name at the end.
  QDBusConnection serverBus = QDBusConnection::connectToBus(bus.address, "test-notification-server");
  RecordingServer server;
  // ExportAllSlots makes the public slots above callable over the bus.
  ASSERT_TRUE(serverBus.registerObject("/org/freedesktop/Notifications", &server, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(serverBus.registerService("org.freedesktop.Notifications"));

  // The backend connects to the same private bus, so it finds the server registered just above.
  LocalNotificationHandler handler(createDBusNotificationBackend(bus.address));
  ASSERT_TRUE(awaitVoid(handler.initNotifications()));
  ASSERT_TRUE(handler.enabled());

  // Two calls still leave one visible notification, so the second replaces the first; `true`
  // selects the paused text.
  ASSERT_TRUE(awaitVoid(handler.showRecordingNotification(false)));
  ASSERT_TRUE(awaitVoid(handler.showRecordingNotification(true)));
  ASSERT_EQ(server.visible.size(), 1u);
  EXPECT_EQ(server.visible.begin()->second.summary, "Recording paused");
  EXPECT_EQ(server.visible.begin()->second.body, "Tap here to check");

  // The second argument changes only the body; the same notification is replaced again.
  ASSERT_TRUE(awaitVoid(handler.showRecordingNotification(false, true)));
  EXPECT_EQ(server.visible.begin()->second.body, "Open app to resume recording");

  ASSERT_TRUE(awaitVoid(handler.showTimerWarningNotification("Live Recording will auto stop in 5 mins",
                                                             "Recording Warning")));
  // The timer warning is a notification of its own beside the recording one.
  EXPECT_EQ(server.visible.size(), 2u);
  ASSERT_TRUE(awaitVoid(handler.cancelRecordingNotification()));
  // Cancelling removes only the recording notification; the warning stays.
  ASSERT_EQ(server.visible.size(), 1u);
  EXPECT_EQ(server.visible.begin()->second.summary, "Recording Warning");

  // A second init does nothing.
  const int calls = server.notifyCalls;
  ASSERT_TRUE(awaitVoid(handler.initNotifications()));
  EXPECT_EQ(server.notifyCalls, calls);
  serverBus.unregisterService("org.freedesktop.Notifications");
  QDBusConnection::disconnectFromBus("test-notification-server");
}

TEST(NotificationsTest, WithoutAServerEverythingSucceedsAndLogs) {
  PrivateBus bus;  // a bus with nobody serving notifications
  if (bus.address.isEmpty()) GTEST_SKIP() << "dbus-daemon unavailable";
  LogCapture log;
  // Nobody owns the notification service on this bus, so init finds no server and the handler
  // turns itself off.
  LocalNotificationHandler handler(createDBusNotificationBackend(bus.address));
  ASSERT_TRUE(awaitVoid(handler.initNotifications()));
  EXPECT_FALSE(handler.enabled());
  EXPECT_TRUE(awaitVoid(handler.showRecordingNotification(false)));
  EXPECT_TRUE(awaitVoid(handler.cancelPreMeetingNotifications("m-1")));
  EXPECT_TRUE(log.contains("notifications are off"));
}

TEST(NotificationsTest, PreMeetingIdsAreStableAndDifferOnlyInBit24) {
  // Slot 0 must fit in 24 bits, and slot 1 must differ from it only in bit 24.
  const int32_t slot0 = LocalNotificationHandler::_notificationIdFor("meeting-42", 0);
  const int32_t slot1 = LocalNotificationHandler::_notificationIdFor("meeting-42", 1);
  EXPECT_LE(slot0, 0xFFFFFF);
  EXPECT_EQ(slot0 ^ slot1, 1 << 24);
  // FNV-1a of the text: the same in every run.
  EXPECT_EQ(LocalNotificationHandler::_notificationIdFor("a", 0), static_cast<int32_t>(0xe40c292cu & 0xFFFFFFu));

  // No backend is needed: responses are handed to _onNotificationResponse directly.
  LocalNotificationHandler handler(nullptr);
  std::string seenId;
  std::optional<std::string> seenLink;
  int taps = 0;
  handler.onJoinAndTakeNotes = [&](std::string id, std::optional<std::string> link) {
    seenId = id;
    seenLink = link;
  };
  handler.onRecordingNotificationTap = [&] { ++taps; };
  // The payload is split at '|': the meeting id first, then the link.
  handler._onNotificationResponse(slot0, "TAKE_NOTES", "m-1|https://zoom.us/j/1");
  EXPECT_EQ(seenId, "m-1");
  EXPECT_EQ(seenLink, "https://zoom.us/j/1");
  // Without a '|', the whole payload is the id and the link is absent.
  handler._onNotificationResponse(slot0, "TAKE_NOTES", "m-2");
  EXPECT_EQ(seenId, "m-2");
  EXPECT_FALSE(seenLink.has_value());
  // The test expects id 1001 with the "default" action to be treated as a tap on the recording
  // notification.
  handler._onNotificationResponse(1001, "default", "");
  EXPECT_EQ(taps, 1);
}

}  // namespace
}  // namespace norvo::test

#include "notifications_test.moc"
