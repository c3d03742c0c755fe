#pragma once
// How soon a recording started (or resumed) in the real client holds the
// user's sound, and whether it holds all of it until it is stopped: the
// built `norvo` with its module against the dev service and the PulseAudio
// daemon of the run (its "norvo_mic" sink is the microphone), a time-coded
// sound (time_coded_tone.h) playing into the microphone all along, and a
// control recorder (`parec`) on the same source, whose samples tell which
// moment of the sound was in the microphone at which moment of the clock.
//
// The scenario, as a person would go about it:
//   1. the dev web page's "Start", stopped with its "Stop";
//   2. the tray popover's "Start recording", paused and resumed on the page,
//      then the program is killed mid-recording;
//   3. the program started again takes the stored session up paused; the
//      page's "Resume" records on, and its "Stop" ends it;
//   4. the person turns to another program, so the recording pill shows
//      beside it: the pill's start control, and its stop control;
//   5. a meeting app (a program under a meeting app's binary name) records
//      the microphone, as a call does: the meeting popup's "Record Audio",
//      and the pill's stop control.
//   6. a call in an app whose recordings are announced: the pill's
//      record-call control, the meeting popup's "Yes" to its question
//      whether everyone was told, and the pill's stop control.
// Each press is timed just before it is made; each recording's sound is
// read from the WAV the dev service keeps of the session.
//
// Shared by the end-to-end test (tests/session) and the benchmark (bench/).
// Needs a display with the XTEST extension, a session bus with the
// accessibility bus, `pacat`, `parec`, `parecord` and `xdotool`, and
// PULSE_SERVER pointing at a daemon with the test sinks
// (scripts/pulse-test-env). Build it with tests/common/pointer_click.cpp.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/control_recorder.h"
#include "common/norvo_end_to_end.h"
#include "common/pointer_click.h"
#include "common/time_coded_tone.h"
#include "core/recording/meeting_detection_service.h"
#include "presentation/panels/recording_pill/recording_pill_view.h"

namespace norvo::testing {

// Runs the event loop for `ms` (the tray, the client's output keep being
// served).
inline void serveFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// What one span of a recording (from a start or resume to a stop, pause or
// kill) holds, in seconds of the sound.
struct SpanResult {
  std::string name;
  double startDelay = NAN;  // first sound recorded after the press (negative: sound from before it)
  // The same from the moment the client took the press up (its log line):
  // what the client itself spends, without the page's own input delay.
  double clientDelay = NAN;
  double inputDelay = NAN;  // from the press to the client taking it up
  double endShort = NAN;    // sound before the ending press that the recording lacks at its end
  double holes = 0;         // sound inside the span that the recording lacks
  double repeated = 0;      // sound inside the span that the recording holds more than once
  double covered = 0;
  std::string detail;
};

class RecordingStartRig {
 public:
  static constexpr int kRate = 24000;

  // A press (or a kill) and the moment just before it.
  struct Press {
    std::string what;
    double at = 0;
  };

  // Everything up to the client's main window with the page: empty, or what
  // did not come up.
  std::string setUp() {
    for (const char* tool : {"pacat", "parec", "parecord", "xdotool"})
      if (QStandardPaths::findExecutable(tool).isEmpty()) return std::string(tool) + " is missing";
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) return "no private PulseAudio (PULSE_SERVER)";
    if (!work_.isValid()) return "no temporary folder";
    // Five minutes of the sound, into the microphone all along.
    const QString sound = work_.filePath("sound.raw");
    {
      QFile f(sound);
      if (!f.open(QIODevice::WriteOnly) || f.write(TimeCodedTone::pcm(300, kRate)) <= 0) return "cannot write the sound";
    }
    player_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    player_.start("pacat", {"--playback", "--device=norvo_mic", "--raw", "--format=s16le", "--rate=24000",
                            "--channels=1", "--latency-msec=20", sound});
    if (!player_.waitForStarted(10000)) return "pacat did not start";
    if (!control_.start("norvo_mic_in")) return "parec did not start";

    if (std::string e = client_.setUp(); !e.empty()) return e;
    if (!client_.signIn()) return "cannot sign the user in";
    // The page's buttons reach the accessibility bus only with the engine's
    // accessibility on; the log lines carry the clock (the same one as
    // monotonicSeconds) so a slow start can be read off them.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --force-renderer-accessibility");
    qputenv("QT_MESSAGE_PATTERN", "[%{time boot}] %{message}");
    qputenv("NORVO_ALLOW_MULTIPLE_INSTANCES", "1");
    return launch();
  }

  std::string launch() {
    if (norvo_) earlier_ += norvo_->output().toStdString() + "---- started again ----\n";
    norvo_ = client_.launch();
    if (!norvo_->process().waitForStarted(20000)) return "norvo did not start";
    // The page is there once its "Start" is.
    if (!findPageButton("Start")) return "the page's \"Start\" never showed\n" + output();
    return {};
  }

  NorvoProcess& norvo() { return *norvo_; }
  // What every client of the run printed, and the presses with their moments.
  std::string output() {
    std::string out = earlier_ + (norvo_ ? norvo_->output().toStdString() : std::string());
    char line[160];
    for (const Press& p : presses_) {
      std::snprintf(line, sizeof line, "[%12.3f] (pressed: %s)\n", p.at, p.what.c_str());
      out += line;
    }
    return out;
  }

  // ---- the controls ---------------------------------------------------------

  // Clicks the page's button `name` with the pointer (its press action does
  // not reach the page's handlers); the moment is taken between moving the
  // pointer there and the click.
  bool clickPage(const std::string& name) {
    auto at = findPageButton(name);
    if (!at) return false;
    const int x = (*at)[0] + (*at)[2] / 2, y = (*at)[1] + (*at)[3] / 2;
    if (!movePointer(x, y)) return false;
    return click("page " + name);
  }

  // Presses `name` in the tray popover, opening it first when it is not
  // shown.
  bool pressPopover(const std::string& name) {
    platform::ElementPtr control = NorvoEndToEnd::findControl(*norvo_, name, 1000);
    // A click on the icon shows the popover, or hides it when it was open.
    for (int attempt = 0; !control && attempt < 2; ++attempt) {
      if (!client_.clickTrayIcon()) return false;
      control = NorvoEndToEnd::findControl(*norvo_, name, 8000);
    }
    if (!control) {
      controls_ = NorvoEndToEnd::describeControls(*norvo_);
      return false;
    }
    presses_.push_back({"popover " + name, monotonicSeconds()});
    return control->Press();
  }

  // Gives the keyboard focus to the desktop (the root window), as a person
  // does who turns from the client to another program: the main window is
  // no longer in front, and the recording pill shows.
  bool focusDesktop() {
    QProcess find;
    find.start("xdotool", {"search", "--maxdepth", "0", "--name", ""});
    if (!find.waitForFinished(10000) || find.exitCode() != 0) return false;
    const QByteArray root = find.readAllStandardOutput().split('\n').value(0).trimmed();
    if (root.isEmpty()) return false;
    QProcess focus;
    focus.start("xdotool", {"windowfocus", "--sync", QString::fromLatin1(root)});
    return focus.waitForFinished(10000) && focus.exitCode() == 0;
  }

  // Clicks the recording pill's `control` with the pointer, once the pill
  // is shown with the controls `shown` (its height tells them apart: one
  // control when idle, three while recording). The control's place comes
  // from the pill's own layout.
  bool clickPill(PillControl control, const std::vector<PillControl>& shown, const std::string& what) {
    const auto index = std::find(shown.begin(), shown.end(), control) - shown.begin();
    if (index >= static_cast<std::ptrdiff_t>(shown.size())) return false;
    const PillGeometry layout = pillGeometry(shown, kRecordingPillWidth);
    const auto at = pillExtents(layout.height);
    if (!at) {
      controls_ = NorvoEndToEnd::describeControls(*norvo_);
      return false;
    }
    const double scale = double((*at)[2]) / kRecordingPillWidth;
    const QRect r = layout.controls[static_cast<size_t>(index)];
    const int x = (*at)[0] + static_cast<int>(std::lround((r.left() + r.width() / 2.0) * scale));
    const int y = (*at)[1] + static_cast<int>(std::lround((r.top() + r.height() / 2.0) * scale));
    if (!movePointer(x, y)) return false;
    return click(what);
  }

  // Clicks `name` in the meeting popup with the pointer once the popup
  // shows it (bounded). The popup is shown transparent until its view has
  // measured itself, and placed again then: the click waits for a place
  // that holds still.
  bool clickPopup(const std::string& name, int timeoutMs = 30000) {
    QElapsedTimer timer;
    timer.start();
    std::optional<std::array<int, 4>> last;
    while (timer.elapsed() < timeoutMs && norvo_->process().state() != QProcess::NotRunning) {
      std::optional<std::array<int, 4>> at;
      for (const auto& window : platform::AtspiAccessibilityTree().WindowsOf(norvo_->Pid())) {
        if (window.title != "Norvo Meeting" || !window.visible) continue;
        platform::ForEachDescendant(window.element, 5000, [&](const platform::ElementPtr& e) {
          if (e->Type() == platform::ControlType::Button && e->Name() == name) at = e->ScreenExtents();
          return !at;
        });
      }
      if (at && (*at)[2] > 0 && (*at)[3] > 0 && last == at) {
        const int x = (*at)[0] + (*at)[2] / 2, y = (*at)[1] + (*at)[3] / 2;
        if (!movePointer(x, y)) return false;
        return click("popup " + name);
      }
      last = at;
      serveFor(200);
    }
    controls_ = NorvoEndToEnd::describeControls(*norvo_);
    return false;
  }

  // What a recording that was just started holds after `ms` of recording,
  // once stopped with the pill's stop control and ended at the service.
  struct StoppedFromPill {
    std::string id;  // the new session's
    Press stop;
    std::string error;  // empty when all went well
  };
  StoppedFromPill recordThenStopFromPill(int ms, const std::string& previousId, const std::string& what) {
    StoppedFromPill r;
    serveFor(ms);
    r.id = sessionId();
    if (r.id.empty() || r.id == previousId) {
      r.error = what + " did not start";
      return r;
    }
    const std::vector<PillControl> recording{PillControl::pauseResume, PillControl::stop, PillControl::discard};
    if (!clickPill(PillControl::stop, recording, "pill stop")) {
      r.error = "cannot click the pill's stop control; controls shown:\n" + controlsSeen();
      return r;
    }
    r.stop = presses().back();
    if (!waitForEnd(r.id)) r.error = what + "'s END was not acknowledged";
    return r;
  }

  // Starts a program under the binary name `binary` that records the
  // microphone, as a meeting app in a call does. Dies with the test.
  bool startMeetingApp(const QString& binary) {
    const QString copy = work_.filePath(binary);
    // A copy, not a link: the sound server and /proc name a program by its binary.
    if (!QFile::exists(copy) && !QFile::copy(QStandardPaths::findExecutable("parecord"), copy)) return false;
    meetingApp_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    meetingApp_.setStandardOutputFile(QProcess::nullDevice());
    meetingApp_.start(copy, {"--record", "--raw", "--device=norvo_mic_in", "--format=s16le", "--rate=24000",
                             "--channels=1"});
    return meetingApp_.waitForStarted(10000);
  }

  void stopMeetingApp() {
    if (meetingApp_.state() == QProcess::NotRunning) return;
    meetingApp_.kill();
    meetingApp_.waitForFinished(5000);
  }

  bool kill() {
    presses_.push_back({"kill", monotonicSeconds()});
    if (!norvo_->Signal(SIGKILL)) return false;
    return norvo_->WaitForExit(20000);
  }

  const std::vector<Press>& presses() const { return presses_; }
  double lastPress() const { return presses_.empty() ? 0 : presses_.back().at; }

  // The id of the session the client logged last ("Session started" or
  // "Found active session").
  std::string sessionId() {
    const QByteArray& out = norvo_->output();
    std::string id;
    qsizetype latest = -1;  // the later of the two lines names it
    for (const QByteArray& mark : {QByteArray("Session started | sessionId="), QByteArray("Found active session: ")}) {
      const qsizetype at = out.lastIndexOf(mark);
      if (at < 0 || at < latest) continue;
      latest = at;
      qsizetype end = at + mark.size();
      while (end < out.size() && QChar(out.at(end)).isLetterOrNumber()) ++end;
      id = out.mid(at + mark.size(), end - at - mark.size()).toStdString();
    }
    return id;
  }

  // The dev service's account of a live session, or an empty object.
  nlohmann::json liveSession(const std::string& id) {
    const auto body = client_.get(QString::fromStdString("/dev/audio-stream/sessions/" + id));
    if (!body) return nlohmann::json::object();
    auto j = nlohmann::json::parse(body->toStdString(), nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
  }

  // Waits (bounded, serving events) until the service acknowledged the
  // session's END; its WAV is then complete.
  bool waitForEnd(const std::string& id, int timeoutMs = 60000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
      if (liveSession(id).value("ends", 0) >= 1) return true;
      serveFor(200);
    }
    return false;
  }

  // The service's END record of session `id` (empty when it wrote none).
  nlohmann::json endRecord(const std::string& id) {
    QString path = QString::fromStdString(liveSession(id).value("wav", std::string()));
    if (!path.endsWith(".wav")) return nlohmann::json::object();
    path.chop(4);
    QFile f(path + ".end.json");
    if (!f.open(QIODevice::ReadOnly)) return nlohmann::json::object();
    auto j = nlohmann::json::parse(f.readAll().toStdString(), nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
  }

  // ---- what the recordings hold --------------------------------------------

  // The sound's moment (seconds) that was in the microphone at `at`.
  std::optional<double> soundAt(double at) {
    const auto zero = control_.firstSampleAt();
    if (!zero) return std::nullopt;
    if (controlPieces_.empty() || controlDecodedAt_ < at + 1.0) {
      controlPieces_ = TimeCodedTone::decode(control_.samples(), kRate);
      controlDecodedAt_ = monotonicSeconds();
    }
    const auto n = static_cast<std::int64_t>((at - *zero) * kRate);
    const TimeCodedTone::Piece* best = nullptr;
    std::int64_t bestDistance = INT64_MAX;
    for (const auto& p : controlPieces_) {
      const std::int64_t d = n < p.begin ? p.begin - n : (n >= p.end ? n - p.end + 1 : 0);
      if (d < bestDistance) best = &p, bestDistance = d;
    }
    if (!best || bestDistance > kRate) return std::nullopt;
    return double(n) / kRate + best->offset;
  }

  // The pieces of sound in the service's WAV of session `id` (empty when
  // there is none), as (first, last) moments of the sound in recording order.
  std::vector<std::pair<double, double>> recorded(const std::string& id, std::string* why = nullptr) {
    const auto session = liveSession(id);
    const QString path = QString::fromStdString(session.value("wav", std::string()));
    QFile f(path);
    if (path.isEmpty() || !f.open(QIODevice::ReadOnly) || f.size() < 44) {
      if (why) *why = "no WAV for " + id + ": " + session.dump();
      return {};
    }
    std::vector<std::pair<double, double>> out;
    for (const auto& p : TimeCodedTone::decode(TimeCodedTone::samplesOf(f.readAll().mid(44)), kRate))
      out.emplace_back(p.soundBegin(kRate), p.soundEnd(kRate));
    return out;
  }

  // The moment (the log's clock) of the client's first line holding
  // `marker` at or after `at`.
  std::optional<double> loggedAfter(double at, const std::string& marker) {
    const std::string out = output();
    size_t pos = 0;
    while ((pos = out.find(marker, pos)) != std::string::npos) {
      const size_t line = out.rfind('\n', pos) == std::string::npos ? 0 : out.rfind('\n', pos) + 1;
      pos += marker.size();
      if (out.compare(line, 1, "[") != 0) continue;
      const double t = std::atof(out.c_str() + line + 1);
      if (t >= at - 0.002) return t;
    }
    return std::nullopt;
  }

  // What `pieces` hold of the sound between presses `from` and `to`;
  // `marker` is the client's log line that shows it took `from` up.
  SpanResult span(const std::string& name, const std::vector<std::pair<double, double>>& pieces, const Press& from,
                  const Press& to, const std::string& marker) {
    SpanResult r;
    r.name = name;
    const auto s0 = soundAt(from.at), s1 = soundAt(to.at);
    if (!s0 || !s1) {
      r.detail = "the control recorder does not cover the span";
      return r;
    }
    // Pieces that reach into the span (from a little before its start: a
    // recording that took sound from before the press shows it).
    std::vector<std::pair<double, double>> in;
    for (const auto& [a, b] : pieces)
      if (b > *s0 - 0.5 && a < *s1 + 0.5) in.emplace_back(std::max(a, *s0 - 0.5), std::min(b, *s1 + 0.5));
    if (in.empty()) {
      r.detail = "nothing of the span recorded";
      return r;
    }
    double first = 1e300, last = -1e300;
    for (const auto& [a, b] : in) first = std::min(first, a), last = std::max(last, b);
    // Judged against the control: sound the microphone never carried (the
    // player starved on a loaded machine and skipped some) is no hole of
    // the recording's, and sound the control holds twice (the player
    // stalled) no repeat of the recording's.
    std::vector<std::pair<double, double>> heard;
    for (const auto& p : controlPieces_) heard.emplace_back(p.soundBegin(kRate), p.soundEnd(kRate));
    const auto held = unionWithin(in, first, last), carried = unionWithin(heard, first, last);
    const double holes = lengthOf(carried) - lengthOf(intersection(carried, held));
    const double repeats = std::max(0.0, overlapWithin(in, first, last) - overlapWithin(heard, first, last));
    r.startDelay = first - *s0;
    if (auto received = loggedAfter(from.at, marker)) {
      r.inputDelay = *received - from.at;
      if (auto s = soundAt(*received)) r.clientDelay = first - *s;
    }
    r.endShort = *s1 - last;
    r.holes = holes;
    r.covered = lengthOf(held);
    r.repeated = repeats;
    char text[200];
    std::snprintf(text, sizeof text, "span %.3f..%.3f s of the sound, recorded %.3f..%.3f", *s0, *s1, first, last);
    r.detail = text;
    // The pieces, for a reader looking for where sound went missing.
    for (const auto& [a, b] : pieces) {
      if (b < *s0 - 0.5 || a > *s1 + 0.5) continue;
      std::snprintf(text, sizeof text, "; piece %.3f..%.3f", a, b);
      r.detail += text;
    }
    return r;
  }

  // ---- stretches of the sound, in seconds --------------------------------

  using Stretches = std::vector<std::pair<double, double>>;

  // The moments of [lo, hi] that `pieces` hold, as sorted stretches that do
  // not overlap.
  static Stretches unionWithin(const Stretches& pieces, double lo, double hi) {
    Stretches clipped;
    for (const auto& [a, b] : pieces)
      if (std::min(b, hi) > std::max(a, lo)) clipped.emplace_back(std::max(a, lo), std::min(b, hi));
    std::sort(clipped.begin(), clipped.end());
    Stretches out;
    for (const auto& [a, b] : clipped) {
      if (!out.empty() && a <= out.back().second) out.back().second = std::max(out.back().second, b);
      else out.emplace_back(a, b);
    }
    return out;
  }
  static double lengthOf(const Stretches& s) {
    double n = 0;
    for (const auto& [a, b] : s) n += b - a;
    return n;
  }
  // Both sorted and without overlaps.
  static Stretches intersection(const Stretches& x, const Stretches& y) {
    Stretches out;
    for (size_t i = 0, j = 0; i < x.size() && j < y.size();) {
      const double a = std::max(x[i].first, y[j].first), b = std::min(x[i].second, y[j].second);
      if (b > a) out.emplace_back(a, b);
      (x[i].second < y[j].second) ? ++i : ++j;
    }
    return out;
  }
  // How much of [lo, hi] `pieces` hold more than once.
  static double overlapWithin(const Stretches& pieces, double lo, double hi) {
    double total = 0;
    for (const auto& [a, b] : pieces) total += std::max(0.0, std::min(b, hi) - std::max(a, lo));
    return std::max(0.0, total - lengthOf(unionWithin(pieces, lo, hi)));
  }

  std::optional<double> controlStartToFirstSample() const { return control_.startToFirstSample(); }

  NorvoEndToEnd& client() { return client_; }

 private:
  // Clicks where the pointer is, and notes the click as `what`.
  bool click(const std::string& what) {
    double at = 0;
    if (!clickPointer(&at)) return false;
    presses_.push_back({what, at});
    return true;
  }

  // Moves the pointer to (x, y) and waits until it is there. A move to
  // where the pointer already is would wait in vain for it to arrive.
  static bool movePointer(int x, int y) {
    QProcess where;
    where.start("xdotool", {"getmouselocation", "--shell"});
    if (where.waitForFinished(10000) && where.exitCode() == 0) {
      const QByteArray out = where.readAllStandardOutput();
      if (out.contains("X=" + QByteArray::number(x) + "\n") && out.contains("Y=" + QByteArray::number(y) + "\n"))
        return true;
    }
    return QProcess::execute("xdotool", {"mousemove", "--sync", QString::number(x), QString::number(y)}) == 0;
  }

  // The shown pill's place on the screen once it is `logicalHeight` high
  // (bounded); nullopt when it did not show so.
  std::optional<std::array<int, 4>> pillExtents(int logicalHeight, int timeoutMs = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs && norvo_->process().state() != QProcess::NotRunning) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      for (const auto& window : platform::AtspiAccessibilityTree().WindowsOf(norvo_->Pid())) {
        if (window.title != "Norvo Pill" || !window.visible) continue;
        const auto at = window.element->ScreenExtents();
        if (!at || (*at)[2] <= 0) continue;
        // Width and height scale alike; a pixel of rounding either way.
        if (std::abs((*at)[3] * kRecordingPillWidth - logicalHeight * (*at)[2]) <= kRecordingPillWidth) {
          // The view takes up the state it was placed for on its next turn.
          serveFor(300);
          return at;
        }
      }
      norvo_->WaitForExit(100);
    }
    return std::nullopt;
  }

  std::optional<std::array<int, 4>> findPageButton(const std::string& name, int timeoutMs = 60000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs && norvo_->process().state() != QProcess::NotRunning) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      for (const auto& window : platform::AtspiAccessibilityTree().WindowsOf(norvo_->Pid())) {
        std::optional<std::array<int, 4>> at;
        platform::ForEachDescendant(window.element, 20000, [&](const platform::ElementPtr& e) {
          if (e->Type() == platform::ControlType::Button && e->Name() == name) at = e->ScreenExtents();
          return !at;
        });
        if (at && (*at)[2] > 0 && (*at)[3] > 0) return at;
      }
      norvo_->WaitForExit(100);
    }
    return std::nullopt;
  }

  QTemporaryDir work_;
  NorvoEndToEnd client_;
  std::unique_ptr<NorvoProcess> norvo_;
  QProcess player_;
  QProcess meetingApp_;
  ControlRecorder control_;
  std::vector<TimeCodedTone::Piece> controlPieces_;
  double controlDecodedAt_ = 0;
  std::vector<Press> presses_;
  std::string controls_;
  std::string earlier_;

 public:
  // The controls shown when a press found none.
  const std::string& controlsSeen() const { return controls_; }
};

// The whole scenario; the spans of its recordings, or the first thing that
// went wrong in `error`.
struct RecordingStartRun {
  std::vector<SpanResult> spans;
  std::optional<double> controlStartToFirstSample;
  std::string error;
  std::string log;
};

inline RecordingStartRun runRecordingStartScenario(RecordingStartRig& rig, double seconds = 3.0) {
  RecordingStartRun run;
  auto fail = [&](const std::string& what) {
    run.error = what;
    run.log = rig.output();
    return run;
  };
  const int ms = static_cast<int>(seconds * 1000);
  if (std::string e = rig.setUp(); !e.empty()) return fail(e);
  run.controlStartToFirstSample = rig.controlStartToFirstSample();

  // 1. The page's Start and Stop.
  serveFor(1500);
  if (!rig.clickPage("Start")) return fail("cannot click the page's Start");
  const auto start1 = rig.presses().back();
  serveFor(ms);
  const std::string first = rig.sessionId();
  if (first.empty()) return fail("the first recording did not start");
  if (!rig.clickPage("Stop")) return fail("cannot click the page's Stop");
  const auto stop1 = rig.presses().back();
  if (!rig.waitForEnd(first)) return fail("the first recording's END was not acknowledged");

  // 2. The popover's Start; the page's Pause and Resume; then a kill.
  serveFor(1000);
  if (!rig.pressPopover("Start recording")) return fail("cannot press the popover's Start recording");
  const auto start2 = rig.presses().back();
  serveFor(ms);
  const std::string second = rig.sessionId();
  if (second.empty() || second == first) return fail("the second recording did not start");
  if (!rig.clickPage("Pause")) return fail("cannot click the page's Pause");
  const auto pause2 = rig.presses().back();
  serveFor(1000);
  if (!rig.clickPage("Resume")) return fail("cannot click the page's Resume");
  const auto resume2 = rig.presses().back();
  serveFor(ms);
  if (!rig.kill()) return fail("the client did not die");
  const auto kill2 = rig.presses().back();

  // 3. Started again: the stored session comes back paused and is resumed.
  if (std::string e = rig.launch(); !e.empty()) return fail("after the kill: " + e);
  if (!rig.norvo().WaitFor("Found active session: " + QByteArray::fromStdString(second), 30000))
    return fail("the killed session was not taken up");
  serveFor(1500);
  if (!rig.clickPage("Resume")) return fail("cannot click the page's Resume");
  const auto resume3 = rig.presses().back();
  serveFor(ms);
  if (!rig.clickPage("Stop")) return fail("cannot click the page's Stop");
  const auto stop3 = rig.presses().back();
  if (!rig.waitForEnd(second, 90000)) return fail("the resumed recording's END was not acknowledged");

  // 4. Turned to another program: the pill's start and stop controls.
  serveFor(1000);
  if (!rig.focusDesktop()) return fail("cannot give the focus to the desktop");
  const std::vector<PillControl> idle{PillControl::start};
  if (!rig.clickPill(PillControl::start, idle, "pill start"))
    return fail("cannot click the pill's start control; controls shown:\n" + rig.controlsSeen());
  const auto start4 = rig.presses().back();
  const auto pill = rig.recordThenStopFromPill(ms, second, "the pill's recording");
  if (!pill.error.empty()) return fail(pill.error);
  const std::string& third = pill.id;
  const auto stop4 = pill.stop;

  // 5. A meeting app records the microphone: the meeting popup's "Record
  // Audio", and the pill's stop. The detection offers nothing within its
  // start-up grace (from the client's start) nor right after a recording.
  const auto detecting = rig.loggedAfter(kill2.at, "MeetingDetectionService started");
  if (!detecting) return fail("the restarted client's meeting detection did not start");
  const double offerFrom =
      std::max(*detecting + MeetingDetectionService::kStartupGraceMs / 1000.0,
               stop4.at + MeetingDetectionService::kQuietAfterRecordingMs / 1000.0) +
      1.0;
  while (monotonicSeconds() < offerFrom) serveFor(200);
  if (!rig.startMeetingApp("firefox")) return fail("the meeting app did not start");
  if (!rig.clickPopup("Record Audio"))
    return fail("the meeting popup offered no \"Record Audio\"; controls shown:\n" + rig.controlsSeen());
  const auto start5 = rig.presses().back();
  const auto popup = rig.recordThenStopFromPill(ms, third, "the meeting popup's recording");
  if (!popup.error.empty()) return fail(popup.error);
  const std::string& fourth = popup.id;
  const auto stop5 = popup.stop;
  rig.stopMeetingApp();

  // 6. A call in an app whose recordings are announced: the pill offers to
  // record the detected call, the meeting popup asks whether everyone was
  // told, and the recording holds the sound from the "Yes" on. (Within the
  // quiet time after the last recording the detection offers no popup of
  // its own.)
  if (!rig.startMeetingApp("zoom")) return fail("the second meeting app did not start");
  if (!rig.norvo().WaitFor("Call detected in zoom.exe", 20000)) return fail("the call in zoom.exe was not detected");
  serveFor(500);
  const std::vector<PillControl> offering{PillControl::recordCall};
  if (!rig.clickPill(PillControl::recordCall, offering, "pill record call"))
    return fail("cannot click the pill's record-call control; controls shown:\n" + rig.controlsSeen());
  if (!rig.clickPopup("Yes"))
    return fail("the meeting popup asked nothing; controls shown:\n" + rig.controlsSeen());
  const auto start6 = rig.presses().back();
  const auto call = rig.recordThenStopFromPill(ms, fourth, "the announced call's recording");
  if (!call.error.empty()) return fail(call.error);
  const std::string& fifth = call.id;
  const auto stop6 = call.stop;
  rig.stopMeetingApp();
  const nlohmann::json disclosure = rig.endRecord(fifth).value("disclosure", nlohmann::json::object());
  if (disclosure.value("consentAnswer", "") != "yes" || disclosure.value("app", "") != "zoom.exe")
    return fail("the announced call's END does not carry the answer: " + disclosure.dump());

  std::string why;
  const auto pieces1 = rig.recorded(first, &why);
  if (pieces1.empty()) return fail("nothing decoded of the first recording: " + why);
  const auto pieces2 = rig.recorded(second, &why);
  if (pieces2.empty()) return fail("nothing decoded of the second recording: " + why);
  const auto pieces3 = rig.recorded(third, &why);
  if (pieces3.empty()) return fail("nothing decoded of the pill's recording: " + why);
  const auto pieces4 = rig.recorded(fourth, &why);
  if (pieces4.empty()) return fail("nothing decoded of the meeting popup's recording: " + why);
  const auto pieces5 = rig.recorded(fifth, &why);
  if (pieces5.empty()) return fail("nothing decoded of the announced call's recording: " + why);
  const std::string started = "RecordingSessionService.startRecording", resumed = "Resuming native recording";
  run.spans.push_back(rig.span("first recording (page Start)", pieces1, start1, stop1, started));
  run.spans.push_back(rig.span("second recording (popover Start)", pieces2, start2, pause2, started));
  run.spans.push_back(rig.span("second recording after a pause (page Resume)", pieces2, resume2, kill2, resumed));
  run.spans.push_back(rig.span("second recording after a restart (page Resume)", pieces2, resume3, stop3, resumed));
  run.spans.push_back(rig.span("third recording (pill start)", pieces3, start4, stop4, started));
  run.spans.push_back(rig.span("fourth recording (meeting popup Record Audio)", pieces4, start5, stop5, started));
  run.spans.push_back(rig.span("fifth recording (pill record call, popup Yes)", pieces5, start6, stop6, started));
  run.log = rig.output();
  return run;
}

}  // namespace norvo::testing
