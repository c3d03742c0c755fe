#pragma once
// One captured source of a recording: opens the backend's default device of
// its kind and runs a capture thread that converts every packet to mono float
// at the session rate and hands it on.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio_backend.h"
#include "audio/format_converter.h"

namespace norvo::audio {

class CaptureStream {
 public:
  using DataCallback = std::function<void(const std::vector<float>& samples, std::uint64_t timestamp)>;
  using ErrorCallback = std::function<void()>;

  // Nothing is opened yet.
  CaptureStream(AudioBackend& backend, CaptureKind kind, double targetRate, DataCallback data);
  ~CaptureStream();
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  void SetErrorCallback(ErrorCallback callback);

  // UI thread. 0 on success, else the backend's result code.
  std::int32_t Open();
  // UI thread; safe to call again.
  void Stop();

  // UI thread. While paused the thread reads nothing.
  void SetPaused(bool paused);
  bool paused() const { return paused_.load(); }

  CaptureKind kind() const { return kind_; }

 private:
  void CaptureThread();

  AudioBackend& backend_;
  const CaptureKind kind_;
  const double targetRate_;
  DataCallback data_;
  ErrorCallback error_;  // set before Open, read only by the capture thread afterwards
  std::unique_ptr<CaptureDevice> device_;
  std::atomic<bool> running_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> lostReported_{false};
  // Guard the pause and running changes the parked capture thread waits for.
  std::mutex pauseMutex_;
  std::condition_variable pauseCv_;
  std::thread thread_;
  ResampleState resample_;  // capture thread only
};

}  // namespace norvo::audio
