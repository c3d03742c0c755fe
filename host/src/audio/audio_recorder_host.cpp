#include "audio/audio_recorder_host.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEvent>
#include <chrono>
#include <cmath>

#include "audio/pulse_audio_backend.h"
#include "platform/atspi_accessibility_tree.h"
#include "platform/diagnostics.h"
#include "platform/memory_accessibility_tree.h"
#include "toolkit/session_paths.h"

namespace norvo::audio {

namespace {

constexpr double kDefaultSampleRate = 24000.0;
// Below this no speech survives; above it a frame's buffers grow for nothing.
constexpr double kMinSampleRate = 8000.0;
constexpr double kMaxSampleRate = 192000.0;

AudioRecorderHost* g_host = nullptr;

EncodableValue MakeReply(bool success, const std::string& message) {
  return EncodableMap{{"success", success}, {"message", message}};
}

// Drains the host's queue when nobody else (the main window) does.
class TaskPump final : public QObject {
 public:
  explicit TaskPump(PlatformTaskQueue** queue) : queue_(queue) {}
  bool event(QEvent* e) override {
    if (e->type() == static_cast<QEvent::Type>(PlatformTaskQueue::MessageId())) {
      if (*queue_) (*queue_)->Drain();
      return true;
    }
    return QObject::event(e);
  }

 private:
  PlatformTaskQueue** queue_;
};

}  // namespace

bool IsSafeSessionId(const std::string& id) { return session_paths::isValidSessionId(id); }

double SanitizeSampleRate(double requested) {
  if (!std::isfinite(requested) || requested < kMinSampleRate || requested > kMaxSampleRate) return kDefaultSampleRate;
  return requested;
}

AudioRecorderHost::AudioRecorderHost(BinaryMessenger* messenger, QObject* taskTarget, Options options)
    : backend_(std::move(options.backend)),
      documentsDir_(std::move(options.documentsDir)),
      clock_(options.wallClockMs ? std::move(options.wallClockMs)
                                 : std::function<std::int64_t()>([] { return QDateTime::currentMSecsSinceEpoch(); })),
      restartMergeWait_(std::move(options.restartMergeWait)) {
  if (!taskTarget) {
    pump_ = std::make_unique<TaskPump>(&queueForPump_);
    taskTarget = pump_.get();
  }
  queue_ = std::make_unique<PlatformTaskQueue>(taskTarget);
  queueForPump_ = queue_.get();
  AttachChannel(messenger);
}

void AudioRecorderHost::AttachChannel(BinaryMessenger* messenger) {
  channel_ = std::make_unique<MethodChannel>(messenger, kAudioRecordingChannel);
  channel_->setMethodCallHandler(
      [this](const MethodCall& call, MethodReply reply) { HandleMethodCall(call, std::move(reply)); });
}

void AudioRecorderHost::ReleaseEngine(BinaryMessenger* messenger) {
  if (!channel_ || channel_->messenger() != messenger) return;
  // Nothing may reach the messenger once its engine is gone: the recording
  // ends here (its threads are joined), the channel is let go, and events
  // still queued find no channel when they run.
  StopAll();
  channel_->setMethodCallHandler({});
  channel_.reset();
  queue_->DetachTarget();
}

AudioRecorderHost::~AudioRecorderHost() {
  if (channel_) channel_->setMethodCallHandler({});
  StopAll();
  queue_->DetachTarget();
  queueForPump_ = nullptr;
  if (g_host == this) {
    g_host = nullptr;
    SetHostTaskQueue(nullptr);
  }
}

AudioRecorderHost* AudioRecorderHost::Create(BinaryMessenger* messenger, QObject* window) {
  if (g_host) {
    // A window made again after its engine was released: answer on the new
    // engine, wake the new window.
    if (!g_host->channel_) {
      g_host->AttachChannel(messenger);
      if (window) g_host->queue_->AttachTarget(window);
      g_host->ForgetWindowWhenDestroyed(window);
    }
    return g_host;
  }
  Options options;
  options.backend = std::make_shared<PulseAudioBackend>();
  options.callerTree = platform::AtspiTreeFactory();
  g_host = new AudioRecorderHost(messenger, window, std::move(options));
  SetHostTaskQueue(g_host->queue_.get());
  g_host->ForgetWindowWhenDestroyed(window);
  return g_host;
}

void AudioRecorderHost::ForgetWindowWhenDestroyed(QObject* window) {
  // The host outlives the window: stop waking a window that is gone.
  if (!window) return;
  PlatformTaskQueue* queue = queue_.get();
  QObject::connect(window, &QObject::destroyed, [queue] { queue->DetachTarget(); });
}

AudioRecorderHost* AudioRecorderHost::Instance() { return g_host; }

double AudioRecorderHost::CurrentInputLevel() { return g_host ? g_host->inputLevel() : 0.0; }

double AudioRecorderHost::inputLevel() const {
  return recording_.load() && !paused_.load() ? lastLevel_.load() : 0.0;
}

void AudioRecorderHost::Send(const std::string& method, EncodableValue arguments) {
  // Without a channel the engine is gone and the event has no receiver.
  if (channel_) channel_->invokeMethod(method, arguments, nullptr);
}

// ---------------------------------------------------------------- channel

void AudioRecorderHost::HandleMethodCall(const MethodCall& call, MethodReply reply) {
  const std::string& m = call.method;
  const EncodableValue& args = call.arguments;
  const bool isMap = args.is<EncodableMap>();
  auto sessionIdArg = [&]() -> std::string { return isMap ? args.stringField("sessionId").value_or("") : ""; };

  if (m == "startRecording") {
    double rate = kDefaultSampleRate;
    bool noiseReduction = true;
    int channels = 1;
    bool paused = false;
    if (isMap) {
      // A recording taken up again starts paused: nothing is captured
      // before its user resumes it.
      if (auto b = args.boolField("paused")) paused = *b;
      if (const auto* v = args.field("sampleRate")) {
        if (const auto* i = v->getIf<std::int32_t>())
          rate = *i;
        else if (const auto* l = v->getIf<std::int64_t>())
          rate = static_cast<double>(*l);
        else if (const auto* d = v->getIf<double>())
          rate = *d;
      }
      if (auto b = args.boolField("noiseReduction")) noiseReduction = *b;
      if (const auto* v = args.field("channels")) {
        if (const auto* i = v->getIf<std::int32_t>())
          channels = *i == 2 ? 2 : 1;
        else if (const auto* l = v->getIf<std::int64_t>())
          channels = *l == 2 ? 2 : 1;
      }
    }
    reply.success(StartRecording(sessionIdArg(), SanitizeSampleRate(rate), noiseReduction, channels, paused));
  } else if (m == "stopRecording") {
    StopRecording(reply);
  } else if (m == "pauseRecording") {
    PauseRecording(reply);
  } else if (m == "resumeRecording") {
    reply.success(ResumeRecording());
  } else if (m == "updateSessionId") {
    reply.success(UpdateSessionId(sessionIdArg()));
  } else if (m == "getServiceState") {
    reply.success(GetServiceState());
  } else if (m == "virtualMicStatus") {
    reply.success(EncodableMap{{"installed", false}, {"deviceFound", false}, {"embedded", false}, {"state", "missing"}});
  } else if (m == "inputDevices") {
    reply.success(EncodableList{});
  } else if (m == "isOutputHeadphones") {
    reply.success(EncodableMap{{"headphones", backend_->IsOutputHeadphones()}});
  } else {
    reply.notImplemented();
  }
}

std::unique_ptr<CaptureStream> AudioRecorderHost::MakeStream(CaptureKind kind) {
  CaptureMixer* mixer = mixer_.get();
  CaptureStream::DataCallback data;
  if (kind == CaptureKind::Microphone)
    data = [mixer](const std::vector<float>& s, std::uint64_t ts) { mixer->AddMicrophone(s, ts); };
  else
    data = [mixer](const std::vector<float>& s, std::uint64_t ts) { mixer->AddLoopback(s, ts); };
  auto stream = std::make_unique<CaptureStream>(*backend_, kind, sampleRate_, std::move(data));
  if (kind == CaptureKind::Microphone)
    stream->SetErrorCallback([this] { RequestMicRestart(); });
  else
    stream->SetErrorCallback([this] { RequestLoopbackRestart(); });
  return stream;
}

EncodableValue AudioRecorderHost::StartRecording(const std::string& sessionId, double sampleRate, bool noiseReduction,
                                                 int channels, bool paused) {
  if (recording_.load()) return MakeReply(true, "already recording");
  if (!IsSafeSessionId(sessionId)) return MakeReply(false, "sessionId required");

  // The user's sound counts from the press: a start that keeps the
  // microphone closed for long says where the time went.
  QElapsedTimer startTimer;
  startTimer.start();
  writer_ = std::make_unique<ChunkWriter>(sessionId, sampleRate, *this, channels, documentsDir_, clock_);
  std::unique_ptr<VoiceProcessor> processor;
  if (noiseReduction) {
    VoiceProcessorConfig config;
    config.noiseSuppression = 2;
    config.gainControl = 0;
    config.echoCancellation = 1;
    config.sampleRate = static_cast<std::int32_t>(sampleRate);
    processor = VoiceProcessor::Create(config);
  }
  mixer_ = std::make_unique<CaptureMixer>(*writer_, channels, sampleRate, std::move(processor), clock_);
  sampleRate_ = sampleRate;

  mixer_->SetSpeakerActivityCallback([this](std::int64_t t, double mic, double sys) {
    if (!recording_.load() || paused_.load()) return;
    queue_->Post([this, t, mic, sys] {
      if (!recording_.load() || paused_.load()) return;
      Send("onSpeakerActivity", EncodableMap{{"t", t}, {"mic", mic}, {"sys", sys}});
    });
  });
  statsReports_ = 0;
  mixer_->SetStatisticsCallback([this](double erle, double erl, std::int32_t delay, double micRaw, double micProc) {
    if (++statsReports_ % 5 != 0 || !recording_.load()) return;
    queue_->Post([this, erle, erl, delay, micRaw, micProc] {
      Send("onApmStats",
           EncodableMap{{"micRaw", micRaw}, {"micProc", micProc}, {"erle", erle}, {"erl", erl}, {"delay", delay}});
    });
  });

  mic_ = MakeStream(CaptureKind::Microphone);
  loop_ = MakeStream(CaptureKind::Loopback);
  // Paused before the streams open, so not one packet gets through.
  if (paused) SetPauseFlags(true);

  const qint64 setUpMs = startTimer.elapsed();
  if (const std::int32_t rc = mic_->Open(); rc != 0) {
    StopAll();
    return MakeReply(false, "Mic start failed: " + std::to_string(rc));
  }
  if (const qint64 openedMs = startTimer.elapsed(); openedMs > kSlowCaptureStartMs)
    qCWarning(lcHostAudio).noquote() << "[recording] the microphone opened late | ms=" << openedMs
                                     << "setup_ms=" << setUpMs;
  if (const std::int32_t rc = loop_->Open(); rc != 0) {
    StopAll();
    return MakeReply(false, "System loopback start failed: " + std::to_string(rc));
  }

  sessionId_ = sessionId;
  paused_.store(paused);
  pausedBySuspend_ = false;
  recording_.store(true);
  if (recordingObserver_) recordingObserver_(true);

  if (callerWatcher_) {
    callerWatcher_->Stop();
    callerWatcher_.reset();
  }
  callerWatcher_ = std::make_unique<CallerSightingWatcher>([this](std::int64_t t, const std::string& name) {
    if (!recording_.load() || paused_.load()) return;
    queue_->Post([this, t, name] {
      if (!recording_.load() || paused_.load()) return;
      Send("onRemoteCallerSighting", EncodableMap{{"t", t}, {"name", name}});
    });
  }, callerTree_);
  callerWatcher_->Start();

  StartDeviceWatcher();
  return MakeReply(true, paused ? "started paused" : "started");
}

void AudioRecorderHost::StopRecording(const MethodReply& reply) {
  if (!recording_.load()) return reply.success(MakeReply(true, "not recording"));
  // The stop's last audio (what the mixer still held) goes out as queued
  // events; the answer goes behind them, so the app has taken up every
  // sample before it learns that the capture ended. The last, short chunk
  // file is announced after the answer.
  StopAll([this, reply] {
    const EncodableValue stopped = MakeReply(true, "stopped");
    if (!queue_->PostIfAttached([reply, stopped] { reply.success(stopped); })) reply.success(stopped);
  });
}

void AudioRecorderHost::StopAll(const std::function<void()>& beforeLastChunk) {
  StopDeviceWatcher();
  if (callerWatcher_) {
    callerWatcher_->RequestStop();
    // The UI thread never waits for the caller watcher.
    std::thread([w = callerWatcher_.release()] {
      w->Stop();
      delete w;
    }).detach();
  }
  if (mic_) mic_->Stop();
  if (loop_) loop_->Stop();
  // Both capture threads have ended: nothing touches the mixer or the writer
  // any more. What the microphone gave last is mixed (it may have been
  // waiting for the playback) and goes out as audio, the part short of a
  // whole block too; then the answer, then the last, short chunk file.
  if (mixer_ && !paused_.load()) mixer_->Flush();
  if (writer_) writer_->FlushAudio();
  if (beforeLastChunk) beforeLastChunk();
  if (writer_) writer_->Flush();
  mic_.reset();
  loop_.reset();
  mixer_.reset();
  writer_.reset();
  sessionId_.clear();
  recording_.store(false);
  paused_.store(false);
  pausedBySuspend_ = false;
  if (recordingObserver_) recordingObserver_(false);
}

void AudioRecorderHost::SetPauseFlags(bool paused) {
  if (mic_) mic_->SetPaused(paused);
  if (loop_) loop_->SetPaused(paused);
  if (writer_) writer_->SetPaused(paused);
  paused_.store(paused);
}

void AudioRecorderHost::PauseCapture() {
  QElapsedTimer timer;
  timer.start();
  // Both devices stop at the same moment, then hand on what they captured
  // up to it; the sound server may still be delivering some of it.
  if (mic_) mic_->SetPaused(true);
  if (loop_) loop_->SetPaused(true);
  const auto deadline = std::chrono::steady_clock::now() + kPauseDrainLimit;
  bool complete = true;
  if (mic_) complete = mic_->WaitPaused(deadline) && complete;
  if (loop_) complete = loop_->WaitPaused(deadline) && complete;
  if (!complete)
    qCWarning(lcHostAudio).noquote() << "[recording] the capture before the pause did not all arrive | waited_ms="
                                     << timer.elapsed();
  // What one side gave beyond the other is mixed against silence, and the
  // frame short of a whole one goes out now: the app takes everything up
  // to the press before it hears that the pause took effect.
  if (mixer_) mixer_->Flush(true);
  if (writer_) {
    writer_->FlushAudio();
    writer_->SetPaused(true);
  }
  paused_.store(true);
}

void AudioRecorderHost::PauseRecording(const MethodReply& reply) {
  if (!recording_.load() || paused_.load()) {
    // A user pause during a suspend makes the pause the user's own.
    if (recording_.load()) pausedBySuspend_ = false;
    return reply.success(MakeReply(true, "already paused or not recording"));
  }
  PauseCapture();
  pausedBySuspend_ = false;
  // The answer goes behind the audio captured up to the press.
  const EncodableValue paused = MakeReply(true, "paused");
  if (!queue_->PostIfAttached([reply, paused] { reply.success(paused); })) reply.success(paused);
}

EncodableValue AudioRecorderHost::ResumeRecording() {
  if (!recording_.load() || !paused_.load()) return MakeReply(true, "not paused");
  SetPauseFlags(false);
  pausedBySuspend_ = false;
  return MakeReply(true, "resumed");
}

EncodableValue AudioRecorderHost::UpdateSessionId(const std::string& sessionId) {
  if (!IsSafeSessionId(sessionId)) return MakeReply(false, "sessionId required");
  sessionId_ = sessionId;
  if (writer_) writer_->SwitchSession(sessionId);
  return MakeReply(true, "session updated");
}

EncodableValue AudioRecorderHost::GetServiceState() const {
  const bool rec = recording_.load();
  return EncodableMap{{"isRunning", rec},
                      {"isPaused", paused_.load()},
                      {"sessionId", rec ? EncodableValue(sessionId_) : EncodableValue()}};
}

void AudioRecorderHost::OnSystemSuspend() {
  if (!recording_.load() || paused_.load()) return;
  PauseCapture();
  pausedBySuspend_ = true;
  queue_->Post([this] { Send("onRecordingPausedDueToCall", EncodableValue()); });
}

void AudioRecorderHost::OnSystemResume() {
  if (!recording_.load() || !paused_.load() || !pausedBySuspend_) return;
  SetPauseFlags(false);
  pausedBySuspend_ = false;
  queue_->Post([this] { Send("onRecordingResumedAfterCall", EncodableValue()); });
}

// ---------------------------------------------------------------- chunk events

void AudioRecorderHost::PostAudioData(std::vector<std::uint8_t> bytes, std::string sessionId) {
  queue_->Post([this, bytes = std::move(bytes), sessionId = std::move(sessionId)]() mutable {
    Send("onAudioData", EncodableMap{{"audioData", EncodableValue(std::move(bytes))}, {"sessionId", sessionId}});
  });
}

void AudioRecorderHost::PostAmplitude(double amplitude, double db) {
  queue_->Post([this, amplitude, db] { Send("onAmplitude", EncodableMap{{"amplitude", amplitude}, {"db", db}}); });
}

void AudioRecorderHost::PostChunkReady(std::string chunkId, std::string sessionId) {
  queue_->Post([this, chunkId = std::move(chunkId), sessionId = std::move(sessionId)] {
    Send("onChunkReady", EncodableMap{{"chunkId", chunkId}, {"sessionId", sessionId}});
  });
}

// A chunk whose file could not be written or was dropped: the app counts
// its audio as cut, so its place in the capture stays right.
void AudioRecorderHost::PostChunkLost(std::string chunkId, std::string sessionId, std::int64_t bytes) {
  queue_->Post([this, chunkId = std::move(chunkId), sessionId = std::move(sessionId), bytes] {
    Send("onChunkLost", EncodableMap{{"chunkId", chunkId}, {"sessionId", sessionId}, {"bytes", bytes}});
  });
}

void AudioRecorderHost::StoreLastLevel(double level) { lastLevel_.store(level); }

// ---------------------------------------------------------------- device watcher

void AudioRecorderHost::StartDeviceWatcher() {
  deviceSubscription_ = backend_->WatchDefaultDevices([this](CaptureKind kind) {
    if (kind == CaptureKind::Microphone)
      RequestMicRestart();
    else
      RequestLoopbackRestart();
  });
  watcherRunning_.store(true);
  watcherThread_ = std::thread([this] { DeviceWatcherLoop(); });
}

void AudioRecorderHost::StopDeviceWatcher() {
  // The subscription goes first so no notification arrives mid-teardown.
  deviceSubscription_.reset();
  {
    std::lock_guard lock(watcherMutex_);
    watcherRunning_.store(false);
  }
  watcherCv_.notify_all();
  if (watcherThread_.joinable()) watcherThread_.join();
  std::lock_guard lock(watcherMutex_);
  micRestartPending_ = false;
  loopbackRestartPending_ = false;
}

void AudioRecorderHost::RequestMicRestart() {
  {
    std::lock_guard lock(watcherMutex_);
    micRestartPending_ = true;
  }
  watcherCv_.notify_all();
}

void AudioRecorderHost::RequestLoopbackRestart() {
  {
    std::lock_guard lock(watcherMutex_);
    loopbackRestartPending_ = true;
  }
  watcherCv_.notify_all();
}

void AudioRecorderHost::DeviceWatcherLoop() {
  auto stopping = [this] { return !watcherRunning_.load(); };
  while (watcherRunning_.load()) {
    {
      std::unique_lock lock(watcherMutex_);
      watcherCv_.wait(lock, [&] { return micRestartPending_ || loopbackRestartPending_ || stopping(); });
      if (stopping()) return;
    }
    // Requests arriving during this pause join the same restart.
    if (restartMergeWait_) {
      restartMergeWait_(stopping);
    } else {
      std::unique_lock lock(watcherMutex_);
      watcherCv_.wait_for(lock, std::chrono::milliseconds(400), stopping);
    }
    bool mic = false, loop = false;
    {
      std::lock_guard lock(watcherMutex_);
      mic = std::exchange(micRestartPending_, false);
      loop = std::exchange(loopbackRestartPending_, false);
    }
    if (stopping() || !recording_.load() || paused_.load()) continue;
    if (loop) queue_->Post([this] { RestartStream(CaptureKind::Loopback); });
    if (mic) queue_->Post([this] { RestartStream(CaptureKind::Microphone); });
  }
}

void AudioRecorderHost::RestartStream(CaptureKind kind) {
  if (!recording_.load() || !mixer_) return;
  auto& slot = kind == CaptureKind::Microphone ? mic_ : loop_;
  auto fresh = MakeStream(kind);
  if (paused_.load()) fresh->SetPaused(true);
  if (slot) slot->Stop();
  slot = std::move(fresh);
  if (slot->Open() != 0) {
    // Retried after the next merge pause for as long as the recording runs
    // unpaused.
    if (kind == CaptureKind::Microphone)
      RequestMicRestart();
    else
      RequestLoopbackRestart();
  }
}

}  // namespace norvo::audio
