#pragma once
// One captured source of a recording: opens the backend's default device of
// its kind and runs a capture thread that converts every packet to mono float
// at the session rate and hands it on.

#include <atomic>
#include <chrono>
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

  // UI thread. A pause ends the capture at the call: the thread still hands
  // on what the device captured up to then, and reads nothing more until the
  // resume. A stream opened paused hands on nothing.
  void SetPaused(bool paused);
  bool paused() const { return paused_.load(); }
  // UI thread, after SetPaused(true): waits until the thread has handed on
  // everything captured up to the pause (or has ended, or is not running).
  // False when the deadline came first.
  bool WaitPaused(std::chrono::steady_clock::time_point deadline);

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
  // Guard the pause and running changes the parked capture thread waits for,
  // and what the pause waits for: the pre-pause audio handed on (`drained_`)
  // or the thread gone (`ended_`).
  std::mutex pauseMutex_;
  bool drained_ = false;
  bool ended_ = false;
  std::uint64_t pauseChanges_ = 0;  // counts SetPaused calls
  std::condition_variable pauseCv_;
  std::thread thread_;
  ResampleState resample_;  // capture thread only
};

}  // namespace norvo::audio
