#pragma once
// Serves "com.norvoai/meeting_detection" on the main engine: which other
// programs capture the microphone right now, and events when one starts or
// stops, so the app notices a meeting app entering or leaving a call.
//
// The programs come from the sound server's recording streams (see
// CaptureSessionSource); each is named by its app id, the binary mapped
// through the process table ("zoom" -> "zoom.exe"). A scan runs at every
// change the server announces and every 2 s as a backstop.

#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_backend.h"
#include "audio/pulse_audio_backend.h"
#include "platform/worker_threads.h"
#include "toolkit/method_channel.h"

namespace norvo::meeting_monitor {

inline constexpr const char* kMeetingDetectionChannel = "com.norvoai/meeting_detection";
inline constexpr std::chrono::milliseconds kScanPeriod{2000};

// One recording stream as the sound server reports it.
struct CaptureSession {
  std::optional<std::uint32_t> pid;
  std::string binary;  // as the client reported it
  bool fromMonitor = false;
  bool corked = false;
};

class CaptureSessionSource {
 public:
  virtual ~CaptureSessionSource() = default;
  // The recording streams right now; nullopt when the server cannot be asked.
  virtual std::optional<std::vector<CaptureSession>> List() = 0;
  // Calls `changed` (any thread) when a stream appears, changes or ends,
  // while the handle lives. Null when changes cannot be watched.
  virtual std::unique_ptr<audio::DeviceSubscription> Watch(std::function<void()> changed) = 0;
};

// The source over the host's PulseAudio connection.
std::unique_ptr<CaptureSessionSource> MakePulseCaptureSessions(std::shared_ptr<audio::PulseAudioBackend> backend);

struct CapturingApp {
  std::uint32_t pid = 0;
  std::string bundleId;  // the app id
  bool operator==(const CapturingApp&) const = default;
};

// Whether a program's capture never counts, by its binary's name in any
// letter case: the host itself, desktop shells, the sound server and its
// controls, system services, music players and sound recorders.
bool IsExcludedProgram(const std::string& binary);

// The capturing apps among `sessions`: only streams from a real source that
// are not paused, not of `ownPid`, with a known process and binary, and not
// excluded. `binaryOf` gives a pid's binary from /proc (empty when gone);
// the client's own report is used only when /proc has none.
std::vector<CapturingApp> CapturingAppsOf(const std::vector<CaptureSession>& sessions, std::uint32_t ownPid,
                                          const std::function<std::string(std::uint32_t)>& binaryOf);

// "zoom.exe" -> "Zoom": ".exe" (any case) dropped from names longer than four
// bytes, first byte upper-cased.
std::string DisplayNameOf(const std::string& bundleId);

// What one scan tells the app, compared with the previous scan.
struct ScanChanges {
  bool capturingAppsChanged = false;     // first scan with something capturing
  std::vector<CapturingApp> detected;  // pids new in this scan, in its order
  std::vector<CapturingApp> ended;     // pids gone since the previous scan
};
ScanChanges CompareScans(const std::vector<CapturingApp>& previous, const std::vector<CapturingApp>& current,
                         bool firstScan);

class MeetingAppMonitor {
 public:
  struct Options {
    std::unique_ptr<CaptureSessionSource> source;  // default: the PulseAudio server
    std::chrono::milliseconds scanPeriod = kScanPeriod;
    std::uint32_t ownPid = 0;  // 0: this process
    std::function<std::string(std::uint32_t)> binaryOf;  // default: /proc
  };

  // Events go to the GUI thread through the host's task queue
  // (PostPlatformTask) unless `post` is given.
  MeetingAppMonitor(BinaryMessenger* messenger, Options options,
                    std::function<void(std::function<void()>)> post = {});
  ~MeetingAppMonitor();
  MeetingAppMonitor(const MeetingAppMonitor&) = delete;
  MeetingAppMonitor& operator=(const MeetingAppMonitor&) = delete;

  // The process-wide monitor on PulseAudio; made on the first call, never
  // destroyed.
  static MeetingAppMonitor* Create(BinaryMessenger* messenger);

 private:
  struct Run;

  void HandleMethodCall(const MethodCall& call, MethodReply reply);
  void Start();
  void Stop();
  void Scan(const std::shared_ptr<Run>& run);
  void Send(const std::string& method, EncodableValue arguments);

  std::shared_ptr<CaptureSessionSource> source_;
  std::chrono::milliseconds scanPeriod_;
  std::uint32_t ownPid_;
  std::function<std::string(std::uint32_t)> binaryOf_;
  std::function<void(std::function<void()>)> post_;
  MethodChannel channel_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::mutex mutex_;
  std::vector<CapturingApp> capturing_;  // guarded by mutex_
  std::shared_ptr<Run> run_;             // GUI thread; the current monitoring run
  platform::WorkerThreads workers_;      // last: joined first
};

}  // namespace norvo::meeting_monitor
