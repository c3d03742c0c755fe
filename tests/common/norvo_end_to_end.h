#pragma once
// Everything a test needs to run the real client as a person does: the built
// `norvo` with the real app module installed in a throw-away folder, its own
// home, the dev service on the port the client is built for, a tray on the
// private session bus, and the controls of its windows over the
// accessibility bus.
//
// Tests using it run under scripts/test (Xvfb, a private session bus) and
// take the CTest locks "dev_service_port" and "x11_display".

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QDir>
#include <QMap>
#include <QTemporaryDir>
#include <QThread>
#include <memory>
#include <optional>
#include <string>

#include "common/dev_service.h"
#include "common/fake_tray_host.h"
#include "common/norvo_process.h"
#include "common/signed_in_home.h"
#include "platform/atspi_accessibility_tree.h"

namespace norvo::testing {

// Must hold before the test's QApplication exists: the test's event loop
// then leaves GLib's default main context alone.
inline const bool kNoGlibLoopForAtspi = qputenv("QT_NO_GLIB", "1");

class NorvoEndToEnd {
 public:
  // Why this machine cannot run the client end to end, or empty.
  static std::string missingEnvironment() {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return "no session bus";
    if (qEnvironmentVariableIsEmpty("DISPLAY")) return "no display";
    if (!platform::AtspiAccessibilityTree::Available()) return "no accessibility bus";
    return {};
  }

  // Installs the client, starts the tray and the dev service (with
  // `serviceArgs` besides its usual ones); the error when something did not
  // come up.
  std::string setUp(const QStringList& serviceArgs = {}) {
    if (!dir_.isValid()) return "no temporary folder";
    home_ = QDir(dir_.filePath("home"));
    if (!home_.mkpath(".")) return "no home folder";
    program_ = installNorvo(QDir(dir_.filePath("bin")), QStringLiteral(NORVO_BUILD_DIR "/norvo"),
                            QStringLiteral(NORVO_BUILD_DIR "/data/app.so"));
    if (program_.isEmpty()) return "cannot install norvo";
    if (!tray_.start()) return "cannot own the tray watcher on the session bus";
    service_.extraArgs = serviceArgs;
    if (!service_.startOn(NORVO_DEV_PORT, dir_.filePath("service")))
      return "the dev service did not start on port " + std::to_string(NORVO_DEV_PORT);
    return {};
  }

  // A signed-in user in the home (see signed_in_home.h).
  bool signIn() { return seedSignedInUser(home_); }

  // Starts the client on the home, its widgets published on the
  // accessibility bus.
  std::unique_ptr<NorvoProcess> launch(const QStringList& args = {}) {
    // Its tray icon is the next one the tray hears of.
    trayItemsBeforeLaunch_ = tray_.items().size();
    QProcessEnvironment env = throwAwayHomeEnvironment(home_);
    env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    for (auto it = extraEnv_.cbegin(); it != extraEnv_.cend(); ++it) env.insert(it.key(), it.value());
    auto process = std::make_unique<NorvoProcess>(program_, env, args);
    launchedPid_ = process->Pid();
    return process;
  }

  // An environment variable for the clients launched from now on.
  void setEnv(const QString& name, const QString& value) { extraEnv_.insert(name, value); }

  // Clicks the tray icon of the client launched last (registered with the
  // test's tray; clients of tests running beside this one register there
  // too) at `at`, as the desktop's tray does on a left click. False when no
  // icon showed.
  bool clickTrayIcon(QPoint at = QPoint(1900, 10), int timeoutMs = 30000) {
    const QString item = tray_.waitForItem(timeoutMs, trayItemsBeforeLaunch_, launchedPid_);
    return !item.isEmpty() && FakeTrayHost::activate(item, at);
  }

  // GET `path` from the dev service (bounded); the body, or nothing when it
  // did not answer 200.
  std::optional<QByteArray> get(const QString& path, int timeoutMs = 10000) {
    QNetworkAccessManager network;
    std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(QUrl(service_.address + path))));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) loop.exec();
    if (!reply->isFinished() || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
      return std::nullopt;
    return reply->readAll();
  }

  // The first control of `process`'s windows named `name` (a button, or
  // anything pressable), waiting for it (bounded).
  static platform::ElementPtr findControl(NorvoProcess& process, const std::string& name, int timeoutMs = 30000) {
    QDeadlineTimer deadline(timeoutMs);
    do {
      platform::ElementPtr found;
      for (const auto& window : platform::AtspiAccessibilityTree().WindowsOf(process.Pid())) {
        platform::ForEachDescendant(window.element, 5000, [&](const platform::ElementPtr& e) {
          if (e->Type() == platform::ControlType::Button && e->Name() == name) found = e;
          return !found;
        });
        if (found) return found;
      }
      process.WaitForExit(200);
    } while (!deadline.hasExpired() && process.process().state() != QProcess::NotRunning);
    return nullptr;
  }

  // Every named element of `process`'s windows, one "window: type name" a
  // line, for failure messages.
  static std::string describeControls(NorvoProcess& process) {
    std::string text;
    for (const auto& window : platform::AtspiAccessibilityTree().WindowsOf(process.Pid())) {
      platform::ForEachDescendant(window.element, 5000, [&](const platform::ElementPtr& e) {
        if (auto name = e->Name(); name && !name->empty())
          text += window.title + ": " + std::to_string(static_cast<int>(e->Type())) + " " + *name + "\n";
        return true;
      });
    }
    return text;
  }

  // Presses the control named `name` over the accessibility bus.
  static bool press(NorvoProcess& process, const std::string& name, int timeoutMs = 30000) {
    platform::ElementPtr control = findControl(process, name, timeoutMs);
    return control && control->Press();
  }

  const QDir& home() const { return home_; }
  QString dataDir() const { return dir_.filePath("service"); }
  DevServiceProcess& service() { return service_; }
  FakeTrayHost& tray() { return tray_; }

 private:
  QTemporaryDir dir_;
  QDir home_;
  QString program_;
  qsizetype trayItemsBeforeLaunch_ = 0;
  uint32_t launchedPid_ = 0;
  QMap<QString, QString> extraEnv_;
  FakeTrayHost tray_;
  DevServiceProcess service_;
};

}  // namespace norvo::testing
