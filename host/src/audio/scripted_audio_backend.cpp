/*
 * A fake capture backend that tests drive, standing in for a real sound server. Every device and
 * subscription shares one Shared block: its mutex guards all state, and its condition variable is
 * notified on each change, so both sides meet on it. The test side calls Inject, HoldDelivery and
 * LoseDevice; the capture thread calls WaitForData and NextPacket. Open makes a fresh DeviceState
 * for a kind and makes it the current one, and the script methods act only on that one.
 * WaitConsumed and WaitOpens block on the same condition variable until the capture thread's flags
 * or the open counters show progress.
 */
#include "audio/scripted_audio_backend.h"

#include <optional>

namespace norvo::audio {

namespace {
// Indexes the two-element arrays in Shared, so each CaptureKind used must convert to 0 or 1.
int Index(CaptureKind kind) { return static_cast<int>(kind); }

// Exactly one of f32 and s16 carries samples, chosen from the device format when the packet is
// injected. frames is the sample count divided by the channel count.
struct ScriptedPacket {
  std::vector<float> f32;
  std::vector<std::int16_t> s16;
  std::size_t frames = 0;
  std::uint64_t timestamp = 0;
  bool silent = false;
  bool held = false;  // injected while the device held its delivery
};

// State of one opened device. The ScriptedDevice and Shared::current both hold it, so it outlives
// whichever of them goes first.
struct DeviceState {
  CaptureKind kind;
  DeviceFormat format;
  std::deque<ScriptedPacket> queue;
  bool lost = false;
  bool paused = false;
  // Packets injected now stay where the capture thread cannot see them yet,
  // as audio on its way from a sound server does; the pause lets them
  // through.
  bool held = false;
  // Held packets are only appended after unheld ones, and Release clears them all at once. So a
  // held front packet means nothing deliverable is queued.
  bool FrontHeld() const { return !queue.empty() && queue.front().held; }
  // Clears the device flag as well as each queued packet, so packets injected later are not held
  // either.
  void Release() {
    held = false;
    for (auto& p : queue) p.held = false;
  }
  // woken is set by Wake to end one WaitForData early. waiting is true while the capture thread
  // sits inside WaitForData, and WaitConsumed reads it.
  bool woken = false;
  bool waiting = false;
  // The capture thread holds a packet it took and has not come back for
  // more: it may still be handing that one on.
  bool inHand = false;
  bool closed = false;
};
}  // namespace

// All arrays are indexed by Index(kind). A nonzero failCode makes Open return it. opens counts
// successful opens and attempts counts every open. current is the state of the most recently
// opened device of the kind.
struct ScriptedAudioBackend::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  DeviceFormat formats[2];
  std::int32_t failCode[2] = {0, 0};
  int opens[2] = {0, 0};
  int attempts[2] = {0, 0};
  std::shared_ptr<DeviceState> current[2];
  // Left at false, IsOutputHeadphones answers false. Set to nullopt, it answers true through
  // value_or.
  std::optional<bool> headphones = false;
  std::map<int, std::function<void(CaptureKind)>> watchers;
  int nextWatcher = 0;
};

namespace {

class ScriptedDevice final : public CaptureDevice {
 public:
  ScriptedDevice(std::shared_ptr<ScriptedAudioBackend::Shared> shared, std::shared_ptr<DeviceState> state)
      : shared_(std::move(shared)), state_(std::move(state)) {}
  // Marks the state closed so Inject returns false and WaitConsumed stops waiting. The state stays
  // in Shared::current until the next Open replaces it.
  ~ScriptedDevice() override {
    std::lock_guard lock(shared_->mutex);
    state_->closed = true;
    state_->waiting = false;
    shared_->cv.notify_all();
  }

  DeviceFormat format() const override { return state_->format; }

  // Coming back to wait means the previous packet was handed on, so inHand is cleared. The notify
  // lets WaitConsumed re-check.
  void WaitForData() override {
    std::unique_lock lock(shared_->mutex);
    state_->waiting = true;
    state_->inHand = false;
    shared_->cv.notify_all();
    // A paused device answers at once: with what came before the pause, or
    // with the pause itself.
    auto ready = [this] {
      return state_->woken || state_->lost || state_->paused || (!state_->queue.empty() && !state_->FrontHeld());
    };
    // A loopback device gives up after 10 ms even when nothing is ready, so its capture thread
    // polls. A microphone waits until the predicate holds.
    if (state_->kind == CaptureKind::Loopback)
      shared_->cv.wait_for(lock, std::chrono::milliseconds(10), ready);
    else
      shared_->cv.wait(lock, ready);
    // Reset here so one Wake ends only one wait.
    state_->woken = false;
    state_->waiting = false;
  }

  void Wake() override {
    std::lock_guard lock(shared_->mutex);
    state_->woken = true;
    shared_->cv.notify_all();
  }

  // A lost device reports DeviceLost even while packets are still queued. The packet is moved into
  // current_, so packet.data stays valid until the next call overwrites current_.
  ReadStatus NextPacket(CapturePacket& packet) override {
    std::lock_guard lock(shared_->mutex);
    // Asking for the next packet means the last one was handed on.
    state_->inHand = false;
    shared_->cv.notify_all();
    if (state_->lost) return ReadStatus::DeviceLost;
    if (state_->queue.empty() || state_->FrontHeld()) {
      return state_->paused ? ReadStatus::Paused : ReadStatus::Empty;
    }
    current_ = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->inHand = true;
    // An int16 packet exposes s16 and a float packet exposes f32.
    packet.data = current_.f32.empty() ? static_cast<const void*>(current_.s16.data()) : current_.f32.data();
    packet.frames = current_.frames;
    packet.timestamp = current_.timestamp;
    packet.silent = current_.silent;
    return ReadStatus::Packet;
  }

  // Pausing releases held packets so they are still read before Paused is reported. Resuming drops
  // whatever is still queued.
  void SetPaused(bool paused) override {
    std::lock_guard lock(shared_->mutex);
    state_->paused = paused;
    if (paused) {
      // What was captured before the pause is still delivered (Inject drops
      // what comes after it).
      state_->Release();
    } else {
      // Whatever the device still held from before is not delivered later.
      state_->queue.clear();
    }
    shared_->cv.notify_all();
  }

 private:
  std::shared_ptr<ScriptedAudioBackend::Shared> shared_;
  std::shared_ptr<DeviceState> state_;
  ScriptedPacket current_;
};

class ScriptedSubscription final : public DeviceSubscription {
 public:
  ScriptedSubscription(std::shared_ptr<ScriptedAudioBackend::Shared> shared, int id) : shared_(std::move(shared)), id_(id) {}
  // Erasing the id stops ChangeDefault from calling this watcher. shared_ keeps Shared alive even
  // after the backend is gone.
  ~ScriptedSubscription() override {
    std::lock_guard lock(shared_->mutex);
    shared_->watchers.erase(id_);
  }

 private:
  std::shared_ptr<ScriptedAudioBackend::Shared> shared_;
  int id_;
};

}  // namespace

ScriptedAudioBackend::ScriptedAudioBackend() : shared_(std::make_shared<Shared>()) {
  // Both kinds start with the same format. SetFormat changes only devices opened afterwards.
  shared_->formats[0] = DeviceFormat{DeviceFormat::Sample::Float32, 1, 24000, 32};
  shared_->formats[1] = DeviceFormat{DeviceFormat::Sample::Float32, 1, 24000, 32};
}

ScriptedAudioBackend::~ScriptedAudioBackend() = default;

// The attempt is counted and announced before the failure check, so failed opens show up in
// openAttempts and wake waiters. A success replaces the current state of the kind, and later
// injections no longer reach an older device.
std::int32_t ScriptedAudioBackend::Open(CaptureKind kind, std::unique_ptr<CaptureDevice>& device) {
  std::lock_guard lock(shared_->mutex);
  const int i = Index(kind);
  ++shared_->attempts[i];
  shared_->cv.notify_all();
  if (shared_->failCode[i] != 0) return shared_->failCode[i];
  auto state = std::make_shared<DeviceState>();
  state->kind = kind;
  state->format = shared_->formats[i];
  shared_->current[i] = state;
  ++shared_->opens[i];
  device = std::make_unique<ScriptedDevice>(shared_, state);
  return 0;
}

std::unique_ptr<DeviceSubscription> ScriptedAudioBackend::WatchDefaultDevices(std::function<void(CaptureKind)> changed) {
  std::lock_guard lock(shared_->mutex);
  // Ids only grow and are never reused, so removing one subscription cannot disturb another's key.
  const int id = shared_->nextWatcher++;
  shared_->watchers[id] = std::move(changed);
  return std::make_unique<ScriptedSubscription>(shared_, id);
}

bool ScriptedAudioBackend::IsOutputHeadphones() {
  std::lock_guard lock(shared_->mutex);
  return shared_->headphones.value_or(true);
}

void ScriptedAudioBackend::SetFormat(CaptureKind kind, DeviceFormat format) {
  std::lock_guard lock(shared_->mutex);
  shared_->formats[Index(kind)] = format;
}

void ScriptedAudioBackend::FailOpens(CaptureKind kind, std::int32_t code) {
  std::lock_guard lock(shared_->mutex);
  shared_->failCode[Index(kind)] = code;
}

void ScriptedAudioBackend::SetHeadphones(std::optional<bool> headphones) {
  std::lock_guard lock(shared_->mutex);
  shared_->headphones = headphones;
}

// Returns false with no device or a closed one. Returns true but keeps nothing while paused.
// Example: a stereo device given 7 samples records 3 frames. For Int16 formats a sample is scaled
// by 32767 and truncated, so 0.5 becomes 16383.
bool ScriptedAudioBackend::Inject(CaptureKind kind, std::vector<float> samples, std::uint64_t timestamp, bool silent) {
  std::lock_guard lock(shared_->mutex);
  auto& dev = shared_->current[Index(kind)];
  if (!dev || dev->closed) return false;
  if (dev->paused) return true;  // a paused device captures nothing
  ScriptedPacket p;
  const int ch = dev->format.channels <= 0 ? 1 : dev->format.channels;
  p.frames = samples.size() / static_cast<std::size_t>(ch);
  if (dev->format.sample == DeviceFormat::Sample::Int16) {
    for (float s : samples) p.s16.push_back(static_cast<std::int16_t>(s * 32767.0f));
  } else {
    p.f32 = std::move(samples);
  }
  p.timestamp = timestamp;
  p.silent = silent;
  // A packet injected while delivery is held stays invisible to NextPacket until released.
  p.held = dev->held;
  dev->queue.push_back(std::move(p));
  shared_->cv.notify_all();
  return true;
}

// Samples are stored as int16 whatever the device format, and the packet is never marked silent.
bool ScriptedAudioBackend::InjectPcm16(CaptureKind kind, std::vector<std::int16_t> samples, std::uint64_t timestamp) {
  std::lock_guard lock(shared_->mutex);
  auto& dev = shared_->current[Index(kind)];
  if (!dev || dev->closed) return false;
  if (dev->paused) return true;
  ScriptedPacket p;
  const int ch = dev->format.channels <= 0 ? 1 : dev->format.channels;
  p.frames = samples.size() / static_cast<std::size_t>(ch);
  p.s16 = std::move(samples);
  p.timestamp = timestamp;
  p.held = dev->held;
  dev->queue.push_back(std::move(p));
  shared_->cv.notify_all();
  return true;
}

void ScriptedAudioBackend::HoldDelivery(CaptureKind kind, bool held) {
  std::lock_guard lock(shared_->mutex);
  // With no device of the kind open this does nothing but still notifies.
  if (auto& dev = shared_->current[Index(kind)]) {
    if (held)
      dev->held = true;
    else
      dev->Release();
  }
  shared_->cv.notify_all();
}

void ScriptedAudioBackend::LoseDevice(CaptureKind kind) {
  std::lock_guard lock(shared_->mutex);
  // The flag is never cleared on this state; only a new Open brings a fresh one.
  if (auto& dev = shared_->current[Index(kind)]) dev->lost = true;
  shared_->cv.notify_all();
}

void ScriptedAudioBackend::ChangeDefault(CaptureKind kind) {
  std::lock_guard lock(shared_->mutex);
  // Each watcher runs synchronously on the caller's thread, in id order, while the mutex is held.
  for (auto& [id, fn] : shared_->watchers) fn(kind);
}

bool ScriptedAudioBackend::WaitConsumed(CaptureKind kind, std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  // Also true as soon as there is no current device or it is closed or lost. While held packets
  // remain queued the queue is not empty, so the wait lasts until the timeout.
  return shared_->cv.wait_for(lock, timeout, [&] {
    auto& dev = shared_->current[Index(kind)];
    // A paused device queues nothing new, and once it has delivered what
    // came before the pause its capture thread parks outside the device's
    // wait: when it has let go of its last packet, all that was injected is
    // dealt with.
    return !dev || dev->closed || dev->lost ||
           (dev->queue.empty() && (dev->waiting || (dev->paused && !dev->inHand)));
  });
}

bool ScriptedAudioBackend::WaitOpens(CaptureKind kind, int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  // Counts successful opens since construction, not since the call, so a count already reached
  // returns at once.
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->opens[Index(kind)] >= count; });
}

int ScriptedAudioBackend::openCount(CaptureKind kind) {
  std::lock_guard lock(shared_->mutex);
  return shared_->opens[Index(kind)];
}

int ScriptedAudioBackend::openAttempts(CaptureKind kind) {
  std::lock_guard lock(shared_->mutex);
  return shared_->attempts[Index(kind)];
}

bool ScriptedAudioBackend::devicePaused(CaptureKind kind) {
  std::lock_guard lock(shared_->mutex);
  // False when nothing of the kind was ever opened.
  auto& dev = shared_->current[Index(kind)];
  return dev && dev->paused;
}

}  // namespace norvo::audio
