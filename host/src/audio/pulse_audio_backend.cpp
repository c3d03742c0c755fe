#include "audio/pulse_audio_backend.h"

#include <pulse/pulseaudio.h>

#include <QDebug>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <time.h>
#include <vector>
#include "platform/diagnostics.h"

namespace norvo::audio {

namespace {

constexpr std::int32_t kNoServer = -PA_ERR_CONNECTIONREFUSED;
// Audio the capture thread has not taken yet is kept up to this long.
constexpr double kMaxBacklogSeconds = 4.0;
// The server hands over audio in pieces of this length. The recording's
// smallest consumer is the live stream's 50 ms frame; smaller pieces only
// wake the server's thread and both capture threads more often (at 10 ms
// the audio threads took half as much processor time again).
constexpr std::uint64_t kFragmentUs = 50'000;
// A pause waits at most this long for the audio captured before it; a
// server that says nothing in that time ends the pause with what came.
constexpr pa_usec_t kPauseDrainLimitUs = 500'000;

std::uint64_t MonotonicTicks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 10'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec) / 100ull;
}

struct Packet {
  std::vector<float> samples;
  std::size_t frames = 0;
  bool silent = false;
  std::uint64_t timestamp = 0;
};

}  // namespace

struct PulseAudioBackend::Impl {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  bool started = false;

  std::mutex watchMutex;  // after the main loop lock
  std::map<int, std::function<void(CaptureKind)>> watchers;
  std::map<int, std::function<void()>> outputWatchers;
  int nextWatcher = 0;
  std::string defaultSink, defaultSource;
  bool subscribed = false;

  ~Impl() {
    if (loop && started) pa_threaded_mainloop_stop(loop);
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_threaded_mainloop_free(loop);
  }

  // Waits (main loop locked) until the operation is done.
  void Await(pa_operation* op) {
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    pa_operation_unref(op);
  }

  // Main loop locked. 0 when the context is ready.
  std::int32_t EnsureContext() {
    if (context && pa_context_get_state(context) == PA_CONTEXT_READY) return 0;
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
      subscribed = false;
    }
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "norvo");
    if (!context) return kNoServer;
    pa_context_set_state_callback(
        context, [](pa_context*, void* ud) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ud), 0); },
        loop);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      const std::int32_t rc = -pa_context_errno(context);
      return rc != 0 ? rc : kNoServer;
    }
    for (;;) {
      const pa_context_state_t st = pa_context_get_state(context);
      if (st == PA_CONTEXT_READY) {
        // A new context (the server restarted) knows nothing of the old
        // one's subscription: watchers keep hearing of default changes only
        // if it subscribes again.
        bool watched = false;
        {
          std::lock_guard lock(watchMutex);
          watched = !watchers.empty() || !outputWatchers.empty();
        }
        if (watched) Subscribe();
        return 0;
      }
      if (!PA_CONTEXT_IS_GOOD(st)) {
        const std::int32_t rc = -pa_context_errno(context);
        return rc != 0 ? rc : kNoServer;
      }
      pa_threaded_mainloop_wait(loop);
    }
  }

  struct ServerNames {
    std::string sink, source;
  };
  ServerNames QueryDefaults() {
    ServerNames names;
    struct Ctx {
      Impl* self;
      ServerNames* out;
    } ctx{this, &names};
    Await(pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* ud) {
          auto* c = static_cast<Ctx*>(ud);
          if (info) {
            c->out->sink = info->default_sink_name ? info->default_sink_name : "";
            c->out->source = info->default_source_name ? info->default_source_name : "";
          }
          pa_threaded_mainloop_signal(c->self->loop, 0);
        },
        &ctx));
    return names;
  }

  // Main loop locked, context ready. One subscription serves the default
  // device watchers and the recording-stream watchers.
  void Subscribe() {
    if (subscribed) return;
    const auto names = QueryDefaults();
    {
      std::lock_guard lock(watchMutex);
      defaultSink = names.sink;
      defaultSource = names.source;
    }
    pa_context_set_subscribe_callback(
        context,
        [](pa_context*, pa_subscription_event_type_t t, std::uint32_t, void* ud) {
          auto* self = static_cast<Impl*>(ud);
          const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
          if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            self->OnServerChanged();
          } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
            std::lock_guard lock(self->watchMutex);
            for (auto& [id, fn] : self->outputWatchers) fn();
          }
        },
        this);
    Await(pa_context_subscribe(
        context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
        [](pa_context*, int, void* ud) { pa_threaded_mainloop_signal(static_cast<Impl*>(ud)->loop, 0); }, this));
    subscribed = true;
  }

  void OnServerChanged() {
    // Runs on the main loop thread; ask again without blocking it.
    pa_operation* op = pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* ud) {
          if (!info) return;
          auto* self = static_cast<Impl*>(ud);
          const std::string sink = info->default_sink_name ? info->default_sink_name : "";
          const std::string source = info->default_source_name ? info->default_source_name : "";
          // Called under the watcher lock so a dropped subscription is
          // never called afterwards; the receivers only set a flag.
          std::lock_guard lock(self->watchMutex);
          std::vector<CaptureKind> changed;
          if (sink != self->defaultSink) changed.push_back(CaptureKind::Loopback);
          if (source != self->defaultSource) changed.push_back(CaptureKind::Microphone);
          self->defaultSink = sink;
          self->defaultSource = source;
          for (CaptureKind k : changed)
            for (auto& [id, fn] : self->watchers) fn(k);
        },
        this);
    if (op) pa_operation_unref(op);
  }
};

namespace {

class PulseDevice final : public CaptureDevice {
 public:
  PulseDevice(std::shared_ptr<PulseAudioBackend::Impl> impl, CaptureKind kind) : impl_(std::move(impl)), kind_(kind) {}

  ~PulseDevice() override {
    pa_threaded_mainloop_lock(impl_->loop);
    StopDrainTimer();
    // A cork whose answer has not arrived yet would call back into this
    // device after it is gone.
    for (pa_operation* op : pending_) {
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    pending_.clear();
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    pa_threaded_mainloop_unlock(impl_->loop);
  }

  // Main loop locked.
  std::int32_t Connect(const std::string& source, const pa_sample_spec& deviceSpec, const pa_channel_map& map) {
    pa_sample_spec spec = deviceSpec;
    spec.format = PA_SAMPLE_FLOAT32LE;
    format_ = DeviceFormat{DeviceFormat::Sample::Float32, static_cast<int>(spec.channels),
                           static_cast<int>(spec.rate), 32};
    stream_ = pa_stream_new(impl_->context, kind_ == CaptureKind::Microphone ? "norvo microphone" : "norvo playback",
                            &spec, &map);
    if (!stream_) return -pa_context_errno(impl_->context);
    pa_stream_set_state_callback(stream_, &PulseDevice::OnState, this);
    pa_stream_set_read_callback(stream_, &PulseDevice::OnRead, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUs, &spec));
    // A vanished device ends the stream instead of moving it elsewhere, so
    // the loss is seen and the recorder reopens the new default.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) return -pa_context_errno(impl_->context);
    for (;;) {
      const pa_stream_state_t st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) return 0;
      if (!PA_STREAM_IS_GOOD(st)) {
        const std::int32_t rc = -pa_context_errno(impl_->context);
        return rc != 0 ? rc : -PA_ERR_UNKNOWN;
      }
      pa_threaded_mainloop_wait(impl_->loop);
    }
  }

  DeviceFormat format() const override { return format_; }

  void WaitForData() override {
    std::unique_lock lock(mutex_);
    auto ready = [this] { return woken_ || lost_ || !queue_.empty() || (paused_ && pauseReached_); };
    if (kind_ == CaptureKind::Loopback)
      cv_.wait_for(lock, std::chrono::microseconds(kFragmentUs), ready);
    else
      cv_.wait(lock, ready);
    woken_ = false;
  }

  void Wake() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    cv_.notify_all();
  }

  ReadStatus NextPacket(CapturePacket& packet) override {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      current_ = std::move(queue_.front());
      queue_.pop_front();
      queuedFrames_ -= current_.frames;
      packet.data = current_.samples.data();
      packet.frames = current_.frames;
      packet.silent = current_.silent;
      packet.timestamp = current_.timestamp;
      return ReadStatus::Packet;
    }
    if (lost_) return ReadStatus::DeviceLost;
    return paused_ && pauseReached_ ? ReadStatus::Paused : ReadStatus::Empty;
  }

  // A pause ends the capture at the call, as a stop does: the server is
  // asked how much audio it holds that was captured up to now (what it
  // queued for this stream and what the device holds), that much is still
  // taken, and then the stream is corked. A resume drops whatever is left
  // and uncorks.
  void SetPaused(bool paused) override {
    pa_threaded_mainloop_lock(impl_->loop);
    ForgetFinishedOperations();
    StopDrainTimer();
    if (timingOp_) {
      // An earlier pause's question: its answer must not cut this one.
      pa_operation_cancel(timingOp_);
      timingOp_ = nullptr;
    }
    const bool live = stream_ && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
    if (paused) {
      {
        std::lock_guard lock(mutex_);
        paused_ = true;
        pauseReached_ = false;
        keepFrames_.reset();
      }
      pa_operation* op = live ? pa_stream_update_timing_info(stream_, &PulseDevice::OnPauseTiming, this) : nullptr;
      if (op) {
        pending_.push_back(op);
        timingOp_ = op;
        drainTimer_ = pa_context_rttime_new(impl_->context, pa_rtclock_now() + kPauseDrainLimitUs,
                                            &PulseDevice::OnDrainLimit, this);
      } else {
        EndCapture();
      }
    } else {
      {
        std::lock_guard lock(mutex_);
        queue_.clear();
        queuedFrames_ = 0;
        paused_ = false;
        pauseReached_ = false;
        keepFrames_.reset();
        // Whatever the server still sends from before the flush is dropped.
        discarding_ = live;
      }
      if (live) {
        if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
        if (pa_operation* op = pa_stream_cork(stream_, 0, &PulseDevice::OnUncorked, this)) pending_.push_back(op);
      }
    }
    pa_threaded_mainloop_unlock(impl_->loop);
  }

 private:
  // Main loop locked. The audio up to the pause is all taken (or the wait
  // for it is over): nothing more is kept, the reader learns that the pause
  // is reached, and the server stops sending.
  void EndCapture() {
    StopDrainTimer();
    {
      std::lock_guard lock(mutex_);
      if (!paused_ || pauseReached_) return;
      pauseReached_ = true;
      keepFrames_.reset();
      cv_.notify_all();
    }
    // Whatever the server still sends is dropped (pauseReached_).
    if (stream_ && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
      if (pa_operation* op = pa_stream_cork(stream_, 1, nullptr, nullptr)) pa_operation_unref(op);
  }

  // Main loop locked.
  void StopDrainTimer() {
    if (drainTimer_) {
      pa_threaded_mainloop_get_api(impl_->loop)->time_free(drainTimer_);
      drainTimer_ = nullptr;
    }
  }

  static void OnUncorked(pa_stream*, int, void* ud) {
    auto* self = static_cast<PulseDevice*>(ud);
    std::lock_guard lock(self->mutex_);
    // What comes from now on was captured after the resume (and, should a
    // pause have come meanwhile, before that pause).
    self->discarding_ = false;
  }

  static void OnDrainLimit(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* ud) {
    auto* self = static_cast<PulseDevice*>(ud);
    api->time_free(e);
    self->drainTimer_ = nullptr;
    self->EndCaptureAfterLimit();
  }
  void EndCaptureAfterLimit();

  // The server's account at the pause: what it had for this stream and not
  // yet sent, and what its device had captured and not yet handed over.
  static void OnPauseTiming(pa_stream* s, int success, void* ud) {
    auto* self = static_cast<PulseDevice*>(ud);
    self->timingOp_ = nullptr;
    const pa_timing_info* info = success ? pa_stream_get_timing_info(s) : nullptr;
    if (!info || info->read_index_corrupt || info->write_index_corrupt) return self->EndCapture();
    const pa_sample_spec* spec = pa_stream_get_sample_spec(s);
    const std::int64_t queued = std::max<std::int64_t>(0, info->write_index - info->read_index);
    const auto frames = static_cast<std::size_t>(queued) / pa_frame_size(spec) +
                        static_cast<std::size_t>(static_cast<double>(info->source_usec) * spec->rate / 1e6);
    qCDebug(lcHostAudio).noquote() << "[PulseAudio]" << self->Name() << "pause | queued_frames="
                                   << static_cast<qulonglong>(queued / static_cast<std::int64_t>(pa_frame_size(spec)))
                                   << "source_us=" << static_cast<qulonglong>(info->source_usec);
    {
      std::lock_guard lock(self->mutex_);
      if (!self->paused_ || self->pauseReached_) return;
      if (frames > 0) {
        self->keepFrames_ = frames;
        return;
      }
    }
    self->EndCapture();
  }

  // Main loop locked.
  void ForgetFinishedOperations() {
    std::erase_if(pending_, [this](pa_operation* op) {
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) return false;
      if (op == timingOp_) timingOp_ = nullptr;
      pa_operation_unref(op);
      return true;
    });
  }

  static void OnState(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseDevice*>(ud);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
      std::lock_guard lock(self->mutex_);
      self->lost_ = true;
      self->cv_.notify_all();
    }
    pa_threaded_mainloop_signal(self->impl_->loop, 0);
  }

  static void OnRead(pa_stream* s, std::size_t, void* ud) {
    auto* self = static_cast<PulseDevice*>(ud);
    const std::size_t frameBytes = pa_frame_size(pa_stream_get_sample_spec(s));
    const double rate = pa_stream_get_sample_spec(s)->rate;
    const int channels = pa_stream_get_sample_spec(s)->channels;
    bool pauseReached = false;
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      Packet p;
      p.frames = n / frameBytes;
      // A hole in the server's buffer is read as silence.
      p.silent = data == nullptr;
      if (data) {
        p.samples.resize(p.frames * static_cast<std::size_t>(channels));
        std::memcpy(p.samples.data(), data, p.samples.size() * sizeof(float));
      }
      // The first frame was captured one packet's duration ago.
      const auto span = static_cast<std::uint64_t>(static_cast<double>(p.frames) * 1e7 / rate);
      const std::uint64_t now = MonotonicTicks();
      p.timestamp = now > span ? now - span : 1;
      pa_stream_drop(s);
      std::size_t dropped = 0;
      {
        std::lock_guard lock(self->mutex_);
        // Paused: kept only up to the server's account of the audio
        // captured before the pause (all of it until that account comes).
        if (self->discarding_ || (self->paused_ && self->pauseReached_) || p.frames == 0) continue;
        if (self->paused_ && self->keepFrames_) {
          const std::size_t keep = std::min(p.frames, *self->keepFrames_);
          *self->keepFrames_ -= keep;
          if (keep < p.frames) {
            p.frames = keep;
            if (!p.silent) p.samples.resize(keep * static_cast<std::size_t>(channels));
          }
          pauseReached = *self->keepFrames_ == 0;
          if (keep == 0) continue;
        }
        self->queuedFrames_ += p.frames;
        self->queue_.push_back(std::move(p));
        // A reader that fell far behind loses the oldest audio, not memory.
        const auto limit = static_cast<std::size_t>(rate * kMaxBacklogSeconds);
        while (self->queuedFrames_ > limit && self->queue_.size() > 1) {
          dropped += self->queue_.front().frames;
          self->queuedFrames_ -= self->queue_.front().frames;
          self->queue_.pop_front();
        }
        self->cv_.notify_all();
      }
      if (dropped > 0)
        qCWarning(lcHostAudio).noquote() << "[PulseAudio]" << self->Name() << "reader behind, oldest audio dropped | ms="
                             << static_cast<long long>(static_cast<double>(dropped) * 1000.0 / rate)
                             << "frames=" << dropped;
      if (pauseReached) break;
    }
    if (pauseReached) self->EndCapture();
  }

  const char* Name() const { return kind_ == CaptureKind::Microphone ? "microphone" : "playback"; }

  std::shared_ptr<PulseAudioBackend::Impl> impl_;
  const CaptureKind kind_;
  pa_stream* stream_ = nullptr;
  std::vector<pa_operation*> pending_;  // main loop locked
  pa_operation* timingOp_ = nullptr;    // main loop locked; the pause's question, also in pending_
  pa_time_event* drainTimer_ = nullptr;  // main loop locked
  DeviceFormat format_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Packet> queue_;
  std::size_t queuedFrames_ = 0;
  Packet current_;
  bool woken_ = false;
  bool lost_ = false;
  bool paused_ = false;
  // The pause is reached: everything captured before it has been queued.
  bool pauseReached_ = false;
  // Paused, with the server's account in: frames still to keep.
  std::optional<std::size_t> keepFrames_;
  bool discarding_ = false;
};

void PulseDevice::EndCaptureAfterLimit() {
  qCWarning(lcHostAudio).noquote() << "[PulseAudio]" << Name()
                                   << "the audio before the pause did not all arrive in time | ms="
                                   << static_cast<long long>(kPauseDrainLimitUs / 1000);
  EndCapture();
}

class PulseSubscription final : public DeviceSubscription {
 public:
  PulseSubscription(std::shared_ptr<PulseAudioBackend::Impl> impl, int id) : impl_(std::move(impl)), id_(id) {}
  ~PulseSubscription() override {
    std::lock_guard lock(impl_->watchMutex);
    impl_->watchers.erase(id_);
    impl_->outputWatchers.erase(id_);
  }

 private:
  std::shared_ptr<PulseAudioBackend::Impl> impl_;
  int id_;
};

struct LockedLoop {
  explicit LockedLoop(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
  ~LockedLoop() { pa_threaded_mainloop_unlock(loop); }
  pa_threaded_mainloop* loop;
};

}  // namespace

PulseAudioBackend::PulseAudioBackend() : impl_(std::make_shared<Impl>()) {
  impl_->loop = pa_threaded_mainloop_new();
  if (impl_->loop && pa_threaded_mainloop_start(impl_->loop) == 0) impl_->started = true;
}

PulseAudioBackend::~PulseAudioBackend() = default;

std::int32_t PulseAudioBackend::Open(CaptureKind kind, std::unique_ptr<CaptureDevice>& device) {
  if (!impl_->started) return kNoServer;
  LockedLoop locked(impl_->loop);
  if (const std::int32_t rc = impl_->EnsureContext(); rc != 0) return rc;
  const auto names = impl_->QueryDefaults();

  std::string source = names.source;
  if (kind == CaptureKind::Loopback) {
    if (names.sink.empty()) return -PA_ERR_NOENTITY;
    struct Ctx {
      Impl* self;
      std::string monitor;
    } ctx{impl_.get(), {}};
    impl_->Await(pa_context_get_sink_info_by_name(
        impl_->context, names.sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int, void* ud) {
          auto* c = static_cast<Ctx*>(ud);
          if (info && info->monitor_source_name) c->monitor = info->monitor_source_name;
          pa_threaded_mainloop_signal(c->self->loop, 0);
        },
        &ctx));
    source = ctx.monitor;
  }
  if (source.empty()) return -PA_ERR_NOENTITY;

  struct SourceCtx {
    Impl* self;
    bool found = false;
    bool monitor = false;
    pa_sample_spec spec{};
    pa_channel_map map{};
  } sctx{impl_.get()};
  impl_->Await(pa_context_get_source_info_by_name(
      impl_->context, source.c_str(),
      [](pa_context*, const pa_source_info* info, int, void* ud) {
        auto* c = static_cast<SourceCtx*>(ud);
        if (info) {
          c->found = true;
          c->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
          c->spec = info->sample_spec;
          c->map = info->channel_map;
        }
        pa_threaded_mainloop_signal(c->self->loop, 0);
      },
      &sctx));
  if (!sctx.found) return -PA_ERR_NOENTITY;
  // Without a microphone the server may make an output's monitor the default
  // source; recording it as the microphone would record the far end twice.
  if (kind == CaptureKind::Microphone && sctx.monitor) {
    qCWarning(lcHostAudio).noquote() << "[PulseAudio] the default source is a monitor of an output, not a microphone | source="
                         << QString::fromStdString(source);
    return -PA_ERR_NOENTITY;
  }

  auto dev = std::make_unique<PulseDevice>(impl_, kind);
  if (const std::int32_t rc = dev->Connect(source, sctx.spec, sctx.map); rc != 0) return rc;
  device = std::move(dev);
  return 0;
}

namespace {
// Adds `changed` to one of the server's watcher lists while the returned
// subscription lives.
template <typename Callback>
std::unique_ptr<DeviceSubscription> AddWatcher(const std::shared_ptr<PulseAudioBackend::Impl>& impl,
                                               std::map<int, Callback> PulseAudioBackend::Impl::*list,
                                               Callback changed) {
  if (!impl->started) return nullptr;
  LockedLoop locked(impl->loop);
  if (impl->EnsureContext() != 0) return nullptr;
  impl->Subscribe();
  std::lock_guard lock(impl->watchMutex);
  const int id = impl->nextWatcher++;
  ((*impl).*list)[id] = std::move(changed);
  return std::make_unique<PulseSubscription>(impl, id);
}
}  // namespace

std::unique_ptr<DeviceSubscription> PulseAudioBackend::WatchDefaultDevices(std::function<void(CaptureKind)> changed) {
  return AddWatcher(impl_, &Impl::watchers, std::move(changed));
}

bool PulseAudioBackend::IsOutputHeadphones() {
  if (!impl_->started) return true;
  LockedLoop locked(impl_->loop);
  if (impl_->EnsureContext() != 0) return true;
  const auto names = impl_->QueryDefaults();
  if (names.sink.empty()) return true;
  struct Ctx {
    Impl* self;
    bool speaker = false;
  } ctx{impl_.get()};
  impl_->Await(pa_context_get_sink_info_by_name(
      impl_->context, names.sink.c_str(),
      [](pa_context*, const pa_sink_info* info, int, void* ud) {
        auto* c = static_cast<Ctx*>(ud);
        if (info) {
          const char* ff = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_FORM_FACTOR);
          if (ff && std::strcmp(ff, "speaker") == 0) c->speaker = true;
          if (info->active_port && info->active_port->type == PA_DEVICE_PORT_TYPE_SPEAKER) c->speaker = true;
        }
        pa_threaded_mainloop_signal(c->self->loop, 0);
      },
      &ctx));
  return !ctx.speaker;
}

bool PulseAudioBackend::ServerReachable() {
  PulseAudioBackend probe;
  if (!probe.impl_->started) return false;
  LockedLoop locked(probe.impl_->loop);
  return probe.impl_->EnsureContext() == 0;
}

std::optional<std::vector<PulseAudioBackend::SourceOutput>> PulseAudioBackend::ListSourceOutputs() {
  if (!impl_->started) return std::nullopt;
  LockedLoop locked(impl_->loop);
  if (impl_->EnsureContext() != 0) return std::nullopt;
  struct Ctx {
    Impl* self;
    std::map<std::uint32_t, bool> monitorSources;  // source index -> is a monitor
    std::vector<std::pair<std::uint32_t, SourceOutput>> outputs;  // (source index, output)
    bool failed = false;
  } ctx{impl_.get(), {}, {}, false};
  impl_->Await(pa_context_get_source_info_list(
      impl_->context,
      [](pa_context*, const pa_source_info* info, int eol, void* ud) {
        auto* c = static_cast<Ctx*>(ud);
        if (eol < 0) c->failed = true;
        if (info) c->monitorSources[info->index] = info->monitor_of_sink != PA_INVALID_INDEX;
        if (eol) pa_threaded_mainloop_signal(c->self->loop, 0);
      },
      &ctx));
  impl_->Await(pa_context_get_source_output_info_list(
      impl_->context,
      [](pa_context*, const pa_source_output_info* info, int eol, void* ud) {
        auto* c = static_cast<Ctx*>(ud);
        if (eol < 0) c->failed = true;
        if (info) {
          SourceOutput out;
          if (const char* v = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
            std::uint32_t pid = 0;
            const char* end = v + std::strlen(v);
            const auto [at, ec] = std::from_chars(v, end, pid);
            if (ec == std::errc() && at == end) out.pid = pid;
          }
          if (const char* v = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY)) out.binary = v;
          out.corked = info->corked != 0;
          c->outputs.emplace_back(info->source, std::move(out));
        }
        if (eol) pa_threaded_mainloop_signal(c->self->loop, 0);
      },
      &ctx));
  if (ctx.failed || pa_context_get_state(impl_->context) != PA_CONTEXT_READY) return std::nullopt;
  std::vector<SourceOutput> result;
  for (auto& [source, out] : ctx.outputs) {
    const auto it = ctx.monitorSources.find(source);
    // A stream on a source that vanished meanwhile is no real capture either.
    out.fromMonitor = it == ctx.monitorSources.end() || it->second;
    result.push_back(std::move(out));
  }
  return result;
}

std::unique_ptr<DeviceSubscription> PulseAudioBackend::WatchSourceOutputs(std::function<void()> changed) {
  return AddWatcher(impl_, &Impl::outputWatchers, std::move(changed));
}

}  // namespace norvo::audio
