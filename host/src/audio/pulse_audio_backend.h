#pragma once
// Capture through a PulseAudio server: the microphone is the default source,
// the playback is the monitor of the default sink, and default-device changes
// come from the server's change subscription. One threaded main loop serves
// every stream of the process.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_backend.h"

struct pa_threaded_mainloop;
struct pa_context;

namespace norvo::audio {

class PulseAudioBackend final : public AudioBackend {
 public:
  PulseAudioBackend();
  ~PulseAudioBackend() override;
  PulseAudioBackend(const PulseAudioBackend&) = delete;
  PulseAudioBackend& operator=(const PulseAudioBackend&) = delete;

  std::int32_t Open(CaptureKind kind, std::unique_ptr<CaptureDevice>& device) override;
  std::unique_ptr<DeviceSubscription> WatchDefaultDevices(std::function<void(CaptureKind)> changed) override;
  bool IsOutputHeadphones() override;

  // True when a server answers (tests use it to skip without one).
  static bool ServerReachable();

  // A recording stream of some program, as the server reports it.
  struct SourceOutput {
    std::optional<std::uint32_t> pid;  // application.process.id
    std::string binary;                // application.process.binary
    bool fromMonitor = false;          // records a sink's monitor, not a real source
    bool corked = false;               // paused: not capturing right now
  };
  // Every recording stream on the server; nullopt when the server cannot be
  // reached. Reconnects (and renews the change subscription) after the server
  // went away.
  std::optional<std::vector<SourceOutput>> ListSourceOutputs();
  // Calls `changed` (on the main loop thread) whenever a recording stream
  // appears, changes or ends. Null when the server cannot be reached.
  std::unique_ptr<DeviceSubscription> WatchSourceOutputs(std::function<void()> changed);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace norvo::audio
