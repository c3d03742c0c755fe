/*
 * Watches the sound server's recording streams on a worker thread and answers the
 * meeting-detection channel on the GUI thread. Each start makes a shared Run whose loop subscribes
 * to stream changes, scans, then waits one scan period or until a change pokes it. A scan filters
 * the sessions into capturing apps, diffs them against the run's previous scan, publishes the list
 * under the mutex and posts any changes to the GUI thread. Stop only marks the run stopped and
 * drops it; the destructor joins the thread, and posted tasks check `alive_` and the current run
 * before sending.
 */
#include "meeting_monitor/meeting_app_monitor.h"

#include <unistd.h>

#include <QDebug>
#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "audio/audio_recorder_host.h"
#include "platform/process_table.h"
#include "platform_task_queue.h"
#include "platform/diagnostics.h"

namespace norvo::meeting_monitor {

namespace {

// The instance Create hands out; the destructor clears it only when it points at the object being
// destroyed.
MeetingAppMonitor* g_monitor = nullptr;

// Programs whose recording streams never mean a meeting, by the names their
// binaries have on Linux desktops (lower case).
constexpr std::array kExcludedPrograms{
    // the host itself
    std::string_view("norvo"),
    // desktop shells and file managers (their volume applets peek at the microphone)
    std::string_view("gnome-shell"), std::string_view("plasmashell"), std::string_view("cinnamon"),
    std::string_view("xfce4-panel"), std::string_view("mate-panel"), std::string_view("nautilus"),
    std::string_view("dolphin"),
    // the sound server and its volume controls and effect chains
    std::string_view("pulseaudio"), std::string_view("pipewire"), std::string_view("pipewire-pulse"),
    std::string_view("wireplumber"), std::string_view("pavucontrol"), std::string_view("pavucontrol-qt"),
    std::string_view("gnome-control-center"), std::string_view("easyeffects"), std::string_view("pulseeffects"),
    // system services
    std::string_view("systemd"), std::string_view("dbus-daemon"), std::string_view("dbus-broker"),
    std::string_view("xdg-desktop-portal"),
    // music players and sound recorders
    std::string_view("spotify"), std::string_view("rhythmbox"), std::string_view("lollypop"),
    std::string_view("elisa"), std::string_view("amarok"), std::string_view("clementine"),
    std::string_view("strawberry"), std::string_view("audacious"), std::string_view("deadbeef"),
    std::string_view("quodlibet"), std::string_view("gnome-music"), std::string_view("audacity"),
    std::string_view("tenacity"), std::string_view("parecord"), std::string_view("pacat"),
    std::string_view("pw-record"), std::string_view("pw-cat"), std::string_view("arecord"),
    std::string_view("sox"),
};

// Adapts the PulseAudio backend's source outputs to CaptureSession; the shared backend lets the
// monitor use the recorder's connection.
class PulseCaptureSessions final : public CaptureSessionSource {
 public:
  explicit PulseCaptureSessions(std::shared_ptr<audio::PulseAudioBackend> backend) : backend_(std::move(backend)) {}

  std::optional<std::vector<CaptureSession>> List() override {
    auto outputs = backend_->ListSourceOutputs();
    // A failed query stays nullopt, so Scan can tell "server does not answer" from "nothing
    // records".
    if (!outputs) return std::nullopt;
    std::vector<CaptureSession> sessions;
    sessions.reserve(outputs->size());
    for (auto& o : *outputs) sessions.push_back({o.pid, std::move(o.binary), o.fromMonitor, o.corked});
    return sessions;
  }

  std::unique_ptr<audio::DeviceSubscription> Watch(std::function<void()> changed) override {
    return backend_->WatchSourceOutputs(std::move(changed));
  }

 private:
  std::shared_ptr<audio::PulseAudioBackend> backend_;
};

}  // namespace

std::unique_ptr<CaptureSessionSource> MakePulseCaptureSessions(std::shared_ptr<audio::PulseAudioBackend> backend) {
  return std::make_unique<PulseCaptureSessions>(std::move(backend));
}

bool IsExcludedProgram(const std::string& binary) {
  // Matching is exact after lower-casing: "Spotify" becomes "spotify" and is excluded.
  const std::string lower = platform::AsciiLower(binary);
  return std::find(kExcludedPrograms.begin(), kExcludedPrograms.end(), lower) != kExcludedPrograms.end();
}

std::vector<CapturingApp> CapturingAppsOf(const std::vector<CaptureSession>& sessions, std::uint32_t ownPid,
                                          const std::function<std::string(std::uint32_t)>& binaryOf) {
  std::vector<CapturingApp> apps;
  for (const auto& s : sessions) {
    // Monitor streams, corked (paused) streams, unknown or zero pids and this process are skipped;
    // a missing pid is checked before it is dereferenced.
    if (s.fromMonitor || s.corked || !s.pid || *s.pid == 0 || *s.pid == ownPid) continue;
    // `binaryOf` may be empty; an empty /proc answer falls back to the client's own report.
    std::string binary = binaryOf ? binaryOf(*s.pid) : std::string();
    if (binary.empty()) binary = s.binary;
    // Outside text: kept short; it is only ever compared and reported.
    binary = platform::CapOutsideText(std::move(binary));
    // The exclusion check runs on the capped name, the same text that later becomes the app id.
    if (binary.empty() || IsExcludedProgram(binary)) continue;
    std::string id = platform::AppIdOfBinary(binary);
    apps.push_back({*s.pid, std::move(id)});
  }
  return apps;
}

std::string DisplayNameOf(const std::string& bundleId) {
  std::string name = bundleId;
  // "Zoom.EXE" becomes "Zoom"; ".exe" alone (four bytes) stays as is, and "teams" becomes "Teams".
  if (name.size() > 4 && platform::AsciiLower(name.substr(name.size() - 4)) == ".exe") name.resize(name.size() - 4);
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

ScanChanges CompareScans(const std::vector<CapturingApp>& previous, const std::vector<CapturingApp>& current,
                         bool firstScan) {
  ScanChanges changes;
  // The first scan reports no detected or ended apps, only whether anything captures, so apps
  // already capturing at start raise onCapturingAppsChanged instead.
  if (firstScan) {
    changes.capturingAppsChanged = !current.empty();
    return changes;
  }
  // Entries are matched by pid alone: with previous pids {10, 20} and current {20, 30}, 30 is
  // detected and 10 ended.
  const auto hasPid = [](const std::vector<CapturingApp>& list, std::uint32_t pid) {
    for (const auto& a : list)
      if (a.pid == pid) return true;
    return false;
  };
  for (const auto& a : current)
    if (!hasPid(previous, a.pid)) changes.detected.push_back(a);
  for (const auto& a : previous)
    if (!hasPid(current, a.pid)) changes.ended.push_back(a);
  return changes;
}

// One monitoring run, from a start to its stop. The scan thread owns the
// scan fields; `stop` is shared with the GUI thread.
struct MeetingAppMonitor::Run {
  // `stop` is shared with the GUI thread; the other fields are touched only by the scan thread.
  platform::StopSignal stop;
  bool firstScanDone = false;
  std::vector<CapturingApp> previous;
  bool failureLogged = false;
  bool unidentifiedLogged = false;
};

MeetingAppMonitor::MeetingAppMonitor(BinaryMessenger* messenger, Options options,
                                     std::function<void(std::function<void()>)> post)
    : source_(std::move(options.source)),
      scanPeriod_(options.scanPeriod),
      ownPid_(options.ownPid ? options.ownPid : static_cast<std::uint32_t>(::getpid())),
      binaryOf_(options.binaryOf ? std::move(options.binaryOf) : platform::ProcessBinary),
      post_(post ? std::move(post) : std::function<void(std::function<void()>)>(PostPlatformTask)),
      channel_(messenger, kMeetingDetectionChannel) {
  // A fresh PulseAudio connection is made only when the options give no source.
  if (!source_) source_ = MakePulseCaptureSessions(std::make_shared<audio::PulseAudioBackend>());
  channel_.setMethodCallHandler([this](const MethodCall& call, MethodReply reply) { HandleMethodCall(call, std::move(reply)); });
}

MeetingAppMonitor::~MeetingAppMonitor() {
  // The handler goes first so no call starts a new run; `alive_` false makes queued tasks drop;
  // Stop then the join waits for a scan thread that still uses `this`.
  channel_.setMethodCallHandler({});
  *alive_ = false;
  Stop();
  workers_.JoinAll();
  if (g_monitor == this) g_monitor = nullptr;
}

MeetingAppMonitor* MeetingAppMonitor::Create(BinaryMessenger* messenger) {
  // Later calls return the existing monitor, whatever messenger they pass.
  if (g_monitor) return g_monitor;
  Options options;
  // The recorder's PulseAudio connection serves the monitor too.
  if (auto* host = audio::AudioRecorderHost::Instance())
    if (auto pulse = std::dynamic_pointer_cast<audio::PulseAudioBackend>(host->backend()))
      options.source = MakePulseCaptureSessions(std::move(pulse));
  g_monitor = new MeetingAppMonitor(messenger, std::move(options));
  return g_monitor;
}

void MeetingAppMonitor::HandleMethodCall(const MethodCall& call, MethodReply reply) {
  if (call.method == "startMonitoring") {
    Start();
    reply.success(EncodableMap{{"success", true}});
  } else if (call.method == "stopMonitoring") {
    Stop();
    reply.success(EncodableMap{{"success", true}});
  } else if (call.method == "getCapturingApps") {
    // The set removes duplicates and sorts, so two processes with the same app id give one name.
    std::set<std::string> names;
    {
      std::lock_guard lock(mutex_);
      for (const auto& app : capturing_) names.insert(app.bundleId);
    }
    EncodableList list;
    for (const auto& name : names) list.emplace_back(name);
    reply.success(list);
  } else {
    reply.notImplemented();
  }
}

void MeetingAppMonitor::Start() {
  // Repeated startMonitoring calls keep the running run.
  if (run_) return;
  auto run = std::make_shared<Run>();
  run_ = run;
  // The thread holds its own reference to the Run, so the Run outlives Stop's reset until the loop
  // ends.
  const bool started = workers_.Start([this, run] {
    std::unique_ptr<audio::DeviceSubscription> subscription;
    while (!run->stop.stopped()) {
      // Renewed until the server answers; a scan every period stays the
      // backstop for changes the subscription misses.
      if (!subscription) subscription = source_->Watch([run] { run->stop.Poke(); });
      Scan(run);
      // A false from WaitFor ends the loop, which leaves the loop without one more scan.
      if (!run->stop.WaitFor(scanPeriod_)) break;
    }
  });
  if (!started) {
    qCWarning(lcHostMonitor).noquote() << "[meeting_monitor] no scan thread could be started";
    // Clearing the run lets a later startMonitoring try again.
    run_.reset();
  }
}

void MeetingAppMonitor::Stop() {
  if (!run_) return;
  // The scan thread ends by itself within a scan and is joined later; the GUI
  // thread does not wait for a sound server that may be slow to answer.
  run_->stop.Stop();
  run_.reset();
  std::lock_guard lock(mutex_);
  // After a stop, getCapturingApps answers with an empty list.
  capturing_.clear();
}

void MeetingAppMonitor::Scan(const std::shared_ptr<Run>& runPtr) {
  Run& run = *runPtr;
  const auto sessions = source_->List();
  if (!sessions) {
    // Logged once per run of failed queries; a successful query below re-arms it.
    if (!run.failureLogged) qCWarning(lcHostMonitor).noquote() << "[meeting_monitor] the sound server does not answer; scanning on";
    run.failureLogged = true;
    return;
  }
  run.failureLogged = false;
  // Unidentified streams are reported once per run, not at every scan.
  if (!run.unidentifiedLogged) {
    for (const auto& s : *sessions) {
      if (!s.fromMonitor && (!s.pid || s.binary.empty())) {
        qCInfo(lcHostMonitor).noquote() << "[meeting_monitor] a recording stream without process id or binary is left out";
        run.unidentifiedLogged = true;
        break;
      }
    }
  }
  const std::vector<CapturingApp> current = CapturingAppsOf(*sessions, ownPid_, binaryOf_);
  const ScanChanges changes = CompareScans(run.previous, current, !run.firstScanDone);
  run.firstScanDone = true;
  run.previous = current;
  {
    std::lock_guard lock(mutex_);
    // A scan that finishes after its stop changes nothing.
    if (run.stop.stopped()) return;
    capturing_ = current;
  }
  // A scan with no changes posts nothing.
  if (!changes.capturingAppsChanged && changes.detected.empty() && changes.ended.empty()) return;
  // The changes are copied into the task; `this` is used only after the weak `alive_` check
  // passes.
  post_([this, alive = std::weak_ptr<bool>(alive_), weakRun = std::weak_ptr<Run>(runPtr), changes] {
    // Events of a stopped run, or of a monitor that is gone, are dropped.
    const auto guard = alive.lock();
    // A task from an earlier run that arrives after a restart fails the run comparison and is
    // dropped.
    if (!guard || !*guard || !run_ || run_ != weakRun.lock()) return;
    if (changes.capturingAppsChanged) Send("onCapturingAppsChanged", EncodableValue());
    for (const auto& a : changes.detected)
      Send("onMeetingAppDetected", EncodableMap{{"bundleId", a.bundleId}, {"appName", DisplayNameOf(a.bundleId)}});
    for (const auto& a : changes.ended) Send("onMeetingAppEnded", EncodableMap{{"bundleId", a.bundleId}});
  });
}

void MeetingAppMonitor::Send(const std::string& method, EncodableValue arguments) {
  // Events are sent without a reply handler; nothing waits for the app's answer.
  channel_.invokeMethod(method, arguments, nullptr);
}

}  // namespace norvo::meeting_monitor
