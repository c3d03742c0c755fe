// The real norvo program with the real app module, signed in against the dev
// service, quit the ways people and desktop sessions quit it: the tray
// popover's "Quit Norvo" (the tray icon clicked, the row pressed over the
// accessibility bus), SIGTERM and SIGINT. Each ends with exit status 0 and
// nothing in the output of an abort, a termination or a sanitizer report.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <csignal>
#include <nlohmann/json.hpp>

#include "common/norvo_end_to_end.h"

namespace norvo {
namespace {
using testing::NorvoEndToEnd;
using testing::NorvoProcess;

// The popover shows "All meetings" only to a signed-in user.
constexpr const char* kSignedInRow = "All meetings";

class QuitEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = NorvoEndToEnd::missingEnvironment(); !missing.empty())
      GTEST_SKIP() << missing << " (scripts/test provides it)";
    const std::string error = client_.setUp();
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_TRUE(client_.signIn());
  }

  // Starts the client and waits until its tray popover shows it signed in.
  std::unique_ptr<NorvoProcess> startSignedIn() {
    auto norvo = client_.launch();
    EXPECT_TRUE(client_.clickTrayIcon()) << norvo->output().constData();
    EXPECT_TRUE(NorvoEndToEnd::findControl(*norvo, kSignedInRow)) << norvo->output().constData();
    return norvo;
  }

  static void expectCleanExit(NorvoProcess& norvo) {
    ASSERT_TRUE(norvo.WaitForExit(30000)) << norvo.output().constData();
    EXPECT_TRUE(norvo.ExitedWith(0)) << norvo.Ending().toStdString() << "\n" << norvo.output().constData();
    EXPECT_EQ(NorvoProcess::AbortLine(norvo.output()), QByteArray()) << norvo.output().constData();
    // The app took its own way out: its services ended before the engine,
    // and the host never had to give up waiting for it.
    EXPECT_TRUE(norvo.output().contains("[Norvo] shut down")) << norvo.output().constData();
    EXPECT_FALSE(norvo.output().contains("did not end in time")) << norvo.output().constData();
  }

  NorvoEndToEnd client_;
};

TEST_F(QuitEndToEndTest, QuitNorvoFromTheTrayPopoverEndsWithStatusZero) {
  // The engine's start-up report is a debug line: asked for here, it shows
  // the flags the engine started with.
  client_.setEnv("QT_LOGGING_RULES", "qt.webenginecontext.debug=true");
  auto norvo = startSignedIn();
  // Xvfb's OpenGL is a software rasteriser: the web view draws in software
  // (the browser engine starts with its GPU off).
  EXPECT_TRUE(norvo->WaitFor("OpenGL draws in software")) << norvo->output().constData();
  EXPECT_TRUE(norvo->WaitFor("disable-gpu")) << norvo->output().constData();
  ASSERT_TRUE(NorvoEndToEnd::press(*norvo, "Quit Norvo")) << norvo->output().constData();
  expectCleanExit(*norvo);
  // The call-state host answers the quit's restore: no failure is logged.
  EXPECT_FALSE(norvo->output().contains("restorePinnedApps failed")) << norvo->output().constData();
}

// The id of the recording session the client logged starting.
QString startedSession(NorvoProcess& norvo) {
  const QByteArray mark = "Session started | sessionId=";
  if (!norvo.WaitFor(mark, 30000)) return {};
  const QByteArray& out = norvo.output();
  const qsizetype at = out.indexOf(mark) + mark.size();
  qsizetype end = at;
  while (end < out.size() && QChar(out.at(end)).isLetterOrNumber()) ++end;
  return QString::fromUtf8(out.mid(at, end - at));
}

// The dev service's account of a live session, or an empty object.
nlohmann::json liveSession(NorvoEndToEnd& client, const QString& id) {
  const auto body = client.get("/dev/audio-stream/sessions/" + id);
  if (!body) return nlohmann::json::object();
  return nlohmann::json::parse(body->toStdString(), nullptr, false);
}

TEST_F(QuitEndToEndTest, QuitWhileRecordingLeavesTheRecordingToBeResumedAtTheNextStart) {
  QString sessionId;
  {
    auto norvo = startSignedIn();
    ASSERT_TRUE(NorvoEndToEnd::press(*norvo, "Start recording"))
        << NorvoEndToEnd::describeControls(*norvo) << norvo->output().constData();
    sessionId = startedSession(*norvo);
    ASSERT_FALSE(sessionId.isEmpty()) << norvo->output().constData();
    // Audio reaches the service over the live socket: the recording runs.
    bool streaming = false;
    for (int i = 0; i < 100 && !streaming && !norvo->WaitForExit(200); ++i)
      streaming = liveSession(client_, sessionId).value("audioIds", 0) >= 2;
    ASSERT_TRUE(streaming) << norvo->output().constData();

    ASSERT_TRUE(client_.clickTrayIcon());
    ASSERT_TRUE(NorvoEndToEnd::press(*norvo, "Quit Norvo"))
        << NorvoEndToEnd::describeControls(*norvo) << norvo->output().constData();
    expectCleanExit(*norvo);
  }
  // The quit ended nothing: the service never heard the recording's end.
  const nlohmann::json after = liveSession(client_, sessionId);
  EXPECT_EQ(after.value("ended", true), false) << after.dump();
  EXPECT_EQ(after.value("cancelled", true), false) << after.dump();
  const int connectionsBefore = after.value("connections", 0);

  // The next start takes the same recording up again from the stores,
  // paused, and goes back to the service with it.
  auto norvo = client_.launch();
  EXPECT_TRUE(norvo->WaitFor("Found active session: " + sessionId.toUtf8(), 60000)) << norvo->output().constData();
  EXPECT_TRUE(norvo->WaitFor("[RESUME] Session resumed from the record store")) << norvo->output().constData();
  bool reconnected = false;
  for (int i = 0; i < 100 && !reconnected && !norvo->WaitForExit(200); ++i)
    reconnected = liveSession(client_, sessionId).value("connections", 0) > connectionsBefore;
  EXPECT_TRUE(reconnected) << liveSession(client_, sessionId).dump() << norvo->output().constData();
  ASSERT_TRUE(norvo->Signal(SIGTERM));
  expectCleanExit(*norvo);
}

TEST_F(QuitEndToEndTest, SessionSignalsEndWithStatusZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    auto norvo = startSignedIn();
    ASSERT_TRUE(norvo->Signal(signal));
    expectCleanExit(*norvo);
  }
}

}  // namespace
}  // namespace norvo
