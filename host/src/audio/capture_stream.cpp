#include "audio/capture_stream.h"

#include "audio/format_converter.h"

namespace norvo::audio {

CaptureStream::CaptureStream(AudioBackend& backend, CaptureKind kind, double targetRate, DataCallback data)
    : backend_(backend), kind_(kind), targetRate_(targetRate), data_(std::move(data)) {}

CaptureStream::~CaptureStream() { Stop(); }

void CaptureStream::SetErrorCallback(ErrorCallback callback) { error_ = std::move(callback); }

std::int32_t CaptureStream::Open() {
  std::unique_ptr<CaptureDevice> device;
  const std::int32_t rc = backend_.Open(kind_, device);
  if (rc != 0) return rc;
  if (!device) return -1;
  device_ = std::move(device);
  if (paused_.load()) device_->SetPaused(true);
  running_.store(true);
  thread_ = std::thread([this] { CaptureThread(); });
  return 0;
}

void CaptureStream::Stop() {
  bool wasRunning = false;
  {
    std::lock_guard lock(pauseMutex_);
    wasRunning = running_.exchange(false);
  }
  pauseCv_.notify_all();
  if (wasRunning && device_) device_->Wake();
  if (thread_.joinable()) thread_.join();
  device_.reset();
}

void CaptureStream::SetPaused(bool paused) {
  {
    std::lock_guard lock(pauseMutex_);
    paused_.store(paused);
  }
  if (device_) device_->SetPaused(paused);
  pauseCv_.notify_all();
}

void CaptureStream::CaptureThread() {
  while (running_.load()) {
    device_->WaitForData();
    if (!running_.load()) break;
    if (paused_.load()) {
      // Parked until resume or stop: a lost device answers every wait at
      // once, and polling it would spin.
      std::unique_lock lock(pauseMutex_);
      pauseCv_.wait(lock, [this] { return !paused_.load() || !running_.load(); });
      continue;
    }

    CapturePacket packet;
    CaptureDevice::ReadStatus status;
    const DeviceFormat format = device_->format();
    while ((status = device_->NextPacket(packet)) == CaptureDevice::ReadStatus::Packet) {
      // A pause that begins mid-drain stops delivery at once.
      if (paused_.load()) break;
      std::vector<float> samples = ConvertPacket(format, packet, targetRate_, &resample_);
      if (!samples.empty() && data_) data_(samples, packet.timestamp);
    }
    if (status == CaptureDevice::ReadStatus::DeviceLost) {
      // Report once and end: the device watcher replaces this stream, and a
      // capture thread never stops its own stream.
      if (!lostReported_.exchange(true) && error_) error_();
      break;
    }
  }
}

}  // namespace norvo::audio
