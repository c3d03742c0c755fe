// The real norvo program with its real module and the private PulseAudio of
// scripts/test, whose default source is made the monitor of the speaker: the
// host refuses to record an output as the microphone. The start from the
// tray popover shows the host's reason and leaves nothing behind; once the
// default source is the microphone again, the next start records it and the
// service's file holds the tone played into it.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/fake_tray_host.h"
#include "common/norvo_process.h"
#include "session_process_support.h"

namespace norvo {
namespace {

using testing::DevServiceRun;
using testing::FakeTrayHost;
using testing::NorvoProcess;
using testing::realClientEnvironment;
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

constexpr const char* kSessionStarted = "Session started | sessionId=";

bool pactl(const QStringList& args) { return QProcess::execute("pactl", args) == 0; }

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

// The session ids the client logged starting, in order.
QStringList startedSessions(const QByteArray& output) {
  QStringList ids;
  for (qsizetype at = output.indexOf(kSessionStarted); at >= 0; at = output.indexOf(kSessionStarted, at + 1)) {
    qsizetype begin = at + qsizetype(std::strlen(kSessionStarted)), end = begin;
    while (end < output.size() && QChar(output.at(end)).isLetterOrNumber()) ++end;
    ids << QString::fromUtf8(output.mid(begin, end - begin));
  }
  return ids;
}

class RefusedStartProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing::whyNoRealClientWithSound(); !why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {"pactl", "pacat"})
      ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty()) << tool << " is missing";
    ASSERT_TRUE(home_.isValid() && service_.isValid() && bin_.isValid());
    program_ = installNorvo(QDir(bin_.path()), NORVO_BUILD_DIR "/norvo", REAL_APP_PATH);
    ASSERT_FALSE(program_.isEmpty());
    ASSERT_TRUE(tray_.start());
    env_ = realClientEnvironment(home_.path());
  }
  void TearDown() override {
    if (tone_.state() != QProcess::NotRunning) {
      tone_.kill();
      tone_.waitForFinished(5000);
    }
    // The daemon is shared by the audio tests that follow.
    if (!qEnvironmentVariableIsEmpty("PULSE_SERVER")) pactl({"set-default-source", "norvo_mic_in"});
  }

  // A steady tone into the private microphone for `seconds`.
  void playTone(int seconds) { ASSERT_TRUE(playToneIntoMicrophone(tone_, bin_.filePath("tone.raw"), seconds)); }

  // Presses "Start recording" in the tray popover; false when it could not.
  bool pressStart(NorvoProcess& norvo) {
    const QString item = tray_.waitForItem(kTimeoutMs, trayItems_, norvo.Pid());
    if (item.isEmpty()) return false;
    std::string seen;
    if (pressInTrayPopover(item, norvo.process().processId(), "Start recording", &seen)) return true;
    ADD_FAILURE() << "no \"Start recording\" among " << seen;
    return false;
  }

  QTemporaryDir home_, service_, bin_;
  QString program_;
  QProcessEnvironment env_;
  FakeTrayHost tray_;
  qsizetype trayItems_ = 0;
  QProcess tone_;
};

TEST_F(RefusedStartProcessTest, ARefusedStartShowsTheHostsReasonAndTheNextStartRecordsANewSession) {
  DevServiceRun service(service_.path(), false);
  ASSERT_TRUE(service.started());
  const QByteArray account =
      QJsonDocument(QJsonObject{{"email", "refused-start@example.org"}, {"password", "secret-3"}, {"name", "Refused"}})
          .toJson(QJsonDocument::Compact);
  ASSERT_EQ(DevServiceRun::post("authentication/register", account).first, 200);
  auto verified = DevServiceRun::post(
      "authentication/verify-otp",
      QJsonDocument(QJsonObject{{"email", "refused-start@example.org"}, {"otp", "123456"}}).toJson());
  ASSERT_EQ(verified.first, 200);
  storeSignedInSession(home_.path(), verified.second);

  // An output's monitor as the default source, as a desktop without a
  // microphone may have it.
  ASSERT_TRUE(pactl({"set-default-source", "norvo_speaker.monitor"}));
  // The tone plays into the microphone from well before the start that
  // records: the test microphone gives a recorder only what it renders after
  // the recorder opened it, and it renders up to two seconds ahead.
  ASSERT_NO_FATAL_FAILURE(playTone(60));
  trayItems_ = tray_.items().size();
  // The steps of a session's wipe are debug lines of the recording category.
  env_.insert("QT_LOGGING_RULES", "norvo.recording.debug=true");
  NorvoProcess norvo(program_, env_);
  const qint64 pid = norvo.process().processId();

  ASSERT_TRUE(pressStart(norvo)) << norvo.output().constData();
  ASSERT_TRUE(norvo.WaitFor("Recording not started: Mic start failed", kTimeoutMs)) << norvo.output().constData();
  // The reason is on the screen, not only in the log.
  EXPECT_TRUE(testing::waitUntil([&] { return shows(pid, "Mic start failed: -5"); }, 10000))
      << norvo.output().constData();
  const QStringList refused = startedSessions(norvo.output());
  ASSERT_EQ(refused.size(), 1) << norvo.output().constData();
  // Nothing of it is left to be taken up again: no chunk folder, no
  // unfinished session at the service.
  ASSERT_TRUE(norvo.WaitFor("Complete cleanup finished for session", kTimeoutMs)) << norvo.output().constData();
  EXPECT_FALSE(QFileInfo::exists(home_.filePath("Documents/audio_raw/" + refused[0])));

  // The microphone is back as the default source: the next start records.
  ASSERT_TRUE(pactl({"set-default-source", "norvo_mic_in"}));
  ASSERT_TRUE(pressStart(norvo)) << norvo.output().constData();
  ASSERT_TRUE(testing::waitUntil([&] { return startedSessions(norvo.output()).size() == 2; }, kTimeoutMs))
      << norvo.output().constData();
  const QString recorded = startedSessions(norvo.output())[1];
  EXPECT_NE(recorded, refused[0]) << "a new recording, not the refused one taken up again";
  EXPECT_FALSE(norvo.output().contains("Found active session")) << norvo.output().constData();
  ASSERT_TRUE(testing::waitUntil([&] { return liveSession(recorded).value("audioSeconds", 0.0) >= 3.0; }, kTimeoutMs))
      << liveSession(recorded).dump() << norvo.output().constData();
  // The service writes what it received to its file when the socket closes.
  norvo.process().terminate();
  if (!norvo.Finish()) norvo.process().kill();
  const nlohmann::json session = liveSession(recorded);
  const double sounding = soundingSeconds(QString::fromStdString(session.value("wav", "")));
  EXPECT_GE(sounding, 2.0) << session.dump();
  // The refused session never got audio.
  EXPECT_EQ(liveSession(refused[0]).value("audioSeconds", 0.0), 0.0) << liveSession(refused[0]).dump();
}

}  // namespace
}  // namespace norvo
