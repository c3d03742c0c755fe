#pragma once
// Capture through a PulseAudio server: the microphone is the default source,
// the playback is the monitor of the default sink, and default-device changes
// come from the server's change subscription. One threaded main loop serves
// every stream of the process.

#include <map>
#include <memory>
#include <mutex>
#include <string>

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

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace norvo::audio
