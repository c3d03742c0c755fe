// The real norvo program with its real module, recording from the dev
// service's web app into the private PulseAudio microphone, while the dev
// service goes away and comes back on the same data folder. The page's
// uploads state (read through the browser engine's debugging port) turns
// Offline once the client pauses its uploads for want of the service, and
// Online again once the service answers; the recording, stopped while the
// service was away, waits for it and ends there.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <memory>

#include "common/norvo_process.h"
#include "session_process_support.h"

namespace norvo {
namespace {

using testing::DevServiceRun;
using testing::NorvoProcess;
using testing::PageProbe;
using testing::installNorvo;
using testing::kTimeoutMs;
using testing::liveSession;
using testing::playToneIntoMicrophone;
using testing::realClientEnvironment;
using testing::registerSignedIn;
using testing::throwAwayHomeEnvironment;

const bool kNoGlibLoop = qputenv("QT_NO_GLIB", "1");

// The page's line for the uploads' connection ("Online" / "Offline").
const QString kOnline = QStringLiteral("document.getElementById('online').textContent");

class UploadsOnlineProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing::whyNoRealClientWithSound(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(QStandardPaths::findExecutable("pacat").isEmpty()) << "pacat is missing";
    ASSERT_TRUE(home_.isValid() && service_.isValid() && bin_.isValid());
    program_ = installNorvo(QDir(bin_.path()), NORVO_BUILD_DIR "/norvo", REAL_APP_PATH);
    ASSERT_FALSE(program_.isEmpty());
    debugPort_ = testing::freePort();
    ASSERT_GT(debugPort_, 0);
    env_ = realClientEnvironment(home_.path(), debugPort_);
  }
  void TearDown() override {
    if (tone_.state() != QProcess::NotRunning) {
      tone_.kill();
      tone_.waitForFinished(5000);
    }
  }

  QTemporaryDir home_, service_, bin_;
  QString program_;
  QProcessEnvironment env_;
  int debugPort_ = 0;
  QProcess tone_;
};

TEST_F(UploadsOnlineProcessTest, ThePagesUploadsStateGoesOfflineWithTheServiceAndOnlineWhenItReturns) {
  auto service = std::make_unique<DevServiceRun>(service_.path(), false);
  ASSERT_TRUE(service->started());
  registerSignedIn(home_.path(), "online", "secret-4", "Online");
  ASSERT_FALSE(::testing::Test::HasFailure());

  NorvoProcess norvo(program_, env_);
  PageProbe page(debugPort_);
  ASSERT_TRUE(page.waitFor("!!window.__norvoEvents['response app.hello'] && " + kOnline + " === 'Online'", 60000))
      << norvo.output().constData();

  // A recording is going on when the service goes.
  ASSERT_TRUE(playToneIntoMicrophone(tone_, bin_.filePath("tone.raw"), 90));
  page.eval("document.getElementById('start').click();");
  ASSERT_TRUE(page.waitFor("document.getElementById('recState').textContent === 'recording'"))
      << norvo.output().constData();
  const QString sessionId = page.eval("document.getElementById('recSession').textContent").toString();
  ASSERT_EQ(sessionId.size(), 24) << sessionId.toStdString();
  ASSERT_TRUE(testing::waitUntil([&] { return liveSession(sessionId).value("audioSeconds", 0.0) >= 1.0; }, kTimeoutMs))
      << liveSession(sessionId).dump();

  // The service goes away: the uploads pause, and the page hears it. The
  // recording is stopped meanwhile and waits, still Offline, for the service.
  service->stop();
  ASSERT_TRUE(page.waitFor(kOnline + " === 'Offline'")) << page.eval(kOnline).toString().toStdString() << "\n"
                                                        << norvo.output().constData();
  page.eval("document.getElementById('stop').click();");
  ASSERT_TRUE(page.waitFor("document.getElementById('recState').textContent !== 'recording'"))
      << norvo.output().constData();
  tone_.kill();
  testing::waitUntil([] { return false; }, 6000);  // past the next check of the waiting upload
  EXPECT_EQ(page.eval(kOnline).toString(), "Offline") << norvo.output().constData();

  // It comes back on the same data folder: the page says Online again, and
  // the recording that waited ends on the service.
  service = std::make_unique<DevServiceRun>(service_.path(), false);
  ASSERT_TRUE(service->started());
  EXPECT_TRUE(page.waitFor(kOnline + " === 'Online'", 60000)) << page.eval(kOnline).toString().toStdString() << "\n"
                                                              << norvo.output().constData();
  EXPECT_TRUE(testing::waitUntil([&] { return liveSession(sessionId).value("ended", false); }, 60000))
      << liveSession(sessionId).dump() << "\n"
      << norvo.output().constData();
  norvo.process().terminate();
  if (!norvo.Finish()) norvo.process().kill();
}

}  // namespace
}  // namespace norvo
