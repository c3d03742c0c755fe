#pragma once
// A capture backend driven by tests: they inject packets, fail opens, lose
// devices and change defaults, and wait until the capture threads have taken
// what was injected.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/audio_backend.h"

namespace norvo::audio {

class ScriptedAudioBackend final : public AudioBackend {
 public:
  ScriptedAudioBackend();
  ~ScriptedAudioBackend() override;

  std::int32_t Open(CaptureKind kind, std::unique_ptr<CaptureDevice>& device) override;
  std::unique_ptr<DeviceSubscription> WatchDefaultDevices(std::function<void(CaptureKind)> changed) override;
  bool IsOutputHeadphones() override;

  // --- script ---
  // Format of devices opened from now on.
  void SetFormat(CaptureKind kind, DeviceFormat format);
  // The next opens of `kind` fail with `code` (0 lets them succeed again).
  void FailOpens(CaptureKind kind, std::int32_t code);
  void SetHeadphones(std::optional<bool> headphones);  // nullopt: no output device

  // Queues a packet on the open device of `kind`; false when none is open.
  // Samples are interleaved in the device format (float or int16 by format).
  bool Inject(CaptureKind kind, std::vector<float> samples, std::uint64_t timestamp = 0, bool silent = false);
  bool InjectPcm16(CaptureKind kind, std::vector<std::int16_t> samples, std::uint64_t timestamp = 0);
  // While held, what is injected into the open device of `kind` stays out of
  // its capture thread's reach, like audio still on its way from a sound
  // server; a pause of the device, or HoldDelivery(kind, false), lets it
  // through.
  void HoldDelivery(CaptureKind kind, bool held);
  // The open device of `kind` reports itself lost at its next read.
  void LoseDevice(CaptureKind kind);
  // Notifies the watchers that the default device of `kind` changed.
  void ChangeDefault(CaptureKind kind);

  // Waits until the capture thread of `kind` has handed on everything injected
  // and is waiting again (paused: has read up to the pause and holds no
  // packet any more, wherever it parks). Held packets are not handed on.
  // False on timeout.
  bool WaitConsumed(CaptureKind kind, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until `count` opens of `kind` have succeeded in total.
  bool WaitOpens(CaptureKind kind, int count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  int openCount(CaptureKind kind);      // successful opens
  int openAttempts(CaptureKind kind);   // all opens
  bool devicePaused(CaptureKind kind);  // the open device is paused

  struct Shared;
 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace norvo::audio
