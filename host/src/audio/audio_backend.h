#pragma once
// The capture devices a recording reads, behind one small interface so the
// recorder runs the same code against PulseAudio and against scripted devices
// in tests.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace norvo::audio {

// Which source a stream captures.
enum class CaptureKind : int {
  Microphone = 0,  // the default input device
  Loopback = 1,    // what the default output device plays
};

// Sample layout of the packets a device delivers.
struct DeviceFormat {
  enum class Sample { Float32, Int16, Other };
  Sample sample = Sample::Float32;
  int channels = 1;       // 0 is taken as 1
  int sampleRate = 48000;
  int bitsPerSample = 32;  // informative for Other
};

// One packet of interleaved frames. `data` stays valid until the next call to
// NextPacket or until the device is destroyed.
struct CapturePacket {
  const void* data = nullptr;
  std::size_t frames = 0;
  bool silent = false;         // the frames are silence whatever `data` holds
  std::uint64_t timestamp = 0;  // capture time in 100 ns units, 0 when unknown
};

// An opened capture device. Only the stream's capture thread reads it; Wake and
// SetPaused come from the UI thread.
class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;

  virtual DeviceFormat format() const = 0;

  // Blocks until data may be ready, Wake was called, or (for polled devices)
  // the poll period passed.
  virtual void WaitForData() = 0;
  // Releases a WaitForData in progress or the next one.
  virtual void Wake() = 0;

  // Paused: everything captured up to the pause has been delivered; nothing
  // more comes until the resume.
  enum class ReadStatus { Packet, Empty, Paused, DeviceLost, Error };
  virtual ReadStatus NextPacket(CapturePacket& packet) = 0;

  // A pause ends the capture at the moment of the call, as a stop does: what
  // the device captured up to then (queued here, or still on its way from
  // the sound server) is still delivered, then NextPacket answers Paused and
  // a waiting WaitForData returns. Nothing captured after the call is
  // delivered. A resume discards whatever the device still held and captures
  // from then on.
  virtual void SetPaused(bool paused) = 0;
};

// Keeps default-device notifications flowing while it lives.
class DeviceSubscription {
 public:
  virtual ~DeviceSubscription() = default;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  // Opens the current default device of `kind`. Returns 0 and the device, or a
  // negative result code.
  virtual std::int32_t Open(CaptureKind kind, std::unique_ptr<CaptureDevice>& device) = 0;

  // Calls `changed` (on any thread) whenever the default device of a kind
  // changes. Null when the backend cannot watch.
  virtual std::unique_ptr<DeviceSubscription> WatchDefaultDevices(std::function<void(CaptureKind)> changed) = 0;

  // True unless the default output is known to be a loudspeaker.
  virtual bool IsOutputHeadphones() = 0;
};

}  // namespace norvo::audio
