// The real norvo program with its real module, recording from the private
// PulseAudio microphone, killed mid-recording; the dev service is started
// again forgetful on its data folder, so the stored token is refused. The
// session-expired dialog tells that the recordings will be sent after signing
// in again, and its "Ok" logs out. When the same account signs in again the
// recording reaches the service whole with one END; when another account
// signs in, nothing of the first user's recording or secrets stays in the
// home.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtEndian>
#include <cmath>
#include <iostream>
#include <nlohmann/json.hpp>

#include "common/counted_lines.h"
#include "common/fake_tray_host.h"
#include "common/norvo_process.h"
#include "session_process_support.h"

namespace norvo {
namespace {

using testing::DevServiceRun;
using testing::FakeTrayHost;
using testing::NorvoProcess;
using testing::realClientEnvironment;
using testing::filesHolding;
using testing::installNorvo;
using testing::kTimeoutMs;
using testing::liveSession;
using testing::playToneIntoMicrophone;
using testing::soundingSeconds;
using testing::pressButton;
using testing::pressInTrayPopover;
using testing::storeSignedInSession;
using testing::throwAwayHomeEnvironment;

const bool kNoGlibLoop = qputenv("QT_NO_GLIB", "1");

constexpr double kChunkSeconds = 0.5;  // the host writes audio in chunks of half a second
constexpr const char* kGoogleEmail = "oauth-dev-google@norvo.local";

// Whether an element of `pid`'s windows has a name containing `text`.
bool shows(qint64 pid, const std::string& text) {
  bool found = false;
  for (const auto& window : platform::AtspiAccessibilityTree().WindowsOf(static_cast<uint32_t>(pid))) {
    platform::ForEachDescendant(window.element, 20000, [&](const platform::ElementPtr& e) {
      found = e->Name().value_or("").find(text) != std::string::npos;
      return !found;
    });
    if (found) break;
  }
  return found;
}

// Signs the dev service's Google account in as the provider's callback does,
// and marks its onboarding done; the login answer.
QJsonObject googleLogin() {
  QNetworkAccessManager nam;
  QNetworkRequest req(DevServiceRun::url("/authentication/google/oauth-callback?code=dev-google&state=" +
                                         QUrl::toPercentEncoding("http://localhost:1/cb")));
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  std::unique_ptr<QNetworkReply> reply(nam.get(req));
  testing::waitUntil([&] { return reply->isFinished(); }, kTimeoutMs);
  const QUrlQuery answer(QUrl(QString::fromUtf8(reply->rawHeader("Location"))));
  QJsonObject login;
  for (const auto& [k, v] : answer.queryItems(QUrl::FullyDecoded)) login[k] = v;
  QNetworkRequest update(DevServiceRun::url("/authentication/update"));
  update.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  update.setRawHeader("Authorization", "Bearer " + login["access_token"].toString().toUtf8());
  std::unique_ptr<QNetworkReply> done(nam.put(update, R"({"onboardingCompleted":true})"));
  testing::waitUntil([&] { return done->isFinished(); }, kTimeoutMs);
  EXPECT_EQ(done->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
  return login;
}

class SessionExpiryProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing::whyNoRealClientWithSound(); !why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {"curl", "pacat"})
      ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty()) << tool << " is missing";
    ASSERT_TRUE(home_.isValid() && service_.isValid() && bin_.isValid());
    program_ = installNorvo(QDir(bin_.path()), NORVO_BUILD_DIR "/norvo", REAL_APP_PATH);
    ASSERT_FALSE(program_.isEmpty());
    ASSERT_TRUE(tray_.start());
    writeStandInBrowser();
    env_ = realClientEnvironment(home_.path());
    env_.insert("PATH", bin_.path() + "/browser:" + env_.value("PATH"));
  }
  void TearDown() override {
    if (tone_.state() != QProcess::NotRunning) {
      tone_.kill();
      tone_.waitForFinished(5000);
    }
  }

  // The desktop's browser played by a stand-in `xdg-open` that fetches the
  // provider's page (following its redirects back to the client).
  void writeStandInBrowser() {
    QDir(bin_.path()).mkpath("browser");
    const QString stub = bin_.filePath("browser/xdg-open");
    QFile f(stub);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\nexec curl -sS -L --max-redirs 10 -o /dev/null -- \"$1\"\n");
    f.close();
    QFile::setPermissions(stub, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }

  std::unique_ptr<NorvoProcess> launch() {
    trayItems_ = tray_.items().size();
    return std::make_unique<NorvoProcess>(program_, env_);
  }

  // A steady tone into the private microphone for `seconds`.
  void playTone(int seconds) { ASSERT_TRUE(playToneIntoMicrophone(tone_, bin_.filePath("tone.raw"), seconds)); }

  // Starts a recording from the tray popover; the session id (empty when it
  // did not start).
  QString startRecording(NorvoProcess& norvo) {
    const QString item = tray_.waitForItem(kTimeoutMs, trayItems_, norvo.Pid());
    if (item.isEmpty()) return {};
    std::string seen;
    if (!pressInTrayPopover(item, norvo.process().processId(), "Start recording", &seen)) {
      ADD_FAILURE() << "no \"Start recording\" among " << seen;
      return {};
    }
    const QByteArray mark = "Session started | sessionId=";
    if (!norvo.WaitFor(mark, kTimeoutMs)) return {};
    startedAt_.start();
    const QByteArray& out = norvo.output();
    const qsizetype at = out.indexOf(mark) + mark.size();
    qsizetype end = at;
    while (end < out.size() && QChar(out.at(end)).isLetterOrNumber()) ++end;
    return QString::fromUtf8(out.mid(at, end - at));
  }

  // The dev account signed in with its password (on the service running
  // now), a client launched with it and recording a tone, until the service
  // has two seconds of it.
  void recordAsDevUser(std::unique_ptr<NorvoProcess>& norvo) {
    const auto [status, login] = DevServiceRun::post(
        "authentication/login", R"({"method":"simple_auth","data":{"email":"dev@norvo.local","password":"password"}})");
    ASSERT_EQ(status, 200);
    login_ = login;
    storeSignedInSession(home_.path(), login_);
    norvo = launch();
    ASSERT_NO_FATAL_FAILURE(playTone(60));
    sessionId_ = startRecording(*norvo);
    ASSERT_FALSE(sessionId_.isEmpty()) << norvo->output().constData();
    ASSERT_TRUE(testing::waitUntil([&] { return liveSession(sessionId_).value("audioSeconds", 0.0) >= 2.0; }, kTimeoutMs))
        << liveSession(sessionId_).dump() << norvo->output().constData();
  }

  // Signed in as the Google account, records a few seconds of tone and is
  // killed; the service is stopped and started forgetful; the client comes
  // back with the session-expired dialog and "Ok" is pressed. Leaves the
  // client on the landing.
  void recordKillAndExpire() {
    {
      DevServiceRun first(service_.path(), false);
      ASSERT_TRUE(first.started());
      login_ = googleLogin();
      ASSERT_EQ(login_["email"].toString(), kGoogleEmail) << QJsonDocument(login_).toJson().constData();
      storeSignedInSession(home_.path(), login_);

      auto norvo = launch();
      ASSERT_NO_FATAL_FAILURE(playTone(30));
      sessionId_ = startRecording(*norvo);
      ASSERT_FALSE(sessionId_.isEmpty()) << norvo->output().constData();
      // A few seconds of audio reach the service over the live socket. The
      // capture opens a moment after "Session started" is logged, so the
      // recording's start is read off the service: at any moment it cannot
      // have received more audio than was captured, so the wall time less
      // the audio received is never before the start, and is closest to it
      // at its smallest.
      double captureStart = 1e9;
      ASSERT_TRUE(testing::waitUntil(
          [&] {
            const double received = liveSession(sessionId_).value("audioSeconds", 0.0);
            const double at = startedAt_.elapsed() / 1000.0;
            if (received > 0) captureStart = std::min(captureStart, at - received);
            return received >= 2.0 && at >= 4.0;
          },
          kTimeoutMs))
          << liveSession(sessionId_).dump() << norvo->output().constData();
      ASSERT_TRUE(norvo->Signal(SIGKILL));
      sinceSessionStarted_ = startedAt_.elapsed() / 1000.0;
      recordedSeconds_ = sinceSessionStarted_ - captureStart;
      EXPECT_GE(captureStart, 0.0);
      // Generous: under the sanitizers the capture opens two seconds late.
      EXPECT_LT(captureStart, 5.0) << "the capture opened late";
      tone_.kill();
      ASSERT_TRUE(norvo->WaitForExit(kTimeoutMs));
      first.stop();
    }
    ASSERT_TRUE(liveSession(sessionId_).empty());  // the service is down

    forgetful_ = std::make_unique<DevServiceRun>(service_.path(), true);
    ASSERT_TRUE(forgetful_->started());
    // The service still knows the recording it was sent before the kill.
    EXPECT_GT(liveSession(sessionId_).value("audioSeconds", 0.0), 1.0) << liveSession(sessionId_).dump();
    client_ = launch();
    ASSERT_TRUE(client_->WaitFor("Session expired - asking the user to sign in again", 60000))
        << client_->output().constData();
    const qint64 pid = client_->process().processId();
    EXPECT_TRUE(testing::waitUntil([&] { return shows(pid, "will be sent after you sign in again"); }, kTimeoutMs))
        << client_->output().constData();
    ASSERT_TRUE(pressButton(pid, "Ok")) << client_->output().constData();
    ASSERT_TRUE(client_->WaitFor("Local user data cleared", kTimeoutMs)) << client_->output().constData();
  }

  // Presses the landing's `button` and the notice's "I Agree"; waits until
  // the new user's details came with the new token.
  void signInThroughTheLanding(const std::string& button) {
    const qint64 pid = client_->process().processId();
    std::string seen;
    ASSERT_TRUE(pressButton(pid, button, &seen)) << seen << client_->output().constData();
    ASSERT_TRUE(pressButton(pid, "I Agree", &seen)) << seen << client_->output().constData();
    ASSERT_TRUE(client_->WaitFor("/authentication/me :: 200", 60000)) << client_->output().constData();
  }

  // The live socket's upgrade answered `status` from now on (the socket up
  // now is dropped), for `ms` of the test's time; takeUpgradesAgain() ends it.
  static void refuseUpgradeFor(int status, int ms) {
    const std::string refuse = R"({"refuseUpgrade":)" + std::to_string(status) + R"(,"dropNow":true})";
    ASSERT_EQ(DevServiceRun::post("dev/audio-stream/faults", refuse.c_str()).first, 200);
    testing::waitUntil([] { return false; }, ms);
  }
  // The service has all the audio recorded so far, but for the last seconds.
  void waitForTheRecordedAudio(NorvoProcess& norvo) {
    ASSERT_TRUE(testing::waitUntil(
        [&] { return liveSession(sessionId_).value("audioSeconds", 0.0) >= startedAt_.elapsed() / 1000.0 - 5.0; },
        60000))
        << liveSession(sessionId_).dump() << " after " << startedAt_.elapsed() << " ms" << norvo.output().constData();
  }
  static void takeUpgradesAgain() {
    ASSERT_EQ(DevServiceRun::post("dev/audio-stream/faults", R"({"refuseUpgrade":0})").first, 200);
  }
  // The lines the client printed in `out`, shown on the test's output.
  static std::vector<std::string> printedLines(const QByteArray& out) {
    std::vector<std::string> lines;
    for (const QByteArray& line : out.split('\n'))
      if (!line.trimmed().isEmpty()) lines.push_back(line.toStdString());
    std::cout << lines.size() << " lines while refused:\n" << testing::joined(lines);
    return lines;
  }

  static void quit(NorvoProcess& norvo) {
    norvo.process().terminate();
    if (!norvo.Finish()) norvo.process().kill();
  }

  QTemporaryDir home_, service_, bin_;
  QString program_;
  QProcessEnvironment env_;
  FakeTrayHost tray_;
  qsizetype trayItems_ = 0;
  QProcess tone_;
  QElapsedTimer startedAt_;

  QJsonObject login_;
  QString sessionId_;
  // The recorded time lies between these two: from the capture's start as
  // read off the service (late by the time audio takes to get there), and
  // from "Session started" (logged before the capture opens).
  double recordedSeconds_ = 0;
  double sinceSessionStarted_ = 0;
  std::unique_ptr<DevServiceRun> forgetful_;
  std::unique_ptr<NorvoProcess> client_;
};

TEST_F(SessionExpiryProcessTest, TheSameUserSigningInAgainDeliversTheKilledRecordingWholeWithOneEnd) {
  ASSERT_NO_FATAL_FAILURE(recordKillAndExpire());
  ASSERT_NO_FATAL_FAILURE(signInThroughTheLanding("Continue with Google"));
  EXPECT_TRUE(client_->WaitFor("Signing in the user of", kTimeoutMs)) << client_->output().constData();

  ASSERT_TRUE(testing::waitUntil([&] { return liveSession(sessionId_).value("ends", 0) >= 1; }, 90000))
      << liveSession(sessionId_).dump() << client_->output().constData();
  const nlohmann::json session = liveSession(sessionId_);
  EXPECT_EQ(session.value("ends", 0), 1) << session.dump();
  EXPECT_FALSE(session.value("cancelled", true)) << session.dump();
  // Real capture mixes and processes the signal, so no sample can be told by
  // its position; the length tells instead: everything recorded before the
  // kill arrived, short of at most the half-second chunk being captured when
  // it came, and at most one chunk of it arrived twice (the last chunk file,
  // whose audio the live socket had partly delivered, is sent again whole).
  // Repeats are counted on the audio that carries the tone: the resumed
  // session opens the capture before it pauses it, and what that moment
  // captures after the restart (silence here) is part of the recording too.
  const double received = session.value("audioSeconds", 0.0);
  // The tone stopped with the kill: what sounds was recorded before it.
  const double sounding = soundingSeconds(QString::fromStdString(session.value("wav", "")));
  std::cout << "recorded " << recordedSeconds_ << " to " << sinceSessionStarted_ << " s before the kill, received "
            << received << " s, " << sounding << " s of it sounding\n";
  EXPECT_GE(received, recordedSeconds_ - kChunkSeconds) << session.dump() << " recorded " << recordedSeconds_;
  EXPECT_LE(sounding, sinceSessionStarted_ + kChunkSeconds)
      << session.dump() << " recorded at most " << sinceSessionStarted_ << ", sounding " << sounding;
  quit(*client_);
}

TEST_F(SessionExpiryProcessTest, AnotherAccountSigningInLeavesNothingOfTheFirstUsersRecording) {
  ASSERT_NO_FATAL_FAILURE(recordKillAndExpire());
  ASSERT_NO_FATAL_FAILURE(signInThroughTheLanding("Continue with Microsoft"));
  EXPECT_TRUE(client_->WaitFor("Another account signs in - wiping the", kTimeoutMs)) << client_->output().constData();
  // The new user is stored once the kept recordings are gone.
  ASSERT_TRUE(testing::waitUntil(
      [&] { return !filesHolding(home_.path(), "oauth-dev-microsoft@norvo.local").isEmpty(); }, kTimeoutMs))
      << client_->output().constData();
  quit(*client_);

  for (const QString& secret :
       {sessionId_, login_["access_token"].toString(), login_["refresh_token"].toString(), QString(kGoogleEmail)})
    EXPECT_TRUE(filesHolding(home_.path(), secret.toUtf8()).isEmpty())
        << secret.toStdString() << " in " << filesHolding(home_.path(), secret.toUtf8()).join(", ").toStdString();
  // The recording never reached its end at the service.
  EXPECT_EQ(liveSession(sessionId_).value("ends", -1), 0) << liveSession(sessionId_).dump();
}

// The service forgets its tokens while the client records (started again
// forgetful under it): within seconds the client renews the token once, is
// refused, and asks the user to sign in again, though nothing else calls the
// service; its console never says the socket came back meanwhile. "Ok" from
// the keyboard logs out keeping the recording; the keyboard is back in the
// main window, where the same user signs in again with it, and the recording
// reaches the service with its END.
TEST_F(SessionExpiryProcessTest, TokensForgottenWhileRecordingAreToldWithinSeconds) {
  ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "keys go through xdotool";
  auto keys = [](const QStringList& args) { return QProcess::execute(QStringLiteral("xdotool"), args) == 0; };
  auto first = std::make_unique<DevServiceRun>(service_.path(), false);
  ASSERT_TRUE(first->started());
  std::unique_ptr<NorvoProcess> norvo;
  ASSERT_NO_FATAL_FAILURE(recordAsDevUser(norvo));

  first.reset();
  forgetful_ = std::make_unique<DevServiceRun>(service_.path(), true);
  ASSERT_TRUE(forgetful_->started());
  QElapsedTimer since;
  since.start();
  const qsizetype before = norvo->output().size();
  ASSERT_TRUE(norvo->WaitFor("Session expired - asking the user to sign in again", 30000)) << norvo->output().constData();
  EXPECT_LT(since.elapsed(), 15000) << "the user is told within seconds";
  const qint64 pid = norvo->process().processId();
  ASSERT_TRUE(testing::waitUntil([&] { return shows(pid, "will be sent after you sign in again"); }, kTimeoutMs));
  // Ten seconds more before the user answers.
  testing::waitUntil([] { return false; }, 10000);
  const QByteArray sinceRestart = norvo->output().mid(before);
  EXPECT_FALSE(sinceRestart.contains("WebSocket reconnected")) << sinceRestart.constData();
  EXPECT_EQ(sinceRestart.count("/authentication/refresh :: "), 1) << sinceRestart.constData();
  EXPECT_EQ(sinceRestart.count("Session expired - asking the user to sign in again"), 1);
  ASSERT_TRUE(keys({"mousemove", "--sync", "5", "5"}));
  ASSERT_TRUE(keys({"key", "Return"}));  // the dialog's "Ok"
  ASSERT_TRUE(norvo->WaitFor("Local user data cleared", kTimeoutMs)) << norvo->output().constData();
  EXPECT_TRUE(norvo->output().contains("Kept 1 recording(s) not yet delivered until their user signs in"))
      << norvo->output().constData();

  ASSERT_TRUE(pressButton(pid, "Continue with Email")) << norvo->output().constData();
  ASSERT_TRUE(testing::waitUntil([&] { return shows(pid, "Forgot password?"); }, kTimeoutMs));
  ASSERT_TRUE(keys({"type", "--delay", "20", "dev@norvo.local"}));
  ASSERT_TRUE(keys({"key", "Tab"}));
  ASSERT_TRUE(keys({"type", "--delay", "20", "password"}));
  ASSERT_TRUE(keys({"key", "Return"}));
  ASSERT_TRUE(norvo->WaitFor("Signing in the user of 1 kept recording(s)", kTimeoutMs))
      << "the keyboard did not reach the main window after the dialog\n" << norvo->output().constData();
  EXPECT_TRUE(testing::waitUntil([&] { return liveSession(sessionId_).value("ends", 0) >= 1; }, 90000))
      << liveSession(sessionId_).dump() << norvo->output().constData();
  quit(*norvo);
}

// The live socket refuses every token while the REST API renews them (the
// service's faults, during a recording): the client renews once, says once
// that the service refuses even the renewed token, and tries again at its
// reconnection loop's pace, with no session-expired dialog. Once the service
// takes the socket again, the loop's next attempt finds it and the audio of
// the refused minute reaches the service.
TEST_F(SessionExpiryProcessTest, ASocketRefusingEveryRenewedTokenIsRetriedAtTheLoopsPace) {
  DevServiceRun service(service_.path(), false);
  ASSERT_TRUE(service.started());
  std::unique_ptr<NorvoProcess> norvo;
  ASSERT_NO_FATAL_FAILURE(recordAsDevUser(norvo));

  const qsizetype before = norvo->output().size();
  constexpr int kRefusedMs = 60000;
  ASSERT_NO_FATAL_FAILURE(refuseUpgradeFor(401, kRefusedMs));
  const QByteArray whileRefused = norvo->output().mid(before);
  ASSERT_NO_FATAL_FAILURE(takeUpgradesAgain());
  QElapsedTimer lifted;
  lifted.start();
  ASSERT_TRUE(norvo->WaitFor("Live socket accepted with the renewed access token", 15000)) << norvo->output().constData();
  EXPECT_LT(lifted.elapsed(), 5000 + 2000) << "found by the loop's next attempt";

  const QByteArray out = norvo->output().mid(before);
  const std::vector<std::string> lines = printedLines(out);
  EXPECT_EQ(out.count("/authentication/refresh :: "), 1) << "one renewal";
  EXPECT_LE(out.count(">>API "), 3) << "the refusal sends nothing else to the service";
  EXPECT_FALSE(whileRefused.contains("connected successfully")) << "no socket was taken";
  EXPECT_FALSE(out.contains("Session expired")) << "the refresh works: the session has not expired";
  EXPECT_EQ(testing::said(lines, "even with a renewed access token").lines, 1u);
  const int64_t sockets = testing::said(lines, "Connecting to WebSocket").occurrences;
  EXPECT_GE(sockets, 4);
  EXPECT_LE(sockets, (kRefusedMs + 7000) / 5000 + 2) << "at the reconnection loop's pace";
  EXPECT_LE(lines.size(), 45u);

  // The refused minute's audio arrives from the chunk files.
  ASSERT_NO_FATAL_FAILURE(waitForTheRecordedAudio(*norvo));
  quit(*norvo);
}

// The service refuses the live socket's upgrade (503) for 160 s, longer than
// thirty attempts of the reconnection loop, while the client records: the
// live upload keeps trying at its loop's pace all along, never gives up, and
// the loop's next attempt after the refusal ends finds the service, while
// the recording still runs; the refused minutes' audio reaches the service
// before any Stop.
TEST_F(SessionExpiryProcessTest, ALiveSocketRefusedForMinutesComesBackWhileRecording) {
  DevServiceRun service(service_.path(), false);
  ASSERT_TRUE(service.started());
  std::unique_ptr<NorvoProcess> norvo;
  ASSERT_NO_FATAL_FAILURE(recordAsDevUser(norvo));

  const qsizetype before = norvo->output().size();
  constexpr int kRefusedMs = 160000;
  ASSERT_NO_FATAL_FAILURE(refuseUpgradeFor(503, kRefusedMs));
  const qsizetype liftedAtOutput = norvo->output().size();
  ASSERT_NO_FATAL_FAILURE(takeUpgradesAgain());
  QElapsedTimer lifted;
  lifted.start();
  ASSERT_TRUE(testing::waitUntil(
      [&] { return norvo->output().mid(liftedAtOutput).contains("WebSocket connected successfully"); }, 30000))
      << norvo->output().mid(before).constData();
  EXPECT_LT(lifted.elapsed(), 5000 + 2000) << "found by the loop's next attempt";

  // Up to the socket taken again, whose connect says the count of the
  // attempts not yet said: every refused attempt, and the one that got in.
  const QByteArray out = norvo->output().mid(before);
  const std::vector<std::string> lines = printedLines(out);
  EXPECT_FALSE(out.contains("giving up")) << "no give-up while recording";
  EXPECT_FALSE(out.contains("Upload failed"));
  const int64_t sockets = testing::said(lines, "Connecting to WebSocket").occurrences;
  EXPECT_GE(sockets, kRefusedMs / 5000) << "the loop went on trying all along";
  EXPECT_LE(sockets, (kRefusedMs + 7000) / 5000 + 2) << "at the reconnection loop's pace";

  // The refused minutes' audio arrives from the chunk files while the
  // recording goes on.
  ASSERT_NO_FATAL_FAILURE(waitForTheRecordedAudio(*norvo));
  EXPECT_EQ(liveSession(sessionId_).value("ends", -1), 0) << "still recording";
  quit(*norvo);
}

}  // namespace
}  // namespace norvo
