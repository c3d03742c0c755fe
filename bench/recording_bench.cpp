// CPU while recording, per second of audio, of the real client: the built
// `norvo` with its app module, installed in a throw-away home with a
// signed-in user, against the dev service and a private PulseAudio daemon.
// A tone plays into both null sinks (the speaker and the microphone) all
// along, so the pipeline has sound and the level meter moves. The recording
// is started as a person starts it: the tray icon clicked, "Start recording"
// pressed in the tray popover.
//
// Once audio reaches the service, two phases of --seconds each (default 60):
//   - the main window shown (mapped, nothing over it);
//   - the main window closed to the tray (its close button: the client hides
//     it and keeps recording). The window is closed from outside, with the
//     X11 close request a window manager sends.
// Each phase reports CPU-seconds (utime + stime from /proc) per audio-second
// of `norvo` alone and of `norvo` with every process below it (the browser
// engine's processes), beside two `parec`s recording the same two sources
// (the microphone source and the speaker's monitor, in the format the client
// asks for) over the same seconds of the same run: the floor any recorder
// pays. The audio the service received over the phase is reported as a
// check on the seconds counted.
//
// The tray popover is reached over the accessibility bus, so the client runs
// with its accessibility bridge on; the browser engine is told not to build
// the page's accessibility tree, as it does not for a user without a screen
// reader, so the page costs what it costs people.
//
// Run under a display with a session bus (the accessibility bus comes with
// it), on a machine where the dev service's port (NORVO_DEV_PORT) is free,
// e.g. in a private network namespace:
//   unshare -n bash -c 'ip link set lo up && dbus-run-session --
//     xvfb-run -a -s "-screen 0 1920x1080x24" build-release/recording_bench --seconds 60'
// (one line).
// A private PulseAudio daemon is started for the run (scripts/pulse-test-env).

#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/norvo_end_to_end.h"

namespace {

using norvo::testing::NorvoEndToEnd;
using norvo::testing::NorvoProcess;

int g_seconds = 60;

// The CPU figures the client should reach (norvo and its browser processes).
constexpr double kGoalShown = 0.15;
constexpr double kGoalHidden = 0.06;
// The live socket carries 50 ms frames of audio.
constexpr double kFrameSeconds = 0.05;

// ---- Processor time from /proc ----------------------------------------------------

struct ProcStat {
  bool ok = false;
  qint64 parent = -1;
  double cpu = 0;  // utime + stime, seconds
  QString name;    // the command name
};

ProcStat readStat(const QString& path) {
  ProcStat s;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return s;
  const QByteArray text = f.readAll();
  // The command name may hold blanks and brackets: fields are counted after
  // its last ")".
  const qsizetype open = text.indexOf('('), close = text.lastIndexOf(')');
  if (open < 0 || close < open) return s;
  const QList<QByteArray> fields = text.mid(close + 2).split(' ');
  if (fields.size() < 13) return s;
  static const double ticks = double(::sysconf(_SC_CLK_TCK));
  s.ok = true;
  s.name = QString::fromUtf8(text.mid(open + 1, close - open - 1));
  s.parent = fields[1].toLongLong();
  s.cpu = (fields[11].toDouble() + fields[12].toDouble()) / ticks;
  return s;
}

ProcStat processStat(qint64 pid) { return readStat(QStringLiteral("/proc/%1/stat").arg(pid)); }

// What a process is, for the report: its id and command name, and the
// browser engine's process type when it has one (the engine rewrites its
// command line into one text, so blanks separate the arguments too).
QString describeProcess(qint64 pid, const QString& name) {
  QString text = QStringLiteral("%1 %2").arg(pid).arg(name);
  QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return text;
  QByteArray cmdline = f.readAll();
  cmdline.replace('\0', ' ');
  for (const QByteArray& arg : cmdline.split(' '))
    if (arg.startsWith("--type=")) return text + " " + QString::fromUtf8(arg.mid(7));
  return text;
}

// Every process below `root` (not `root` itself), with its processor time.
std::map<qint64, ProcStat> descendants(qint64 root) {
  std::map<qint64, ProcStat> all;
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool ok = false;
    const qint64 pid = entry.toLongLong(&ok);
    if (!ok) continue;
    if (ProcStat s = processStat(pid); s.ok) all[pid] = s;
  }
  std::map<qint64, ProcStat> out;
  for (const auto& [pid, stat] : all) {
    int depth = 0;
    for (qint64 up = stat.parent; up > 1 && depth < 64; ++depth) {
      if (up == root) {
        out[pid] = stat;
        break;
      }
      auto it = all.find(up);
      up = it == all.end() ? -1 : it->second.parent;
    }
  }
  return out;
}

// Processor time of the threads of `pid`, summed by thread name with its
// number left off ("llvmpipe-3" counts as "llvmpipe").
std::map<QString, double> threadsByName(qint64 pid) {
  static const QRegularExpression number(QStringLiteral("[-$#]?\\d+$"));
  std::map<QString, double> out;
  const QString dir = QStringLiteral("/proc/%1/task").arg(pid);
  for (const QString& tid : QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    if (ProcStat s = readStat(dir + "/" + tid + "/stat"); s.ok) out[QString(s.name).remove(number)] += s.cpu;
  return out;
}

// ---- The X display: the client's main window ------------------------------------------

// Finds the client's main window among the display's top-level windows and
// asks it to close, as a window manager does when its close button is
// clicked.
class Display {
 public:
  Display() {
    int screenNumber = 0;
    conn_ = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(conn_)) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (it.rem) root_ = it.data->root;
  }
  ~Display() {
    if (conn_) xcb_disconnect(conn_);
  }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  bool ok() const { return conn_ && !xcb_connection_has_error(conn_) && root_; }

  // The largest ordinary top-level window of `pid` (not a panel, popup or
  // tool window), a shown one before any hidden one; 0 when there is none.
  // Asked again each time: Qt makes the window anew when the browser's view
  // joins it.
  xcb_window_t mainWindowOf(qint64 pid) {
    if (!ok()) return 0;
    const xcb_atom_t pidAtom = atom("_NET_WM_PID"), typeAtom = atom("_NET_WM_WINDOW_TYPE"),
                     normal = atom("_NET_WM_WINDOW_TYPE_NORMAL");
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr);
    if (!tree) return 0;
    xcb_window_t best = 0;
    long bestArea = 0;
    bool bestShown = false;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      const xcb_window_t w = children[i];
      const std::vector<uint32_t> pids = cardinals(w, pidAtom, XCB_ATOM_CARDINAL);
      if (pids.empty() || pids[0] != pid) continue;
      auto* attributes = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr);
      const bool overrideRedirect = !attributes || attributes->override_redirect;
      free(attributes);
      if (overrideRedirect) continue;
      const std::vector<uint32_t> types = cardinals(w, typeAtom, XCB_ATOM_ATOM);
      if (!types.empty() && std::find(types.begin(), types.end(), normal) == types.end()) continue;
      auto* geometry = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr);
      const long area = geometry ? long(geometry->width) * geometry->height : 0;
      free(geometry);
      const bool shown = viewable(w);
      if ((shown && !bestShown) || (shown == bestShown && area > bestArea)) {
        best = w;
        bestArea = area;
        bestShown = shown;
      }
    }
    free(tree);
    return best;
  }

  // Every top-level window (of `pid` only, when given), one
  // "window ID pid PID WxH shown|not shown" a line.
  std::string describe(qint64 pid = 0) {
    if (!ok()) return "no display\n";
    const xcb_atom_t pidAtom = atom("_NET_WM_PID");
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr);
    if (!tree) return "no window tree\n";
    std::string text;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      const std::vector<uint32_t> pids = cardinals(children[i], pidAtom, XCB_ATOM_CARDINAL);
      if (pid && (pids.empty() || pids[0] != pid)) continue;
      auto* geometry = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, children[i]), nullptr);
      text += "window " + std::to_string(children[i]) + " pid " + (pids.empty() ? "-" : std::to_string(pids[0])) +
              " " + (geometry ? std::to_string(geometry->width) + "x" + std::to_string(geometry->height) : "?") +
              (viewable(children[i]) ? " shown" : " not shown") + "\n";
      free(geometry);
    }
    free(tree);
    return text;
  }

  // True when `window` is mapped and its ancestors too (it can be seen).
  bool viewable(xcb_window_t window) {
    if (!ok() || !window) return false;
    auto* attributes = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr);
    const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attributes);
    return shown;
  }

  // Sends WM_DELETE_WINDOW to `window`; false when it does not take it.
  bool requestClose(xcb_window_t window) {
    if (!ok() || !window) return false;
    const xcb_atom_t protocols = atom("WM_PROTOCOLS"), deleteWindow = atom("WM_DELETE_WINDOW");
    const std::vector<uint32_t> taken = cardinals(window, protocols, XCB_ATOM_ATOM);
    if (std::find(taken.begin(), taken.end(), deleteWindow) == taken.end()) return false;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = protocols;
    event.data.data32[0] = deleteWindow;
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(conn_, false, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    return xcb_flush(conn_) > 0;
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return a;
  }
  // A 32-bit list property of `window`; empty when it has none.
  std::vector<uint32_t> cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    auto* reply =
        xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, window, property, type, 0, 64), nullptr);
    std::vector<uint32_t> out;
    if (reply && reply->format == 32) {
      const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply));
      out.assign(values, values + xcb_get_property_value_length(reply) / 4);
    }
    free(reply);
    return out;
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
};

// ---- Helpers ------------------------------------------------------------------------

// Runs the event loop for `ms` (the tray, the client's output and the
// players keep being served).
void pause(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs, int pollMs = 100) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    pause(pollMs);
  }
  return true;
}

// A helper program that dies with the benchmark.
std::unique_ptr<QProcess> startTool(const QString& program, const QStringList& args, const QString& output = {}) {
  auto p = std::make_unique<QProcess>();
  p->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  p->setStandardOutputFile(output.isEmpty() ? QProcess::nullDevice() : output);
  p->setStandardErrorFile(QProcess::nullDevice());
  p->start(program, args);
  if (!p->waitForStarted(10000)) return nullptr;
  return p;
}

// Raw 16-bit mono sound at 24 kHz: a voiced tone at `pitch` whose loudness
// rises and falls a few times a second, as speech does.
bool writeTone(const QString& path, int seconds, double pitch) {
  constexpr int kRate = 24000;
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  QByteArray block(kRate * 2, Qt::Uninitialized);
  for (int second = 0; second < seconds; ++second) {
    for (int i = 0; i < kRate; ++i) {
      const double t = second + double(i) / kRate;
      const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3.1 * t) * std::sin(2 * M_PI * 0.37 * t);
      const double v = envelope * (0.6 * std::sin(2 * M_PI * pitch * t) + 0.3 * std::sin(2 * M_PI * 4 * pitch * t));
      qToLittleEndian<qint16>(static_cast<qint16>(v * 12000), block.data() + 2 * i);
    }
    if (f.write(block) != block.size()) return false;
  }
  return true;
}

// The sample spec of a PulseAudio source ("2ch 44100Hz") from pactl.
struct SourceSpec {
  int channels = 0;
  int rate = 0;
};
std::optional<SourceSpec> sourceSpec(const QString& source) {
  QProcess pactl;
  pactl.start("pactl", {"list", "short", "sources"});
  if (!pactl.waitForFinished(10000)) return std::nullopt;
  static const QRegularExpression spec(QStringLiteral("(\\d+)ch\\s+(\\d+)Hz"));
  for (const QString& line : QString::fromUtf8(pactl.readAllStandardOutput()).split('\n')) {
    const QStringList columns = line.split('\t');
    if (columns.size() < 4 || columns[1] != source) continue;
    const auto m = spec.match(columns[3]);
    if (m.hasMatch()) return SourceSpec{m.captured(1).toInt(), m.captured(2).toInt()};
  }
  return std::nullopt;
}

// ---- The recording under measurement ------------------------------------------------

struct Parec {
  std::unique_ptr<QProcess> process;
  QString output;
  double bytesPerSecond = 0;
};

struct Rig {
  QTemporaryDir work;
  NorvoEndToEnd client;
  std::unique_ptr<NorvoProcess> norvo;
  Display display;
  QString sessionId;
  std::vector<std::unique_ptr<QProcess>> players;
  std::vector<Parec> parecs;

  // Audio frames the service holds for the session; -1 when it did not say.
  long framesReceived() {
    const auto body = client.get("/dev/audio-stream/sessions/" + sessionId);
    if (!body) return -1;
    const auto j = nlohmann::json::parse(body->toStdString(), nullptr, false);
    return j.is_object() ? j.value("audioIds", -1L) : -1;
  }
  bool running() { return norvo && norvo->process().state() != QProcess::NotRunning; }
};

// What one phase measured.
struct Phase {
  std::string name;
  double goal = 0;
  double wallSeconds = 0;
  double serviceSeconds = 0;
  double parecSeconds = 0;
  double norvo = 0;
  double norvoAndChildren = 0;
  double parec = 0;
  int children = 0;
  int childrenGone = 0;
  std::string windows;  // norvo's top-level windows during the phase
  std::vector<std::pair<QString, double>> processes;  // below norvo, per audio-second
  std::vector<std::pair<QString, double>> threads;    // of norvo, per audio-second
};
std::vector<Phase> g_phases;
Rig* g_rig = nullptr;

std::string startRecording(Rig& rig) {
  if (!rig.work.isValid()) return "no temporary folder";
  if (!rig.display.ok()) return "cannot open the X display";

  // Sound in both null sinks all along: the microphone and what plays.
  const int toneSeconds = 2 * g_seconds + 300;
  const QString mic = rig.work.filePath("mic.raw"), speaker = rig.work.filePath("speaker.raw");
  if (!writeTone(mic, toneSeconds, 180) || !writeTone(speaker, toneSeconds, 330)) return "cannot write the tones";
  for (const auto& [sink, file] : {std::pair{"norvo_mic", mic}, std::pair{"norvo_speaker", speaker}}) {
    auto player = startTool("pacat", {"--playback", QStringLiteral("--device=%1").arg(QLatin1String(sink)), "--raw",
                                      "--rate=24000", "--channels=1", "--format=s16le", file});
    if (!player) return "pacat did not start";
    rig.players.push_back(std::move(player));
  }

  if (std::string error = rig.client.setUp(); !error.empty()) return error;
  if (!rig.client.signIn()) return "cannot sign the user in";
  rig.norvo = rig.client.launch();
  if (!rig.norvo->process().waitForStarted(20000)) return "norvo did not start";
  const qint64 pid = rig.norvo->Pid();
  if (!waitUntil([&] { return !rig.running() || rig.display.viewable(rig.display.mainWindowOf(pid)); }, 60000) ||
      !rig.running())
    return "the main window of " + std::to_string(pid) + " never showed (norvo " +
           rig.norvo->Ending().toStdString() + ")\n" + rig.display.describe() + rig.norvo->output().toStdString();
  if (!rig.client.clickTrayIcon()) return "no tray icon\n" + rig.norvo->output().toStdString();
  if (!NorvoEndToEnd::press(*rig.norvo, "Start recording"))
    return "no \"Start recording\" in the tray popover\n" + NorvoEndToEnd::describeControls(*rig.norvo);
  const QByteArray mark = "Session started | sessionId=";
  if (!rig.norvo->WaitFor(mark, 30000)) return "the recording did not start\n" + rig.norvo->output().toStdString();
  {
    const QByteArray& out = rig.norvo->output();
    qsizetype at = out.indexOf(mark) + mark.size(), end = at;
    while (end < out.size() && QChar(out.at(end)).isLetterOrNumber()) ++end;
    rig.sessionId = QString::fromUtf8(out.mid(at, end - at));
  }
  if (!waitUntil([&] { return rig.framesReceived() >= 20; }, 30000))
    return "no audio reached the service\n" + rig.norvo->output().toStdString();

  // The reference: the same two sources, in the format the client asks for
  // (32-bit float at the source's own rate and channels).
  for (const QString& source : {QStringLiteral("norvo_mic_in"), QStringLiteral("norvo_speaker.monitor")}) {
    const auto spec = sourceSpec(source);
    if (!spec) return "no PulseAudio source " + source.toStdString();
    Parec p;
    p.output = rig.work.filePath(source + ".raw");
    p.bytesPerSecond = double(spec->rate) * spec->channels * 4;
    p.process = startTool("parec", {QStringLiteral("--device=%1").arg(source), "--raw", "--format=float32le",
                                    QStringLiteral("--rate=%1").arg(spec->rate),
                                    QStringLiteral("--channels=%1").arg(spec->channels)},
                          p.output);
    if (!p.process) return "parec did not start";
    rig.parecs.push_back(std::move(p));
  }
  // Start-up settles (the popover closes, the first chunk files are written)
  // before anything is counted.
  pause(5000);
  if (!rig.running()) return "norvo ended\n" + rig.norvo->output().toStdString();
  return {};
}

// One phase: the main window shown or closed to the tray, for g_seconds.
void measure(benchmark::State& state, bool shown) {
  Rig& rig = *g_rig;
  const qint64 pid = rig.norvo->Pid();
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "recording_bench: %s\n%s%s\n", why.c_str(), rig.display.describe().c_str(),
                 rig.norvo->output().constData());
    state.SkipWithError(why.c_str());
  };
  if (shown && !rig.display.viewable(rig.display.mainWindowOf(pid))) {
    // The desktop entry's "Open Norvo": the running client shows its window.
    rig.client.launch({"--open"})->WaitForExit(20000);
    if (!waitUntil([&] { return rig.display.viewable(rig.display.mainWindowOf(pid)); }, 20000))
      return fail("the main window does not show");
  }
  if (!shown) {
    const xcb_window_t window = rig.display.mainWindowOf(pid);
    if (!rig.display.viewable(window)) return fail("the main window is not shown before it is closed");
    if (!rig.display.requestClose(window)) return fail("the main window takes no close request");
    if (!waitUntil([&] { return !rig.running() || !rig.display.viewable(window); }, 20000))
      return fail("the main window does not close");
    if (!rig.running()) return fail("closing the main window ended norvo");
  }
  pause(3000);

  for (auto _ : state) {
    std::map<qint64, double> parecBefore;
    for (const Parec& p : rig.parecs) parecBefore[p.process->processId()] = processStat(p.process->processId()).cpu;
    std::vector<qint64> parecBytesBefore;
    for (const Parec& p : rig.parecs) parecBytesBefore.push_back(QFileInfo(p.output).size());
    const long framesBefore = rig.framesReceived();
    const double norvoBefore = processStat(pid).cpu;
    const auto childrenBefore = descendants(pid);
    const auto threadsBefore = threadsByName(pid);
    QElapsedTimer wall;
    wall.start();

    pause(g_seconds * 1000);

    const double norvoAfter = processStat(pid).cpu;
    const auto childrenAfter = descendants(pid);
    const auto threadsAfter = threadsByName(pid);
    const double seconds = wall.nsecsElapsed() / 1e9;
    const long framesAfter = rig.framesReceived();
    double parec = 0, parecSeconds = 1e9;
    for (size_t i = 0; i < rig.parecs.size(); ++i) {
      const qint64 p = rig.parecs[i].process->processId();
      parec += processStat(p).cpu - parecBefore[p];
      parecSeconds = std::min(parecSeconds, (QFileInfo(rig.parecs[i].output).size() - parecBytesBefore[i]) /
                                                rig.parecs[i].bytesPerSecond);
    }
    if (!rig.running()) return fail("norvo ended during the phase");
    for (const auto& player : rig.players)
      if (player->state() == QProcess::NotRunning) return fail("a tone stopped playing during the phase");

    Phase phase;
    phase.name = shown ? "window shown" : "window closed to the tray";
    phase.goal = shown ? kGoalShown : kGoalHidden;
    phase.wallSeconds = seconds;
    phase.serviceSeconds = framesBefore >= 0 && framesAfter >= 0 ? (framesAfter - framesBefore) * kFrameSeconds : -1;
    phase.parecSeconds = parecSeconds;
    double children = 0;
    std::map<QString, double> byKind;
    for (const auto& [child, after] : childrenAfter) {
      auto it = childrenBefore.find(child);
      const double grown = after.cpu - (it == childrenBefore.end() ? 0.0 : it->second.cpu);
      children += grown;
      byKind[describeProcess(child, after.name)] += grown;
    }
    phase.children = int(childrenAfter.size());
    phase.windows = rig.display.describe(pid);
    for (const auto& [child, before] : childrenBefore)
      if (!childrenAfter.count(child)) ++phase.childrenGone;  // its last moments are not counted
    phase.norvo = (norvoAfter - norvoBefore) / seconds;
    phase.norvoAndChildren = (norvoAfter - norvoBefore + children) / seconds;
    phase.parec = parec / seconds;
    for (const auto& [kind, cpu] : byKind) phase.processes.emplace_back(kind, cpu / seconds);
    for (const auto& [name, cpu] : threadsAfter) {
      auto it = threadsBefore.find(name);
      phase.threads.emplace_back(name, (cpu - (it == threadsBefore.end() ? 0.0 : it->second)) / seconds);
    }
    auto byCpu = [](const auto& a, const auto& b) { return a.second > b.second; };
    std::sort(phase.processes.begin(), phase.processes.end(), byCpu);
    std::sort(phase.threads.begin(), phase.threads.end(), byCpu);

    state.SetIterationTime(seconds);
    state.counters["norvo_cpu_per_audio_s"] = phase.norvo;
    state.counters["norvo_and_children_cpu_per_audio_s"] = phase.norvoAndChildren;
    state.counters["parec_cpu_per_audio_s"] = phase.parec;
    state.counters["goal_norvo_and_children"] = phase.goal;
    state.counters["norvo_and_children_vs_parec"] = phase.parec > 0 ? phase.norvoAndChildren / phase.parec : 0;
    state.counters["audio_s"] = phase.wallSeconds;
    state.counters["service_audio_s"] = phase.serviceSeconds;
    state.counters["parec_audio_s"] = phase.parecSeconds;
    state.counters["child_processes"] = phase.children;
    g_phases.push_back(std::move(phase));
  }
}

void BM_RecordingWindowShown(benchmark::State& state) { measure(state, true); }
void BM_RecordingWindowClosedToTray(benchmark::State& state) { measure(state, false); }

void printSummary() {
  if (g_phases.empty()) return;
  std::printf("\nCPU-s per audio-second (utime+stime from /proc), same run:\n");
  std::printf("%-26s %8s %12s %8s %8s %10s %10s %10s\n", "phase", "norvo", "norvo+child", "goal", "parec",
              "audio_s", "service_s", "parec_s");
  for (const Phase& p : g_phases)
    std::printf("%-26s %8.3f %12.3f %8.3f %8.4f %10.1f %10.1f %10.1f  %s\n", p.name.c_str(), p.norvo,
                p.norvoAndChildren, p.goal, p.parec, p.wallSeconds, p.serviceSeconds, p.parecSeconds,
                p.norvoAndChildren <= p.goal ? "goal met" : "goal not met");
  for (const Phase& p : g_phases) {
    std::printf("\n%s: %.1fx parec; processes below norvo (%d, %d gone during the phase):\n", p.name.c_str(),
                p.parec > 0 ? p.norvoAndChildren / p.parec : 0.0, p.children, p.childrenGone);
    for (const auto& [kind, cpu] : p.processes) std::printf("  %-40s %8.3f\n", qUtf8Printable(kind), cpu);
    std::printf("  norvo's top-level windows at the end of the phase:\n");
    for (const QString& line : QString::fromStdString(p.windows).split('\n', Qt::SkipEmptyParts))
      std::printf("    %s\n", qUtf8Printable(line));
    std::printf("  norvo's busiest threads:\n");
    for (size_t i = 0; i < p.threads.size() && i < 8; ++i)
      std::printf("  %-40s %8.3f\n", qUtf8Printable(p.threads[i].first), p.threads[i].second);
  }
  std::fflush(stdout);
}

// "--seconds N" or "--seconds=N"; removed from the arguments Google
// Benchmark sees (it refuses flags it does not know).
std::vector<char*> takeSeconds(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const QByteArray arg(argv[i]);
    if (arg == "--seconds" && i + 1 < argc) {
      g_seconds = std::max(1, std::atoi(argv[++i]));
    } else if (arg.startsWith("--seconds=")) {
      g_seconds = std::max(1, arg.mid(10).toInt());
    } else {
      rest.push_back(argv[i]);
    }
  }
  return rest;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = takeSeconds(argc, argv);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

  if (std::string missing = NorvoEndToEnd::missingEnvironment(); !missing.empty()) {
    std::fprintf(stderr, "recording_bench: %s (run under dbus-run-session and xvfb-run)\n", missing.c_str());
    return 1;
  }
  // Accessibility is on in the client only so the popover can be pressed;
  // the page's own accessibility tree stays off, as for most users.
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", (flags.isEmpty() ? flags : flags + ' ') + "--disable-renderer-accessibility");

  QTemporaryDir pulseRoot;
  const QString pulseDir = pulseRoot.filePath("pulse");
  {
    QProcess start;
    start.start(QStringLiteral(NORVO_SOURCE_DIR "/scripts/pulse-test-env"), {"start", pulseDir});
    if (!start.waitForFinished(30000) || start.exitCode() != 0) {
      std::fprintf(stderr, "recording_bench: the private PulseAudio daemon did not start\n");
      return 1;
    }
    for (const QByteArray& line : start.readAllStandardOutput().split('\n')) {
      const QByteArray l = line.startsWith("export ") ? line.mid(7) : line;
      const int eq = l.indexOf('=');
      if (eq > 0) qputenv(l.left(eq).constData(), l.mid(eq + 1));
    }
  }

  int status = 0;
  {
    QCoreApplication app(count, args.data());
    // The tests' helpers turn GLib's loop off for their own process (the
    // accessibility library takes it); the client runs as users run it.
    qunsetenv("QT_NO_GLIB");
    Rig rig;
    g_rig = &rig;
    const std::string failure = startRecording(rig);
    if (!failure.empty()) {
      std::fprintf(stderr, "recording_bench: %s\n", failure.c_str());
      status = 1;
    } else {
      std::printf("recording session %s, %d s per phase\n", qUtf8Printable(rig.sessionId), g_seconds);
      benchmark::RegisterBenchmark("BM_RecordingWindowShown", BM_RecordingWindowShown)
          ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
      benchmark::RegisterBenchmark("BM_RecordingWindowClosedToTray", BM_RecordingWindowClosedToTray)
          ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
      benchmark::RunSpecifiedBenchmarks();
      printSummary();
    }
    if (rig.norvo && rig.running()) {
      // The quit people and sessions use; the recording stays in the
      // throw-away home.
      rig.norvo->Signal(SIGTERM);
      if (!rig.norvo->WaitForExit(30000)) std::fprintf(stderr, "recording_bench: norvo did not end on SIGTERM\n");
    }
    for (Parec& p : rig.parecs) p.process->kill(), p.process->waitForFinished(5000);
    for (auto& player : rig.players) player->kill(), player->waitForFinished(5000);
    g_rig = nullptr;
  }
  benchmark::Shutdown();
  QProcess stop;
  stop.setStandardOutputFile(QProcess::nullDevice());
  stop.setStandardErrorFile(QProcess::nullDevice());
  stop.start(QStringLiteral(NORVO_SOURCE_DIR "/scripts/pulse-test-env"), {"stop", pulseDir});
  stop.waitForFinished(30000);
  return status;
}
