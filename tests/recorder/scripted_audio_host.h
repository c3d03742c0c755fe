#pragma once
// A host for the audio channel that answers like the native recorder host
// (same methods, reply texts and event shapes) and plays scripted PCM: each
// 0.1 s block goes out as "onAudioData", and every five blocks become a raw
// chunk file in <Documents>/audio_raw/<sessionId>/ announced by
// "onChunkReady", in the order the real chunk writer posts them. Stop writes
// the pending samples as a last, shorter chunk, announced after the reply.
// A chunk it is told to lose gets no file and is announced as "onChunkLost"
// with its length, in its place among the others.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/services/native_audio_recording_service.h"
#include "support/clock.h"
#include "toolkit/method_channel.h"
#include "toolkit/session_paths.h"

namespace norvo::recorder_test {

class ScriptedAudioHost {
 public:
  static constexpr int kBlockBytesMono = 4800;  // 0.1 s, 16-bit, 24 kHz
  static constexpr int kBlocksPerChunk = 5;

  explicit ScriptedAudioHost(BinaryMessenger* hostEnd)
      : channel_(hostEnd, NativeAudioRecordingService::kChannelName) {
    channel_.setMethodCallHandler([this](const MethodCall& call, MethodReply reply) { handle(call, reply); });
  }
  ~ScriptedAudioHost() { channel_.setMethodCallHandler({}); }

  // Every method the app called, in order.
  std::vector<std::string> calls;
  std::vector<EncodableValue> startArguments;
  // Replies given to the next "startRecording" calls instead of starting.
  std::vector<EncodableMap> startFailures;

  bool recording = false;
  bool paused = false;
  std::string sessionId;
  int channels = 1;
  std::vector<std::string> chunksWritten;
  // The next this many chunks are lost instead of written: a write that
  // fails, or (with announceAfterBlocks, a disk that is behind) a pending
  // file the host drops.
  int loseNextChunks = 0;
  std::vector<std::string> chunksLost;
  // When set, stop writes the last chunk file but announces it only at
  // releaseHeldChunk() (a late final chunk).
  bool holdFinalChunk = false;
  void releaseHeldChunk() {
    if (held_) send(held_->method, held_->event);
    held_.reset();
  }

  // The next call of `method` is answered (and takes effect) only at
  // releaseCall(): a host that is slow to stop or start. Calls arriving
  // meanwhile wait behind it and are answered in order, as the host's single
  // thread would.
  void holdNextCall(const std::string& method) { holdNext_.push_back(method); }
  bool isHolding(const std::string& method) const {
    return std::any_of(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.held && w.call.method == method; });
  }
  void releaseCall(const std::string& method) {
    for (auto& w : waiting_)
      if (w.held && w.call.method == method) {
        w.held = false;
        break;
      }
    while (!waiting_.empty() && !waiting_.front().held) {
      auto next = std::move(waiting_.front());
      waiting_.erase(waiting_.begin());
      answer(next.call, next.reply);
    }
  }

  // A chunk file is announced only after this many blocks of the next one
  // went out, as the host's file thread does on a slow disk.
  int announceAfterBlocks = 0;

  // Plays one block of captured audio (ignored unless capturing unpaused).
  void playBlock(const QByteArray& pcm) {
    if (!recording || paused) return;
    send("onAudioData", EncodableMap{{"audioData", EncodableValue::Bytes(pcm.begin(), pcm.end())},
                                     {"sessionId", sessionId}});
    send("onAmplitude", EncodableMap{{"amplitude", 0.5}, {"db", -6.0}});
    announceLate(false);
    pending_ += pcm;
    if (++blocksInChunk_ == kBlocksPerChunk) writeChunk();
  }

  // The system suspends and resumes, as the native host reacts to it.
  void suspend() {
    if (!recording || paused) return;
    paused = true;
    pausedBySuspend_ = true;
    send("onRecordingPausedDueToCall", EncodableValue());
  }
  void resumeFromSuspend() {
    if (!recording || !paused || !pausedBySuspend_) return;
    paused = false;
    pausedBySuspend_ = false;
    send("onRecordingResumedAfterCall", EncodableValue());
  }

  void send(const std::string& method, EncodableValue args) { channel_.invokeMethod(method, args, nullptr); }

  size_t count(const std::string& method) const {
    size_t n = 0;
    for (const auto& c : calls) n += c == method;
    return n;
  }

 private:
  static EncodableMap reply(bool success, const std::string& message) {
    return EncodableMap{{"success", success}, {"message", message}};
  }

  void handle(const MethodCall& call, const MethodReply& r) {
    calls.push_back(call.method);
    if (auto it = std::find(holdNext_.begin(), holdNext_.end(), call.method); it != holdNext_.end()) {
      holdNext_.erase(it);
      waiting_.push_back({call, r, true});
      return;
    }
    if (!waiting_.empty()) {
      waiting_.push_back({call, r, false});
      return;
    }
    answer(call, r);
  }

  void answer(const MethodCall& call, const MethodReply& r) {
    const std::string& m = call.method;
    if (m == "startRecording") {
      startArguments.push_back(call.arguments);
      if (recording) return r.success(reply(true, "already recording"));
      const auto sid = call.arguments.stringField("sessionId").value_or("");
      if (!session_paths::isValidSessionId(sid)) return r.success(reply(false, "sessionId required"));
      if (!startFailures.empty()) {
        auto failure = startFailures.front();
        startFailures.erase(startFailures.begin());
        return r.success(failure);
      }
      channels = call.arguments.intField("channels").value_or(1) == 2 ? 2 : 1;
      sessionId = sid;
      QDir().mkpath(*session_paths::sessionChunkDir(sessionId));
      recording = true;
      // As the host does: a start asked paused captures nothing until resumed.
      paused = call.arguments.boolField("paused").value_or(false);
      pausedBySuspend_ = false;
      pending_.clear();
      blocksInChunk_ = 0;
      return r.success(reply(true, paused ? "started paused" : "started"));
    }
    if (m == "stopRecording") {
      if (!recording) return r.success(reply(true, "not recording"));
      r.success(reply(true, "stopped"));  // the last chunk's event follows the reply
      if (!pending_.isEmpty()) writeChunk(holdFinalChunk);
      announceLate(true);
      recording = false;
      paused = false;
      sessionId.clear();
      return;
    }
    if (m == "pauseRecording") {
      if (!recording || paused) {
        if (recording) pausedBySuspend_ = false;
        return r.success(reply(true, "already paused or not recording"));
      }
      paused = true;
      pausedBySuspend_ = false;
      return r.success(reply(true, "paused"));
    }
    if (m == "resumeRecording") {
      if (!recording || !paused) return r.success(reply(true, "not paused"));
      paused = false;
      pausedBySuspend_ = false;
      return r.success(reply(true, "resumed"));
    }
    if (m == "getServiceState")
      return r.success(EncodableMap{{"isRunning", recording},
                                    {"isPaused", paused},
                                    {"sessionId", recording ? EncodableValue(sessionId) : EncodableValue()}});
    r.notImplemented();
  }

  void writeChunk(bool hold = false) {
    int64_t stamp = std::max(appClock().nowMs(), lastStamp_ + 1);
    stamp += stamp & 1;  // even, as the host's chunk writer stamps
    lastStamp_ = stamp;
    const std::string chunkId = sessionId + "_" + std::to_string(stamp);
    Announcement a{"onChunkReady", EncodableMap{{"chunkId", chunkId}, {"sessionId", sessionId}}};
    if (loseNextChunks > 0) {
      --loseNextChunks;
      chunksLost.push_back(chunkId);
      a = {"onChunkLost", EncodableMap{{"chunkId", chunkId},
                                       {"sessionId", sessionId},
                                       {"bytes", static_cast<int64_t>(pending_.size())}}};
    } else {
      QFile f(*session_paths::chunkFilePath(sessionId, chunkId));
      if (f.open(QIODevice::WriteOnly)) {
        f.write(pending_);
        f.close();
      }
      chunksWritten.push_back(chunkId);
    }
    pending_.clear();
    blocksInChunk_ = 0;
    if (hold)
      held_ = a;
    else if (announceAfterBlocks > 0 && recording)
      late_.push_back({a, announceAfterBlocks});
    else
      send(a.method, a.event);
  }

  // Announces the late chunk files whose blocks have gone out (all at a stop).
  void announceLate(bool all) {
    for (auto& l : late_) --l.blocksLeft;
    while (!late_.empty() && (all || late_.front().blocksLeft <= 0)) {
      send(late_.front().what.method, late_.front().what.event);
      late_.erase(late_.begin());
    }
  }

  struct Announcement {
    std::string method;
    EncodableMap event;
  };
  MethodChannel channel_;
  std::optional<Announcement> held_;
  std::vector<std::string> holdNext_;
  struct Waiting {
    MethodCall call;
    MethodReply reply;
    bool held;
  };
  std::vector<Waiting> waiting_;
  struct Late {
    Announcement what;
    int blocksLeft;
  };
  std::vector<Late> late_;
  bool pausedBySuspend_ = false;
  QByteArray pending_;
  int blocksInChunk_ = 0;
  int64_t lastStamp_ = 0;
};

// A block whose every 16-bit sample is `value`.
inline QByteArray pcmBlock(int16_t value, int channels = 1) {
  QByteArray out;
  const int samples = ScriptedAudioHost::kBlockBytesMono / 2 * channels;
  out.reserve(samples * 2);
  for (int i = 0; i < samples; ++i) {
    out.append(static_cast<char>(value & 0xff));
    out.append(static_cast<char>((value >> 8) & 0xff));
  }
  return out;
}

}  // namespace norvo::recorder_test
