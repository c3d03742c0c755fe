#pragma once
// What the tests of the real client's sessions share: the dev service on the
// port the built client talks to (stopped, killed and started again on one
// data folder), a signed-in session written into a home as the client writes
// it, a byte search of the home, its controls over the accessibility bus, and
// its web app's page read through the browser engine's debugging port.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QTcpServer>
#include <QWebSocket>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <QtEndian>
#include <cmath>
#include <csignal>
#include <string>
#include <sys/prctl.h>

#include <nlohmann/json.hpp>

#include "common/fake_tray_host.h"
#include "common/test_support.h"
#include "core/app_model.h"
#include "data/datasource/local/data_protector.h"
#include "data/datasource/local/preference_store.h"
#include "platform/atspi_accessibility_tree.h"

namespace norvo::testing {

inline constexpr int kTimeoutMs = 30000;

// The dev service on the port the built client talks to.
class DevServiceRun {
 public:
  DevServiceRun(const QString& dataDir, bool forgetful) {
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    QStringList args{"--port", QString::number(NORVO_DEV_PORT), "--data-dir", dataDir};
    if (forgetful) args << "--forgetful";
    // Its log joins the test's own output: a pipe that nobody reads fills up
    // and stops the service mid-write.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral(NORVO_BUILD_DIR "/norvo-dev-service"), args);
    started_ = process_.waitForStarted(kTimeoutMs);
    while (started_ && !process_.canReadLine() && process_.waitForReadyRead(kTimeoutMs)) {
    }
    started_ = started_ && process_.canReadLine();
  }
  ~DevServiceRun() { stop(); }
  bool started() const { return started_; }
  // Ends it as a person does (SIGTERM), or SIGKILL when it hangs.
  void stop() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
  static QUrl url(const QString& path) { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(NORVO_DEV_PORT) + path); }

  // GET `path` (with a bearer token when given); the status and the body.
  static std::pair<int, QByteArray> get(const QString& path, const QString& token = {}) {
    QNetworkAccessManager nam;
    QNetworkRequest req(url(path));
    if (!token.isEmpty()) req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    std::unique_ptr<QNetworkReply> reply(nam.get(req));
    waitUntil([&] { return reply->isFinished(); }, kTimeoutMs);
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
  }

  // POSTs `body` to `path`; the JSON answer and its status.
  static std::pair<int, QJsonObject> post(const QString& path, const QByteArray& body) {
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(NORVO_DEV_PORT) + path));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    std::unique_ptr<QNetworkReply> reply(nam.post(req, body));
    waitUntil([&] { return reply->isFinished(); }, kTimeoutMs);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return {status, QJsonDocument::fromJson(reply->readAll()).object()};
  }

 private:
  QProcess process_;
  bool started_ = false;
};

// Why this machine cannot run the real client with sound (a session bus, a
// display, the accessibility bus and the private PulseAudio of scripts/test),
// or empty when it can.
inline std::string whyNoRealClientWithSound() {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || qEnvironmentVariableIsEmpty("DISPLAY") ||
      !platform::AtspiAccessibilityTree::Available())
    return "needs a session bus, a display and the accessibility bus (scripts/test gives them)";
  if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) return "needs the private PulseAudio of scripts/test";
  return {};
}

// Seconds of the 24 kHz mono WAV at `path` that carry sound (10 ms windows
// louder than near silence); -1 when it cannot be read.
inline double soundingSeconds(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly) || f.size() < 44) return -1;
  const QByteArray pcm = f.readAll().mid(44);
  constexpr int kWindow = 240;
  int sounding = 0;
  for (qsizetype at = 0; at + 2 * kWindow <= pcm.size(); at += 2 * kWindow) {
    double energy = 0;
    for (int i = 0; i < kWindow; ++i) {
      const double v = qFromLittleEndian<qint16>(pcm.constData() + at + 2 * i);
      energy += v * v;
    }
    if (std::sqrt(energy / kWindow) > 500) ++sounding;
  }
  return sounding * kWindow / 24000.0;
}

// Starts `player` playing a steady 440 Hz tone of `seconds` into the private
// microphone (written to `file` first); false when it did not start.
inline bool playToneIntoMicrophone(QProcess& player, const QString& file, int seconds) {
  const int rate = 48000;
  QByteArray pcm(rate * seconds * 2, Qt::Uninitialized);
  for (int i = 0; i < rate * seconds; ++i)
    qToLittleEndian<qint16>(static_cast<qint16>(6000 * std::sin(2 * M_PI * 440.0 * i / rate)), pcm.data() + 2 * i);
  QFile f(file);
  if (!f.open(QIODevice::WriteOnly) || f.write(pcm) != pcm.size()) return false;
  f.close();
  player.start("pacat", {"--playback", "--device=norvo_mic", "--raw", "--format=s16le", "--rate=48000",
                         "--channels=1", file});
  return player.waitForStarted(kTimeoutMs);
}

// The dev service's account of a live session, or an empty object.
inline nlohmann::json liveSession(const QString& id) {
  const auto [status, body] = DevServiceRun::get("/dev/audio-stream/sessions/" + id);
  if (status != 200) return nlohmann::json::object();
  return nlohmann::json::parse(body.toStdString(), nullptr, false);
}

// Writes the client's stored session into `home` as the client itself does
// (same preference file, same protection key), as after a sign-in.
inline void storeSignedInSession(const QString& home, const QJsonObject& login) {
  const QByteArray configBefore = qgetenv("XDG_CONFIG_HOME");
  const QString org = QCoreApplication::organizationName(), app = QCoreApplication::applicationName();
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + "/.config"));
  QCoreApplication::setOrganizationName("norvo");
  QCoreApplication::setApplicationName("norvo");
  const QString prefs = PreferenceStore::defaultFilePath(), key = DataProtector::defaultKeyFilePath();
  QCoreApplication::setOrganizationName(org);
  QCoreApplication::setApplicationName(app);
  qputenv("XDG_CONFIG_HOME", configBefore);

  QDir().mkpath(QFileInfo(prefs).path());
  runTask(AppModel::init(std::make_shared<PreferenceStore>(prefs), std::make_shared<DataProtector>(key)));
  AppToken token;
  token.accessToken = login["access_token"].toString().toStdString();
  token.refreshToken = login["refresh_token"].toString().toStdString();
  token.tokenType = "bearer";
  token.accessTokenExpiresAt = login["access_token_expires_at"].toString().toStdString();
  token.refreshTokenExpiresAt = login["refresh_token_expires_at"].toString().toStdString();
  token.userId = login["uid"].toString().toStdString();
  runTask(AppModel::saveAppToken(token));
  UserDo user;
  user.name = login["name"].toString().toStdString();
  user.email = login["email"].toString().toStdString();
  user.uid = login["uid"].toString().toStdString();
  user.onboardingCompleted = true;
  runTask(AppModel::saveUser(user));
  runTask(AppModel::saveLastLoginMethod("email"));
}

// Registers a fresh account ("<prefix>-<random>@example.org") at the dev
// service, confirms it with the dev code and stores it as `home`'s signed-in
// session: its e-mail.
inline QString registerSignedIn(const QString& home, const QString& prefix, const QString& password,
                                const QString& name) {
  const QString email = QStringLiteral("%1-%2@example.org")
                            .arg(prefix)
                            .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
  const QByteArray account =
      QJsonDocument(QJsonObject{{"email", email}, {"password", password}, {"name", name}}).toJson();
  EXPECT_EQ(DevServiceRun::post("authentication/register", account).first, 200);
  auto verified = DevServiceRun::post(
      "authentication/verify-otp", QJsonDocument(QJsonObject{{"email", email}, {"otp", "123456"}}).toJson());
  EXPECT_EQ(verified.first, 200);
  storeSignedInSession(home, verified.second);
  return email;
}

// Nothing of the session in any file under `home`: the tokens and the e-mail.
inline void expectNoSecretIn(const QString& home, const QJsonObject& login, const QString& email) {
  for (const QString& secret : {login["access_token"].toString(), login["refresh_token"].toString(), email})
    EXPECT_TRUE(filesHolding(home, secret.toUtf8()).isEmpty())
        << secret.toStdString() << " in " << filesHolding(home, secret.toUtf8()).join(", ").toStdString();
}

// One look through the windows of `pid`: presses the button named `name`
// (web content too) when one is there. `seen` gets the buttons that were,
// `trayShown` whether the tray popover is showing.
inline bool pressButtonOnce(qint64 pid, const std::string& name, std::string* seen, bool* trayShown = nullptr) {
  if (seen) seen->clear();
  if (trayShown) *trayShown = false;
  for (const auto& window : platform::AtspiAccessibilityTree().WindowsOf(static_cast<uint32_t>(pid))) {
    if (trayShown && window.title == "Norvo Tray" && window.visible) *trayShown = true;
    platform::ElementPtr button;
    platform::ForEachDescendant(window.element, 20000, [&](const platform::ElementPtr& e) {
      if (e->Type() != platform::ControlType::Button) return true;
      if (seen) *seen += "[" + e->Name().value_or("") + "] ";
      if (e->Name() == name) button = e;
      return !button;
    });
    if (button && button->Press()) return true;
  }
  return false;
}

// Presses the button named `name` in a window of `pid` (web content too);
// false, with the buttons that were there, when none showed up in time.
inline bool pressButton(qint64 pid, const std::string& name, std::string* seen = nullptr) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < kTimeoutMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (pressButtonOnce(pid, name, seen)) return true;
    QThread::msleep(100);
  }
  return false;
}

// Opens the tray popover of `pid` from its icon `item` (registered with the
// test's tray) and presses the button named `name` in it. A popover that is
// not showing three seconds after a click is clicked open again, as a person
// would: one opened while the client's main window comes up loses the focus
// to it and closes.
inline bool pressInTrayPopover(const QString& item, qint64 pid, const std::string& name, std::string* seen = nullptr) {
  QElapsedTimer timer, hidden;
  timer.start();
  int clicks = 0;
  while (timer.elapsed() < kTimeoutMs) {
    if (clicks == 0 || (clicks < 3 && hidden.elapsed() > 3000)) {
      if (!FakeTrayHost::activate(item, QPoint(1900, 10))) return false;
      ++clicks;
      hidden.start();
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    bool shown = false;
    if (pressButtonOnce(pid, name, seen, &shown)) return true;
    if (shown) hidden.start();
    QThread::msleep(100);
  }
  return false;
}

// Clicks the button named `name` in a window of `pid` with the pointer, at
// the middle of where the accessibility bus says it is, as a person does
// (web content whose press action does not reach the page's handlers).
// False when it did not show up in time or the click could not be made.
inline bool clickButton(qint64 pid, const std::string& name) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < kTimeoutMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    for (const auto& window : platform::AtspiAccessibilityTree().WindowsOf(static_cast<uint32_t>(pid))) {
      std::optional<std::array<int, 4>> at;
      platform::ForEachDescendant(window.element, 20000, [&](const platform::ElementPtr& e) {
        if (e->Type() == platform::ControlType::Button && e->Name() == name) at = e->ScreenExtents();
        return !at;
      });
      if (!at) continue;
      const int x = (*at)[0] + (*at)[2] / 2, y = (*at)[1] + (*at)[3] / 2;
      return QProcess::execute(QStringLiteral("xdotool"),
                               {"mousemove", "--sync", QString::number(x), QString::number(y), "click", "1"}) == 0;
    }
    QThread::msleep(100);
  }
  return false;
}

// The browser engine's debugging port of the client: runs an expression in
// the pages of the web app that are open now and hands back their values.
class PageProbe {
 public:
  explicit PageProbe(int port) : port_(port) {}

  // The value of `expression` in each open page of the web app (JSON null
  // for a page where it could not be run).
  QJsonArray evalAll(const QString& expression) {
    QJsonArray values;
    for (const QString& socketUrl : pageSockets()) values.append(evalIn(socketUrl, expression));
    return values;
  }
  // The value in the first such page, or JSON null when there is none.
  QJsonValue eval(const QString& expression) {
    const QJsonArray values = evalAll(expression);
    return values.isEmpty() ? QJsonValue() : values.first();
  }
  // Waits (bounded) until `expression` is true in one of the pages.
  bool waitFor(const QString& expression, int timeoutMs = kTimeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!evalAll(expression).contains(QJsonValue(true))) {
      if (deadline.hasExpired()) return false;
      waitUntil([] { return false; }, 250);
    }
    return true;
  }

 private:
  static QJsonValue evalIn(const QString& socketUrl, const QString& expression) {
    QWebSocket socket;
    QJsonValue result;
    bool done = false;
    QObject::connect(&socket, &QWebSocket::connected, [&] {
      const QJsonObject call{{"id", 1},
                             {"method", "Runtime.evaluate"},
                             {"params", QJsonObject{{"expression", expression}, {"returnByValue", true}}}};
      socket.sendTextMessage(QString::fromUtf8(QJsonDocument(call).toJson(QJsonDocument::Compact)));
    });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& text) {
      const QJsonObject answer = QJsonDocument::fromJson(text.toUtf8()).object();
      if (answer.value("id").toInt() != 1) return;
      result = answer.value("result").toObject().value("result").toObject().value("value");
      done = true;
    });
    QObject::connect(&socket, &QWebSocket::disconnected, [&] { done = true; });
    socket.open(QUrl(socketUrl));
    waitUntil([&] { return done; }, 10000);
    socket.close();
    return result;
  }

  QStringList pageSockets() {
    QNetworkAccessManager nam;
    std::unique_ptr<QNetworkReply> reply(
        nam.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/json/list").arg(port_)))));
    waitUntil([&] { return reply->isFinished(); }, 10000);
    const QString site = DevServiceRun::url("/").toString();
    QStringList sockets;
    for (const QJsonValue& target : QJsonDocument::fromJson(reply->readAll()).array()) {
      const QJsonObject t = target.toObject();
      if (t.value("type").toString() == "page" && t.value("url").toString().startsWith(site))
        sockets << t.value("webSocketDebuggerUrl").toString();
    }
    return sockets;
  }

  int port_;
};

// The environment of a real client in the throw-away `home`: its widgets on
// the accessibility bus, beside other clients, and with `debugPort` (when
// given) the browser engine's debugging port that PageProbe reads.
inline QProcessEnvironment realClientEnvironment(const QString& home, int debugPort = 0) {
  QProcessEnvironment env = throwAwayHomeEnvironment(QDir(home));
  env.insert("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
  if (debugPort > 0) env.insert("QTWEBENGINE_REMOTE_DEBUGGING", QStringLiteral("127.0.0.1:%1").arg(debugPort));
  env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  env.insert("NORVO_ALLOW_MULTIPLE_INSTANCES", "1");
  return env;
}

// A port nobody listens on now.
inline int freePort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  return server.serverPort();
}

}  // namespace norvo::testing
