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
  if (paused_.load()) {
    // Opened during a pause: nothing of this device belongs to the recording
    // before the resume.
    device_->SetPaused(true);
    std::lock_guard lock(pauseMutex_);
    drained_ = true;
  }
  {
    std::lock_guard lock(pauseMutex_);
    ended_ = false;
  }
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
  // A pause is marked before the device hears of it, so the thread that
  // meets the device's end of the pause counts it; a resume lets the thread
  // go only once the device dropped what it held from before.
  if (paused) {
    {
      std::lock_guard lock(pauseMutex_);
      paused_.store(true);
      drained_ = false;
      ++pauseChanges_;
    }
    if (device_) device_->SetPaused(true);
  } else {
    if (device_) device_->SetPaused(false);
    std::lock_guard lock(pauseMutex_);
    paused_.store(false);
    drained_ = false;
    ++pauseChanges_;
  }
  pauseCv_.notify_all();
}

bool CaptureStream::WaitPaused(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(pauseMutex_);
  return pauseCv_.wait_until(lock, deadline, [this] { return drained_ || ended_ || !running_.load() || !paused_.load(); });
}

void CaptureStream::CaptureThread() {
  while (running_.load()) {
    device_->WaitForData();
    if (!running_.load()) break;
    std::uint64_t changes = 0;
    {
      // Once the audio up to the pause is handed on, parked until resume or
      // stop: a lost device answers every wait at once, and polling it would
      // spin.
      std::unique_lock lock(pauseMutex_);
      changes = pauseChanges_;
      if (paused_.load() && drained_) {
        // A resume and the next pause may both come before this thread
        // wakes: the new pause's audio is still to be handed on.
        pauseCv_.wait(lock, [this] { return !(paused_.load() && drained_) || !running_.load(); });
        continue;
      }
    }

    CapturePacket packet;
    CaptureDevice::ReadStatus status;
    const DeviceFormat format = device_->format();
    // Packets the device delivers after a pause began were captured before
    // it: they go on like any other.
    while ((status = device_->NextPacket(packet)) == CaptureDevice::ReadStatus::Packet) {
      std::vector<float> samples = ConvertPacket(format, packet, targetRate_, &resample_);
      if (!samples.empty() && data_) data_(samples, packet.timestamp);
    }
    if (status == CaptureDevice::ReadStatus::Paused) {
      {
        std::lock_guard lock(pauseMutex_);
        // The answer is this pause's only if no resume (and next pause)
        // came in between; otherwise the device is asked again.
        if (paused_.load() && pauseChanges_ == changes) drained_ = true;
      }
      pauseCv_.notify_all();
    } else if (status == CaptureDevice::ReadStatus::DeviceLost) {
      // Report once and end: the device watcher replaces this stream, and a
      // capture thread never stops its own stream.
      if (!lostReported_.exchange(true) && error_) error_();
      break;
    }
  }
  {
    std::lock_guard lock(pauseMutex_);
    ended_ = true;
  }
  pauseCv_.notify_all();
}

}  // namespace norvo::audio
