#pragma once
// The native recorder: answers "com.norvoai/audio_recording" on the main
// engine, owns the two capture streams, the device watcher, the mixer, the
// chunk writer and the caller watcher of one recording, pauses and resumes
// around system suspend, and carries the task queue through which every
// worker thread of the host reaches the UI thread.

#include <QObject>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/audio_backend.h"
#include "audio/caller_sighting_watcher.h"
#include "audio/capture_mixer.h"
#include "audio/capture_stream.h"
#include "audio/chunk_writer.h"
#include "platform_task_queue.h"
#include "toolkit/method_channel.h"

namespace norvo::audio {

inline constexpr const char* kAudioRecordingChannel = "com.norvoai/audio_recording";

class AudioRecorderHost final : public ChunkEvents {
 public:
  // A start that keeps the microphone closed longer than this is logged.
  static constexpr qint64 kSlowCaptureStartMs = 100;
  // How long a pause waits at most for the audio captured before it.
  static constexpr std::chrono::milliseconds kPauseDrainLimit{750};

  struct Options {
    std::shared_ptr<AudioBackend> backend;  // required
    std::string documentsDir;               // empty: the user's documents folder
    std::function<std::int64_t()> wallClockMs;
    // Replaces the 400 ms pause in which restart requests merge. Gets a check
    // that turns true when the watcher is stopping.
    std::function<void(const std::function<bool()>& stopping)> restartMergeWait;
    // Where the caller watcher reads meeting apps' windows; unset, it finds
    // nobody (Create gives it the accessibility bus).
    platform::AccessibilityTreeFactory callerTree;
  };

  // `taskTarget` receives the task queue's wake-up events and drains the
  // queue (the main window); without one the host drains its queue itself.
  AudioRecorderHost(BinaryMessenger* messenger, QObject* taskTarget, Options options);
  ~AudioRecorderHost() override;
  AudioRecorderHost(const AudioRecorderHost&) = delete;
  AudioRecorderHost& operator=(const AudioRecorderHost&) = delete;

  // The process-wide host on PulseAudio; made on the first call, never
  // destroyed. Its queue becomes the one PostPlatformTask uses.
  static AudioRecorderHost* Create(BinaryMessenger* messenger, QObject* window);
  static AudioRecorderHost* Instance();
  // The last 0.1 s frame's peak while the process-wide host records unpaused.
  static double CurrentInputLevel();

  // UI thread, before the engine that owns `messenger` is destroyed: when the
  // host answers on it, the recording stops and the host lets go of the
  // channel and stops waking the window. A later Create attaches again.
  void ReleaseEngine(BinaryMessenger* messenger);

  // Power hooks, UI thread.
  void OnSystemSuspend();
  void OnSystemResume();
  // Told on the UI thread when a recording starts (true) or ends (false).
  void SetRecordingObserver(std::function<void(bool recording)> observer) { recordingObserver_ = std::move(observer); }

  PlatformTaskQueue& taskQueue() { return *queue_; }
  const std::shared_ptr<AudioBackend>& backend() const { return backend_; }
  bool recording() const { return recording_.load(); }
  bool paused() const { return paused_.load(); }
  double inputLevel() const;

  // ChunkEvents (capture threads, under the writer's lock).
  void PostAudioData(std::vector<std::uint8_t> bytes, std::string sessionId) override;
  void PostAmplitude(double amplitude, double db) override;
  void PostChunkReady(std::string chunkId, std::string sessionId) override;
  void PostChunkLost(std::string chunkId, std::string sessionId, std::int64_t bytes) override;
  void StoreLastLevel(double level) override;

 private:
  using Reply = EncodableValue;

  void AttachChannel(BinaryMessenger* messenger);
  void ForgetWindowWhenDestroyed(QObject* window);
  void HandleMethodCall(const MethodCall& call, MethodReply reply);
  Reply StartRecording(const std::string& sessionId, double sampleRate, bool noiseReduction, int channels,
                       bool paused = false);
  void StopRecording(const MethodReply& reply);
  void PauseRecording(const MethodReply& reply);
  Reply ResumeRecording();
  Reply UpdateSessionId(const std::string& sessionId);
  Reply GetServiceState() const;
  // `beforeLastChunk` runs once the capture ended and its last audio is out,
  // before the last chunk file is written.
  void StopAll(const std::function<void()>& beforeLastChunk = {});
  void SetPauseFlags(bool paused);
  // Ends the capture at this moment the way a stop does, keeping the
  // recording: what both devices captured up to now is mixed and goes out
  // as audio (the part short of a whole frame too) before this returns.
  void PauseCapture();

  void StartDeviceWatcher();
  void StopDeviceWatcher();
  void DeviceWatcherLoop();
  void RequestMicRestart();
  void RequestLoopbackRestart();
  void RestartStream(CaptureKind kind);
  std::unique_ptr<CaptureStream> MakeStream(CaptureKind kind);

  void Send(const std::string& method, EncodableValue arguments);

  std::shared_ptr<AudioBackend> backend_;
  std::string documentsDir_;
  std::function<std::int64_t()> clock_;
  std::function<void(const std::function<bool()>&)> restartMergeWait_;
  platform::AccessibilityTreeFactory callerTree_;

  PlatformTaskQueue* queueForPump_ = nullptr;
  std::unique_ptr<QObject> pump_;
  std::unique_ptr<PlatformTaskQueue> queue_;
  std::unique_ptr<MethodChannel> channel_;  // none while no engine is attached

  std::unique_ptr<CaptureStream> mic_;
  std::unique_ptr<CaptureStream> loop_;
  std::unique_ptr<CaptureMixer> mixer_;
  std::unique_ptr<ChunkWriter> writer_;
  std::unique_ptr<CallerSightingWatcher> callerWatcher_;
  std::string sessionId_;
  double sampleRate_ = 24000.0;
  std::atomic<bool> recording_{false};
  std::atomic<bool> paused_{false};
  // Set only while the pause is the system's doing; a pause the user made
  // before a suspend survives the resume.
  bool pausedBySuspend_ = false;
  std::function<void(bool)> recordingObserver_;
  std::atomic<double> lastLevel_{0.0};
  int statsReports_ = 0;  // capture threads, under the mixer's lock

  std::unique_ptr<DeviceSubscription> deviceSubscription_;
  std::thread watcherThread_;
  std::atomic<bool> watcherRunning_{false};
  std::mutex watcherMutex_;
  std::condition_variable watcherCv_;
  bool micRestartPending_ = false;
  bool loopbackRestartPending_ = false;
};

// A session id is a folder and file name: only the app's 24 lowercase
// hexadecimal characters are accepted.
bool IsSafeSessionId(const std::string& id);
// The session rate to use for a requested one: implausible rates give 24000.
double SanitizeSampleRate(double requested);

}  // namespace norvo::audio
