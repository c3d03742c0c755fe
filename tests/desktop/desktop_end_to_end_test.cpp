// The desktop around the real client, signed in against the dev service on
// the test display: a tray host (a StatusNotifierWatcher on the session bus)
// that starts after the client gets its icon, a click on that icon opens the
// popover next to it, and "norvo --quit" (the desktop entry's "Quit Norvo")
// ends the running client; with no client it does nothing.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "common/dev_service.h"
#include "common/event_loop.h"
#include "common/fake_tray_host.h"
#include "common/norvo_process.h"
#include "common/signed_in_home.h"

namespace norvo {
namespace {

using testing::FakeTrayHost;
using testing::NorvoProcess;
using testing::installNorvo;
using testing::throwAwayHomeEnvironment;
using testing::waitUntil;

// A window of the display by its name, as the X server sees it.
struct XWindow {
  bool viewable = false;
  QRect geometry;
};
XWindow FindWindow(const QString& name) {
  QProcess info;
  info.start("xwininfo", {"-name", name});
  info.waitForFinished(5000);
  const QString text = QString::fromUtf8(info.readAllStandardOutput());
  auto number = [&](const char* label) {
    const QRegularExpression re(QString::fromLatin1(label) + QStringLiteral(":\\s+(-?\\d+)"));
    return re.match(text).captured(1).toInt();
  };
  XWindow window;
  window.viewable = text.contains("IsViewable");
  window.geometry = QRect(number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"),
                          number("Height"));
  return window;
}

class DesktopEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "no X display";
    ASSERT_TRUE(dir_.isValid());
    program_ = installNorvo(QDir(dir_.path()), NORVO_BUILD_DIR "/norvo", REAL_APP_PATH);
    ASSERT_FALSE(program_.isEmpty());
    const QDir home(dir_.filePath("home"));
    QDir().mkpath(home.path());
    env_ = throwAwayHomeEnvironment(home);
    env_.insert("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    env_.remove("NORVO_ALLOW_MULTIPLE_INSTANCES");
    home_ = home.path();
  }

  // The dev account signed in before the client starts, as a previous run
  // leaves it, and the dev service on the port the client is built for.
  void SignIn() {
    ASSERT_TRUE(service_.startOn(NORVO_DEV_PORT, dir_.filePath("service")));
    ASSERT_TRUE(testing::seedSignedInUser(QDir(home_)));
  }

  // `norvo` with `args`, run to its end.
  int RunNorvo(const QStringList& args, QByteArray* output = nullptr) {
    QProcess process;
    process.setProcessEnvironment(env_);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program_, args);
    EXPECT_TRUE(process.waitForFinished(NorvoProcess::kTimeoutMs));
    if (output) *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  }

  QTemporaryDir dir_;
  QString program_;
  QString home_;
  QProcessEnvironment env_;
  testing::DevServiceProcess service_;
};

TEST_F(DesktopEndToEnd, ALateTrayHostGetsTheIconItsClickOpensThePopoverThereAndQuitEndsTheClient) {
  SignIn();
  NorvoProcess client(program_, env_);
  ASSERT_TRUE(client.WaitFor("[host] main window ready")) << client.output().constData();
  // Signed in: meeting detection runs only for a signed-in user.
  ASSERT_TRUE(client.WaitFor("MeetingDetectionService started")) << client.output().constData();

  // The window carries the product's icon.
  // (The main window: named "norvo" and of class "norvo"; Qt's own helper
  // windows share the name but not the class.)
  QProcess tree;
  tree.start("xwininfo", {"-root", "-tree"});
  ASSERT_TRUE(tree.waitForFinished(5000));
  const QRegularExpressionMatch main =
      QRegularExpression(R"((0x[0-9a-f]+) "norvo": \("norvo" "norvo"\))").match(QString::fromUtf8(tree.readAll()));
  ASSERT_TRUE(main.hasMatch());
  QProcess xprop;
  xprop.setProcessChannelMode(QProcess::MergedChannels);
  xprop.start("xprop", {"-id", main.captured(1), "_NET_WM_ICON"});
  ASSERT_TRUE(xprop.waitForFinished(5000));
  const QByteArray icon = xprop.readAll();
  EXPECT_TRUE(icon.startsWith("_NET_WM_ICON(CARDINAL)")) << icon.left(300).constData();

  // No tray host yet; then one starts, and the client's icon registers.
  FakeTrayHost tray;
  ASSERT_TRUE(tray.start());
  const QString itemName = tray.waitForItem(20000, 0, client.Pid());
  ASSERT_FALSE(itemName.isEmpty()) << client.output().constData();
  QDBusConnection bus = QDBusConnection::sessionBus();
  QDBusInterface item(itemName, "/StatusNotifierItem", "org.kde.StatusNotifierItem", bus);
  ASSERT_TRUE(item.isValid()) << item.lastError().message().toStdString();
  EXPECT_EQ(item.property("Id").toString(), "norvo");
  EXPECT_EQ(item.property("Status").toString(), "Active");
  QDBusMessage getPixmaps = QDBusMessage::createMethodCall(itemName, "/StatusNotifierItem",
                                                           "org.freedesktop.DBus.Properties", "Get");
  getPixmaps << "org.kde.StatusNotifierItem" << "IconPixmap";
  const QDBusMessage pixmaps = bus.call(getPixmaps, QDBus::Block, 5000);
  ASSERT_EQ(pixmaps.type(), QDBusMessage::ReplyMessage) << pixmaps.errorMessage().toStdString();

  // A click on the icon high on the right of the screen (a top panel): the
  // popover opens below the point, its right edge there, on the screen.
  EXPECT_FALSE(FindWindow("Norvo Tray").viewable);
  ASSERT_TRUE(FakeTrayHost::activate(itemName, QPoint(1850, 10)));
  XWindow popover;
  ASSERT_TRUE(waitUntil([&] { return (popover = FindWindow("Norvo Tray")).viewable; }, 10000))
      << client.output().constData();
  // Shown, the panel is made one pixel taller and back so its view lays out
  // anew: the X server may still hold the taller size for a moment.
  const QRect expected(1851 - 320, 11 + 8, 320, 480);
  waitUntil([&] { return (popover = FindWindow("Norvo Tray")).geometry == expected; }, 2000);
  EXPECT_EQ(popover.geometry, expected);

  // The desktop entry's "Quit Norvo": the running client ends, with 0.
  QByteArray quitOutput;
  EXPECT_EQ(RunNorvo({"--quit"}, &quitOutput), 0) << quitOutput.constData();
  ASSERT_TRUE(client.WaitForExit()) << client.output().constData();
  EXPECT_TRUE(client.ExitedWith(0)) << client.Ending().toStdString() << "\n" << client.output().constData();
  EXPECT_TRUE(NorvoProcess::AbortLine(client.output()).isEmpty()) << NorvoProcess::AbortLine(client.output()).constData();
  EXPECT_TRUE(client.output().contains("[host] desktop entry action: quit")) << client.output().constData();
  // Its icon left the tray with it.
  EXPECT_TRUE(waitUntil([&] { return !bus.interface()->isServiceRegistered(itemName).value(); }));
}

TEST_F(DesktopEndToEnd, QuitWithNoClientRunningDoesNothing) {
  QByteArray output;
  EXPECT_EQ(RunNorvo({"--quit"}, &output), 0) << output.constData();
  EXPECT_FALSE(output.contains("[host] main window ready")) << output.constData();
  // And started no client: nothing holds the hand-off socket.
  EXPECT_EQ(QDir(home_ + "/run").entryList(QDir::System | QDir::NoDotAndDotDot).size(), 0);
}

}  // namespace
}  // namespace norvo

