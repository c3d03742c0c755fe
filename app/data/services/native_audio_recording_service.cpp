/*
 * Bridges the app and the host's audio channel in both directions. Commands go out over the
 * messenger that initialize stores, and _invoke turns each reply or failure into a string-keyed
 * map. _handleMethodCall dispatches what the host sends: chunk-ready, chunk-lost and PCM events go
 * to the registered receiver whose sessionId callback currently names the event's session, and
 * every other event goes to a static callback slot. Until initialize has stored a messenger, every
 * command answers a failure map. A Registration erases its receiver's entry when it is destroyed.
 */
#include "data/services/native_audio_recording_service.h"

#include <QFileInfo>
#include <map>

#include "core/app_engine.h"
#include "support/logging.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/method_channel.h"
#include "toolkit/session_paths.h"

namespace norvo {

namespace {

// Set by initialize and cleared by shutdown; _invoke fails each command while it is null.
BinaryMessenger* g_messenger = nullptr;

struct ReceiverTable {
  // Ids start at 1 and only grow, so an id is never reused, and a Registration destroyed late
  // cannot erase a newer receiver's entry.
  int nextId = 1;
  // Ordered by registration: the newest registration wins a (never expected)
  // tie between two receivers claiming the same session.
  std::map<int, NativeAudioRecordingService::SessionReceiver> entries;
};

ReceiverTable& receivers() {
  // Never destroyed: a recorder still running when the process ends (quitting
  // leaves the recording to be resumed at the next start) drops its
  // registration from the static destructors, after a static table would
  // already be gone.
  static auto* table = new ReceiverTable;
  return *table;
}

// Accepts the field only when it is stored as a double: an integer-typed value yields nullopt, and
// the event that needs it is dropped.
std::optional<double> exactDouble(const EncodableValue& args, const char* key) {
  const EncodableValue* v = args.field(key);
  if (!v) return std::nullopt;
  if (const auto* d = v->getIf<double>()) return *d;
  return std::nullopt;
}

}  // namespace

void NativeAudioRecordingService::initialize(BinaryMessenger* messenger) {
  // With no messenger passed and no engine context, g_messenger stays null, so no handler is
  // installed, yet the line below still logs success.
  if (!messenger && AppEngine::context()) messenger = AppEngine::context()->messenger();
  g_messenger = messenger;
  if (g_messenger) {
    MethodChannel(g_messenger, kChannelName).setMethodCallHandler([](const MethodCall& call, MethodReply reply) {
      _handleMethodCall(call, reply);
    });
  }
  logLine("🎤 NativeAudioRecordingService initialized");
}

void NativeAudioRecordingService::shutdown() {
  // The receiver table is left as it is: registrations held elsewhere outlive a shutdown.
  if (g_messenger) MethodChannel(g_messenger, kChannelName).setMethodCallHandler({});
  g_messenger = nullptr;
  onAmplitude = {};
  onSpeakerActivity = {};
  onRemoteCallerSighting = {};
  onApmStats = {};
  onRecordingPausedDueToCall = {};
  onRecordingResumedAfterCall = {};
}

bool NativeAudioRecordingService::succeeded(const EncodableMap& reply) {
  // Only a present boolean true counts as success; a missing key or any other type reads as
  // failure.
  const EncodableValue* v = reply.find(EncodableValue("success"));
  return v && v->is<bool>() && v->get<bool>();
}

std::string NativeAudioRecordingService::message(const EncodableMap& reply) {
  const EncodableValue* v = reply.find(EncodableValue("message"));
  // An empty string when the key is missing or is not a string.
  return v && v->is<std::string>() ? v->get<std::string>() : std::string();
}

// ---- commands ------------------------------------------------------------------

QCoro::Task<EncodableMap> NativeAudioRecordingService::_invoke(std::string method, EncodableValue arguments,
                                                              std::string prefix, std::string errorLog,
                                                              std::string doneLog) {
  // Every failure path logs and returns the same shape. For example, startRecording before
  // initialize answers {"success": false, "message": "Failed to start recording: the audio channel
  // is not initialized"}.
  auto fail = [&](const std::string& error) {
    logLine(errorLog + error);
    return EncodableMap{{"success", false}, {"message", prefix + error}};
  };
  if (!g_messenger) co_return fail("the audio channel is not initialized");
  MethodChannel channel(g_messenger, kChannelName);
  auto call = channel.invokeMethod(method, std::move(arguments));
  const MethodResult result = co_await std::move(call);
  if (!result.isSuccess()) co_return fail(failureText(result, kChannelName, method));
  // The reply is logged before it is checked, as the host's texts help most
  // exactly when the reply is malformed.
  logLine(lcRecording(), LogLevel::debug, doneLog + result.value.debugString());
  const auto* map = result.value.getIf<EncodableMap>();
  // The channel call itself succeeded here, but a reply that is not a map is still reported as a
  // failure.
  if (!map) co_return fail("the reply is not a map: " + result.value.debugString());
  EncodableMap out;
  // Only string keys are copied, so lookups such as succeeded and message see every entry that can
  // matter; other keys are dropped.
  for (const auto& [key, value] : *map)
    if (key.is<std::string>()) out.set(key, value);
  co_return out;
}

QCoro::Task<EncodableMap> NativeAudioRecordingService::startRecording(int channels, std::string sessionId,
                                                                      std::optional<std::string> callAppBundleId,
                                                                      bool paused) {
  logLine("🎬 Starting native recording - Session: " + sessionId + ", Sample Rate: " + std::to_string(kSampleRate) +
          ", Channels: " + std::to_string(channels));
  // The sample rate is always kSampleRate and noise reduction is always on; the channel count is
  // narrowed to 32 bits for the codec.
  EncodableMap args{{"sessionId", sessionId},
                    {"sampleRate", int32_t{kSampleRate}},
                    {"noiseReduction", true},
                    {"channels", int32_t(channels)}};
  // Optional keys are sent only when set, so the host sees them absent rather than empty or false.
  if (callAppBundleId) args.set("callerAppBundleId", *callAppBundleId);
  if (paused) args.set("paused", true);
  auto task = _invoke("startRecording", EncodableValue(std::move(args)), "Failed to start recording: ",
                      "❌ Error starting native recording: ", "✅ Native recording started: ");
  co_return co_await std::move(task);
}

QCoro::Task<EncodableMap> NativeAudioRecordingService::stopRecording() {
  logLine(lcRecording(), LogLevel::debug, "⏹️ Stopping native recording");
  auto task = _invoke("stopRecording", EncodableValue(), "Failed to stop recording: ",
                      "❌ Error stopping native recording: ", "✅ Native recording stopped: ");
  co_return co_await std::move(task);
}

QCoro::Task<EncodableMap> NativeAudioRecordingService::pauseRecording() {
  logLine("⏸️ Pausing native recording");
  auto task = _invoke("pauseRecording", EncodableValue(), "Failed to pause recording: ",
                      "❌ Error pausing native recording: ", "✅ Native recording paused: ");
  co_return co_await std::move(task);
}

QCoro::Task<EncodableMap> NativeAudioRecordingService::resumeRecording() {
  logLine("▶️ Resuming native recording");
  auto task = _invoke("resumeRecording", EncodableValue(), "Failed to resume recording: ",
                      "❌ Error resuming native recording: ", "✅ Native recording resumed: ");
  co_return co_await std::move(task);
}

// ---- receivers -------------------------------------------------------------------

NativeAudioRecordingService::Registration::~Registration() { receivers().entries.erase(id_); }

std::unique_ptr<NativeAudioRecordingService::Registration> NativeAudioRecordingService::addSessionReceiver(
    SessionReceiver receiver) {
  auto& table = receivers();
  const int id = table.nextId++;
  table.entries.emplace(id, std::move(receiver));
  // Registration's constructor is private, so this is the only place one is made; the caller must
  // keep it for as long as the receiver should get events.
  return std::unique_ptr<Registration>(new Registration(id));
}

size_t NativeAudioRecordingService::receiverCount() { return receivers().entries.size(); }

const NativeAudioRecordingService::SessionReceiver* NativeAudioRecordingService::_receiverFor(
    const std::string& sessionId) {
  auto& entries = receivers().entries;
  // The map is ordered by id, so reverse iteration tries the newest registration first. A receiver
  // with no sessionId callback, or one that returns nullopt, is skipped. The returned pointer
  // stays valid only until its entry is erased.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!it->second.sessionId) continue;
    if (const auto owned = it->second.sessionId(); owned && *owned == sessionId) return &it->second;
  }
  return nullptr;
}

// ---- host events -------------------------------------------------------------------

void NativeAudioRecordingService::_handleMethodCall(const MethodCall& call, const MethodReply& reply) {
  const std::string& m = call.method;
  const EncodableValue& args = call.arguments;
  // These high-rate events are kept out of the debug log.
  if (m != "onAudioData" && m != "onAmplitude" && m != "onSpeakerActivity" && m != "onApmStats" &&
      m != "onRemoteCallerSighting")
    logLine(lcRecording(), LogLevel::debug, "📞 Received method call from native: " + m);

  if (m == "onChunkReady") {
    const auto chunkId = args.stringField("chunkId");
    const auto sessionId = args.stringField("sessionId");
    if (!chunkId || !sessionId) {
      logLine("⚠️ Invalid chunk ready data: " + args.debugString());
    } else {
      logLine(lcRecording(), LogLevel::debug, "📦 Chunk ready: " + *chunkId + " (Session: " + *sessionId + ")");
      const SessionReceiver* receiver = _receiverFor(*sessionId);
      if (!receiver) {
        // The host's last chunk of a session that ended meanwhile (discarded,
        // or its start given up): the session's clean-up usually took the
        // file along before this event was read.
        const auto path = session_paths::chunkFilePath(*sessionId, *chunkId);
        // A file still on disk gets a warning, and one already removed by the session's clean-up
        // only a debug line.
        if (path && QFileInfo::exists(*path))
          logLine("⚠️ No recorder owns session " + *sessionId + " - chunk " + *chunkId + " left on disk");
        else
          logLine(lcRecording(), LogLevel::debug,
                  "Chunk " + *chunkId + " of session " + *sessionId + " that no recorder owns is gone already");
      } else if (auto fn = receiver->onChunkReady)  // a copy: the call may drop the registration
        fn(*chunkId, *sessionId);
    }
  } else if (m == "onChunkLost") {
    const auto chunkId = args.stringField("chunkId");
    const auto sessionId = args.stringField("sessionId");
    const auto bytes = args.intField("bytes");
    // Accepts lengths from 1 up to kMaxChunkBytes, which is 24000 / 2 * 2 * 2 = 24000 bytes. A
    // report of 30000 bytes, or of 0, is logged as invalid and goes to no receiver.
    if (!chunkId || !sessionId || !bytes || *bytes <= 0 || *bytes > kMaxChunkBytes) {
      logLine("⚠️ Invalid chunk lost data: " + args.debugString());
    } else {
      // The recorder that owns the session says it, counted while the disk
      // keeps failing, in the session's log as well.
      logLine(lcRecording(), LogLevel::debug,
              "⚠️ Chunk file lost: " + *chunkId + " (Session: " + *sessionId + ", " + std::to_string(*bytes) + " bytes)");
      const SessionReceiver* receiver = _receiverFor(*sessionId);
      if (!receiver)
        logLine("⚠️ No recorder owns session " + *sessionId + " - lost chunk " + *chunkId + " not counted");
      else if (auto fn = receiver->onChunkLost)  // a copy: the call may drop the registration
        fn(*chunkId, *sessionId, *bytes);
    }
  } else if (m == "onAudioData") {
    const EncodableValue* data = args.field("audioData");
    const auto sessionId = args.stringField("sessionId");
    if (data && sessionId && data->is<EncodableValue::Bytes>()) {
      // The receiver is looked up again for every block; without a receiver or an onAudioData
      // callback, the block is dropped without a log line.
      if (const SessionReceiver* receiver = _receiverFor(*sessionId); receiver && receiver->onAudioData) {
        const auto& bytes = data->get<EncodableValue::Bytes>();
        // Copied before the call, as for chunks, so the callback may drop its own registration
        // without destroying the function that is running.
        auto fn = receiver->onAudioData;
        fn(
            QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())), *sessionId);
      }
    }
  } else if (m == "onAmplitude") {
    const auto amplitude = exactDouble(args, "amplitude");
    const auto db = exactDouble(args, "db");
    if (amplitude && db) {
      // The slot is copied first, so a callback that resets its own slot does not destroy itself
      // mid-call.
      if (auto fn = onAmplitude) fn(*amplitude, *db);
    }
  } else if (m == "onSpeakerActivity") {
    const auto t = args.intField("t");
    const auto mic = exactDouble(args, "mic");
    const auto sys = exactDouble(args, "sys");
    if (t && mic && sys) {
      if (auto fn = onSpeakerActivity) fn(*t, *mic, *sys);
    }
  } else if (m == "onRemoteCallerSighting") {
    const auto t = args.intField("t");
    const auto name = args.stringField("name");
    // An empty name is dropped like a missing one, so no sighting with a blank name is logged or
    // passed on.
    if (t && name && !name->empty()) {
      logLine("📞 Remote caller sighted: " + *name);
      if (auto fn = onRemoteCallerSighting) fn(*t, *name);
    }
  } else if (m == "onApmStats") {
    // The only case that answers the host with an error; malformed events in the other branches
    // are dropped and still answered with success below.
    if (!args.is<EncodableMap>()) {
      reply.error("error", "onApmStats arguments are not a map");
      return;
    }
    if (auto fn = onApmStats) {
      // A missing or non-numeric field becomes -1.0. The delay is then truncated to an integer, so
      // 12.7 is passed as 12 and -1.0 as -1.
      auto num = [&](const char* key) { return args.numberField(key).value_or(-1.0); };
      const double delay = args.numberField("delay").value_or(-1.0);
      fn(num("micRaw"), num("micProc"), num("erle"), num("erl"), static_cast<int64_t>(delay));
    }
  } else if (m == "onRecordingPausedDueToCall") {
    logLine("📞 Recording paused due to call");
    if (auto fn = onRecordingPausedDueToCall) fn();
  } else if (m == "onRecordingResumedAfterCall") {
    logLine("📞 Recording resumed after call");
    if (auto fn = onRecordingResumedAfterCall) fn();
  } else {
    // Unknown methods are logged and still acknowledged with success.
    logLine("⚠️ Unknown method call: " + m);
  }
  reply.success();
}

}  // namespace norvo
