// The real client's panels, as the X server holds them once each is shown:
// the tray popover (opened from the tray icon), the recording pill (shown
// when the person turns to another program) and the meeting popup (a meeting
// app records the microphone) are tool windows that stay out of the taskbar
// and the pager; the main window keeps its taskbar entry. The test display
// runs no window manager, so a state read there is the one the client wrote
// on the window before mapping it: nothing else would have put it there.

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <csignal>

#include "common/event_loop.h"
#include "common/norvo_end_to_end.h"
#include "core/recording/meeting_detection_service.h"

namespace norvo {
namespace {

using testing::NorvoEndToEnd;
using testing::NorvoProcess;
using testing::waitUntil;

// What the X server holds of one top-level window.
struct WindowFacts {
  QString id;  // empty when no such window exists
  bool viewable = false;
  QStringList types;   // _NET_WM_WINDOW_TYPE atoms, the preferred one first
  QStringList states;  // _NET_WM_STATE atoms
};

QString Output(const QString& program, const QStringList& args) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, args);
  process.waitForFinished(10000);
  return QString::fromUtf8(process.readAll());
}

// The window named `name` of class "norvo" (Qt's own helper windows carry
// the program's name as their title too, but not its class).
WindowFacts Facts(const QString& name) {
  WindowFacts facts;
  const QString tree = Output("xwininfo", {"-root", "-tree"});
  const QRegularExpression line("(0x[0-9a-f]+) \"" + QRegularExpression::escape(name) + "\": \\(\"norvo\" \"norvo\"\\)");
  facts.id = line.match(tree).captured(1);
  if (facts.id.isEmpty()) return facts;
  facts.viewable = Output("xwininfo", {"-id", facts.id}).contains("IsViewable");
  const QString props = Output("xprop", {"-id", facts.id, "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE"});
  for (const QString& l : props.split('\n')) {
    QStringList* list = l.startsWith("_NET_WM_WINDOW_TYPE(ATOM) = ") ? &facts.types
                        : l.startsWith("_NET_WM_STATE(ATOM) = ")     ? &facts.states
                                                                     : nullptr;
    if (!list) continue;
    for (const QString& atom : l.mid(l.indexOf('=') + 2).split(','))
      if (!atom.trimmed().isEmpty()) *list << atom.trimmed();
  }
  return facts;
}

std::string Describe(const WindowFacts& facts) {
  return (facts.id + " viewable=" + (facts.viewable ? "yes" : "no") + " type=" + facts.types.join(' ') +
          " state=" + facts.states.join(' '))
      .toStdString();
}

TEST(PanelTaskbarEndToEnd, EveryShownPanelSkipsTheTaskbarAndThePagerAndTheMainWindowDoesNot) {
  if (const std::string missing = NorvoEndToEnd::missingEnvironment(); !missing.empty())
    GTEST_SKIP() << missing << " (scripts/test provides it)";
  if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) GTEST_SKIP() << "needs the private PulseAudio of scripts/test";
  for (const char* tool : {"xwininfo", "xprop", "xdotool", "parecord"})
    ASSERT_FALSE(QStandardPaths::findExecutable(tool).isEmpty()) << tool << " is missing";

  NorvoEndToEnd client;
  const std::string error = client.setUp();
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_TRUE(client.signIn());
  client.setEnv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
  auto norvo = client.launch();
  ASSERT_TRUE(norvo->WaitFor("[host] main window ready")) << norvo->output().constData();
  ASSERT_TRUE(norvo->WaitFor("MeetingDetectionService started")) << norvo->output().constData();

  const auto expectTool = [&](const char* name) {
    SCOPED_TRACE(name);
    WindowFacts facts;
    EXPECT_TRUE(waitUntil([&] { return (facts = Facts(name)).viewable; }, 30000))
        << Describe(facts) << "\n" << norvo->output().constData();
    EXPECT_EQ(facts.types.value(0), "_NET_WM_WINDOW_TYPE_UTILITY") << Describe(facts);
    EXPECT_TRUE(facts.states.contains("_NET_WM_STATE_SKIP_TASKBAR")) << Describe(facts);
    EXPECT_TRUE(facts.states.contains("_NET_WM_STATE_SKIP_PAGER")) << Describe(facts);
    // Qt's own state for a panel that stays on top is kept beside ours.
    EXPECT_TRUE(facts.states.contains("_NET_WM_STATE_ABOVE")) << Describe(facts);
  };

  // The tray popover, from the tray icon.
  ASSERT_TRUE(client.clickTrayIcon()) << norvo->output().constData();
  expectTool("Norvo Tray");

  // The pill, once the keyboard focus goes to the desktop (another program).
  const QString root = Output("xdotool", {"search", "--maxdepth", "0", "--name", ""}).split('\n').value(0).trimmed();
  ASSERT_FALSE(root.isEmpty());
  ASSERT_EQ(QProcess::execute("xdotool", {"windowfocus", "--sync", root}), 0);
  expectTool("Norvo Pill");

  // The meeting popup: a program under a meeting app's binary name records
  // the microphone, once the detection's start-up grace is over.
  QTemporaryDir bin;
  ASSERT_TRUE(bin.isValid());
  const QString meetingApp = bin.filePath("firefox");
  ASSERT_TRUE(QFile::copy(QStandardPaths::findExecutable("parecord"), meetingApp));
  QProcess call;
  call.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  call.setStandardOutputFile(QProcess::nullDevice());
  // (The client keeps running meanwhile: the wait ends only with it.)
  ASSERT_FALSE(norvo->WaitForExit(static_cast<int>(MeetingDetectionService::kStartupGraceMs) + 1000))
      << norvo->output().constData();
  call.start(meetingApp, {"--record", "--raw", "--device=norvo_mic_in", "--format=s16le", "--rate=24000",
                          "--channels=1"});
  ASSERT_TRUE(call.waitForStarted(10000));
  expectTool("Norvo Meeting");
  call.kill();
  call.waitForFinished(5000);

  // The main window is a normal window with its taskbar entry.
  const WindowFacts main = Facts("norvo");
  ASSERT_FALSE(main.id.isEmpty());
  EXPECT_EQ(main.types.value(0), "_NET_WM_WINDOW_TYPE_NORMAL") << Describe(main);
  EXPECT_FALSE(main.states.contains("_NET_WM_STATE_SKIP_TASKBAR")) << Describe(main);
  EXPECT_FALSE(main.states.contains("_NET_WM_STATE_SKIP_PAGER")) << Describe(main);

  EXPECT_TRUE(NorvoProcess::AbortLine(norvo->output()).isEmpty()) << NorvoProcess::AbortLine(norvo->output()).constData();
}

}  // namespace
}  // namespace norvo
