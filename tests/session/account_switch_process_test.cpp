// Two accounts in one run of the real norvo program with its real module,
// the real browser engine showing the dev service's web app, and the private
// PulseAudio microphone: the e-mail account records (its transcript lines
// show in the page), stops and logs out from the page; the Google account
// signs in through the landing. The second account's page is read through
// the browser engine's own debugging port, and its windows over the
// accessibility bus: no envelope, no page text and no panel holds the first
// account's session id, recording title or transcript.

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QWebSocket>
#include <QtEndian>
#include <cmath>
#include <iostream>

#include "common/norvo_process.h"
#include "session_process_support.h"

namespace norvo {
namespace {

using testing::DevServiceRun;
using testing::NorvoProcess;
using testing::PageProbe;
using testing::freePort;
using testing::installNorvo;
using testing::kTimeoutMs;
using testing::playToneIntoMicrophone;
using testing::pressButton;
using testing::realClientEnvironment;
using testing::registerSignedIn;
using testing::throwAwayHomeEnvironment;

const bool kNoGlibLoop = qputenv("QT_NO_GLIB", "1");

constexpr const char* kGoogleEmail = "oauth-dev-google@norvo.local";
constexpr const char* kFirstTitle = "Alpha board review";
// What the dev service's transcript lines say.
constexpr const char* kTranscriptText = "audio pieces received";

// Signs the dev service's account of `provider` in as the provider's
// callback does and marks its onboarding done, so its first sign-in in the
// client ends in the web app.
void onboardSocialAccount(const QString& provider) {
  QNetworkAccessManager nam;
  QNetworkRequest req(DevServiceRun::url("/authentication/" + provider + "/oauth-callback?code=dev-" + provider +
                                         "&state=" + QUrl::toPercentEncoding("http://localhost:1/cb")));
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  std::unique_ptr<QNetworkReply> reply(nam.get(req));
  testing::waitUntil([&] { return reply->isFinished(); }, kTimeoutMs);
  const QUrlQuery answer(QUrl(QString::fromUtf8(reply->rawHeader("Location"))));
  const QString token = answer.queryItemValue("access_token", QUrl::FullyDecoded);
  ASSERT_FALSE(token.isEmpty()) << reply->rawHeader("Location").constData();
  QNetworkRequest update(DevServiceRun::url("/authentication/update"));
  update.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  update.setRawHeader("Authorization", "Bearer " + token.toUtf8());
  std::unique_ptr<QNetworkReply> done(nam.put(update, R"({"onboardingCompleted":true})"));
  testing::waitUntil([&] { return done->isFinished(); }, kTimeoutMs);
  ASSERT_EQ(done->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
}

// Every name in `pid`'s windows (the panels' texts among them), one a line.
std::string namesIn(qint64 pid) {
  std::string names;
  for (const auto& window : platform::AtspiAccessibilityTree().WindowsOf(static_cast<uint32_t>(pid))) {
    platform::ForEachDescendant(window.element, 20000, [&](const platform::ElementPtr& e) {
      if (auto name = e->Name(); name && !name->empty()) names += *name + "\n";
      return true;
    });
  }
  return names;
}

class AccountSwitchProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing::whyNoRealClientWithSound(); !why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {"curl", "pacat"})
      ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty()) << tool << " is missing";
    ASSERT_TRUE(home_.isValid() && service_.isValid() && bin_.isValid());
    program_ = installNorvo(QDir(bin_.path()), NORVO_BUILD_DIR "/norvo", REAL_APP_PATH);
    ASSERT_FALSE(program_.isEmpty());
    // The desktop's browser for the Google sign-in: a stand-in `xdg-open`
    // that fetches the provider's page, following its redirects back to the
    // client.
    QDir(bin_.path()).mkpath("browser");
    QFile stub(bin_.filePath("browser/xdg-open"));
    ASSERT_TRUE(stub.open(QIODevice::WriteOnly));
    stub.write("#!/bin/sh\nexec curl -sS -L --max-redirs 10 -o /dev/null -- \"$1\"\n");
    stub.close();
    stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    debugPort_ = freePort();
    ASSERT_GT(debugPort_, 0);
    env_ = realClientEnvironment(home_.path(), debugPort_);
    env_.insert("PATH", bin_.filePath("browser") + ":" + env_.value("PATH"));
  }
  void TearDown() override {
    if (tone_.state() != QProcess::NotRunning) {
      tone_.kill();
      tone_.waitForFinished(5000);
    }
  }

  // A steady tone into the private microphone for `seconds`.
  void playTone(int seconds) { ASSERT_TRUE(playToneIntoMicrophone(tone_, bin_.filePath("tone.raw"), seconds)); }

  QTemporaryDir home_, service_, bin_;
  QString program_;
  QProcessEnvironment env_;
  int debugPort_ = 0;
  QProcess tone_;
};

TEST_F(AccountSwitchProcessTest, TheNextAccountsPageAndPanelsGetNothingOfTheFirstAccountsRecording) {
  DevServiceRun service(service_.path(), false);
  ASSERT_TRUE(service.started());
  const QString email = registerSignedIn(home_.path(), "first", "secret-3", "First");
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_NO_FATAL_FAILURE(onboardSocialAccount("google"));

  NorvoProcess norvo(program_, env_);
  const qint64 pid = norvo.process().processId();
  PageProbe page(debugPort_);
  ASSERT_TRUE(page.waitFor("document.getElementById('user').textContent.indexOf('" + email +
                               "') >= 0 && !!window.__norvoEvents['response app.hello']",
                           60000))
      << norvo.output().constData();

  // The first account records; its transcript lines show in the page.
  ASSERT_NO_FATAL_FAILURE(playTone(40));
  page.eval(QStringLiteral("document.getElementById('title').value = '%1'; document.getElementById('start').click();")
                .arg(kFirstTitle));
  ASSERT_TRUE(page.waitFor("document.getElementById('recState').textContent === 'recording'"))
      << norvo.output().constData();
  const QString sessionId = page.eval("document.getElementById('recSession').textContent").toString();
  ASSERT_EQ(sessionId.size(), 24) << sessionId.toStdString();
  ASSERT_TRUE(page.waitFor(QStringLiteral("document.getElementById('transcript').textContent.indexOf('%1') >= 0")
                               .arg(kTranscriptText)))
      << norvo.output().constData();
  std::cout << "the first account's page showed "
            << page.eval("document.querySelectorAll('#transcript .line').length").toInt() << " transcript line(s)\n";
  // The session's folder carries its account's mark (a digest, no e-mail),
  // beside the chunk files the host writes into it.
  const QString folder = home_.filePath("Documents/audio_raw/" + sessionId);
  ASSERT_TRUE(testing::waitUntil(
      [&] { return !QDir(folder).entryList({sessionId + "_*.raw"}, QDir::Files).isEmpty(); }, kTimeoutMs));
  QFile mark(folder + "/.owner");
  ASSERT_TRUE(mark.open(QIODevice::ReadOnly));
  const QJsonObject markJson = QJsonDocument::fromJson(mark.readAll()).object();
  EXPECT_EQ(markJson.value("account").toString().size(), 64);
  EXPECT_FALSE(QJsonDocument(markJson).toJson().contains(email.toUtf8()));
  EXPECT_EQ(mark.permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
  mark.close();
  page.eval("document.getElementById('stop').click();");
  ASSERT_TRUE(page.waitFor("document.getElementById('recState').textContent === 'idle'"))
      << norvo.output().constData();
  tone_.kill();

  // It logs out in the page; the Google account signs in on the landing.
  page.eval("document.getElementById('logout').click();");
  ASSERT_TRUE(norvo.WaitFor("Local user data cleared", kTimeoutMs)) << norvo.output().constData();
  std::string seen;
  ASSERT_TRUE(pressButton(pid, "Continue with Google", &seen)) << seen << norvo.output().constData();
  ASSERT_TRUE(pressButton(pid, "I Agree", &seen)) << seen << norvo.output().constData();
  ASSERT_TRUE(page.waitFor(QStringLiteral("document.getElementById('user').textContent.indexOf('%1') >= 0 && "
                                          "!!window.__norvoEvents['response app.hello']")
                               .arg(kGoogleEmail),
                           60000))
      << norvo.output().constData();
  // Whatever the client would still send comes within moments of the hello.
  testing::waitUntil([] { return false; }, 3000);
  EXPECT_FALSE(QFileInfo::exists(folder)) << "nothing of the first account's folder stays";

  // Every page of the web app that is open, should the former one still be.
  QString text, events;
  for (const QJsonValue& one : page.evalAll("document.body.innerText")) text += one.toString() + "\n";
  for (const QJsonValue& one : page.evalAll("JSON.stringify(window.__norvoEvents)")) events += one.toString() + "\n";
  ASSERT_TRUE(text.contains("Envelopes")) << text.toStdString();
  EXPECT_FALSE(events.contains("recording.transcript")) << events.toStdString();
  const std::string panels = namesIn(pid);
  for (const QString& former : {sessionId, QString(kFirstTitle), QString(kTranscriptText), email}) {
    EXPECT_FALSE(text.contains(former)) << former.toStdString() << " in the second account's page:\n"
                                        << text.toStdString();
    EXPECT_EQ(panels.find(former.toStdString()), std::string::npos)
        << former.toStdString() << " in a window of the second account:\n"
        << panels;
  }
  norvo.process().terminate();
  if (!norvo.Finish()) norvo.process().kill();
}

}  // namespace
}  // namespace norvo
