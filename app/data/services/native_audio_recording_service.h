#pragma once
// The app's side of the host's audio channel "com.norvoai/audio_recording":
// four capture commands, and the handler for everything the host sends (PCM
// blocks, chunk-file announcements, levels, speaker activity, echo
// statistics, caller sightings, suspend and resume notices).
//
// Commands never throw: they answer the host's reply map, or
// {"success": false, "message": <prefix> + the error} on any failure.
//
// Chunk files and PCM blocks name their recording session. They go to the
// receiver that owns that session, never to whichever recorder was created
// last: a stopping recorder still gets its own late final chunk while a new
// recorder runs. Each recorder holds exactly one receiver registration, which
// it drops when it goes away, so nothing here keeps a recorder alive.

#include <QByteArray>
#include <QCoroTask>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "toolkit/encodable_value.h"
#include "toolkit/standard_method_codec.h"

namespace norvo {

class BinaryMessenger;
class MethodReply;

class NativeAudioRecordingService {
 public:
  NativeAudioRecordingService() = delete;

  static constexpr const char* kChannelName = "com.norvoai/audio_recording";
  static constexpr int kSampleRate = 24000;
  // The longest chunk the host cuts: half a second of two channels.
  static constexpr int64_t kMaxChunkBytes = int64_t{kSampleRate} / 2 * 2 * 2;

  // Installs the event handler on the channel of `messenger` (the main
  // engine's messenger when none is given). Commands go over the same one.
  static void initialize(BinaryMessenger* messenger = nullptr);
  // Removes the handler and forgets the messenger and every slot (tests).
  static void shutdown();

  // `paused`: the host opens the capture paused (a recording taken up again
  // captures nothing before its user resumes it).
  static QCoro::Task<EncodableMap> startRecording(int channels, std::string sessionId,
                                                  std::optional<std::string> callAppBundleId = std::nullopt,
                                                  bool paused = false);
  static QCoro::Task<EncodableMap> stopRecording();
  static QCoro::Task<EncodableMap> pauseRecording();
  static QCoro::Task<EncodableMap> resumeRecording();

  // The web app's accessibility question; this platform has no such trust.
  static bool isAccessibilityTrusted() { return false; }

  // Reading a reply map.
  static bool succeeded(const EncodableMap& reply);
  static std::string message(const EncodableMap& reply);

  // ---- callback slots (empty: the event is dropped) ----
  static inline std::function<void(double amplitude, double db)> onAmplitude;
  static inline std::function<void(int64_t t, double mic, double sys)> onSpeakerActivity;
  static inline std::function<void(int64_t t, const std::string& name)> onRemoteCallerSighting;
  static inline std::function<void(double micRaw, double micProc, double erle, double erl, int64_t delay)> onApmStats;
  static inline std::function<void()> onRecordingPausedDueToCall;
  static inline std::function<void()> onRecordingResumedAfterCall;

  // ---- per-session receivers ----
  struct SessionReceiver {
    // The session the receiver owns right now (none before it has one).
    std::function<std::optional<std::string>()> sessionId;
    std::function<void(const std::string& chunkId, const std::string& sessionId)> onChunkReady;
    // A chunk the host cut but could not write (or dropped): the id its file
    // would have had and its length in bytes. Sent in order with the ready
    // chunks.
    std::function<void(const std::string& chunkId, const std::string& sessionId, int64_t bytes)> onChunkLost;
    std::function<void(const QByteArray& pcm, const std::string& sessionId)> onAudioData;
  };
  // Unregisters its receiver when destroyed.
  class Registration {
   public:
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    friend class NativeAudioRecordingService;
    explicit Registration(int id) : id_(id) {}
    int id_;
  };
  [[nodiscard]] static std::unique_ptr<Registration> addSessionReceiver(SessionReceiver receiver);
  static size_t receiverCount();

 private:
  static void _handleMethodCall(const MethodCall& call, const MethodReply& reply);
  static QCoro::Task<EncodableMap> _invoke(std::string method, EncodableValue arguments, std::string prefix,
                                           std::string errorLog, std::string doneLog);
  static const SessionReceiver* _receiverFor(const std::string& sessionId);
};

}  // namespace norvo
