// The app's side of the audio channel over a real messenger link: what each
// host event reaches (and what a missing or mistyped argument drops), how
// command failures become reply maps, and per-session routing of chunk files
// and PCM blocks.

#include <gtest/gtest.h>

#include "data/services/audio_interruption_service.h"
#include "data/services/native_audio_recording_service.h"
#include "support/logging.h"
#include "test_support.h"
#include "toolkit/method_channel.h"

namespace norvo {
namespace {

using testing::runTask;
using testing::waitUntil;

// Two sessions, each with its own receiver registered in SetUp, so routing by session id can be
// checked.
const std::string kSidA = "65f0c0ffee0000000000aaaa";
const std::string kSidB = "65f0c0ffee0000000000bbbb";

class AudioChannelClientTest : public ::testing::Test {
 protected:
  // Initialized on the link's engine end; deliver() plays the host from the other end. Each
  // callback records a line in `got`. std::to_string prints doubles with six decimals, so 0.5
  // becomes "0.500000".
  void SetUp() override {
    NativeAudioRecordingService::initialize(link.engineEnd());
    NativeAudioRecordingService::onAmplitude = [this](double a, double db) {
      got.push_back("amp " + std::to_string(a) + " " + std::to_string(db));
    };
    NativeAudioRecordingService::onSpeakerActivity = [this](int64_t t, double mic, double sys) {
      got.push_back("speaker " + std::to_string(t) + " " + std::to_string(mic) + " " + std::to_string(sys));
    };
    NativeAudioRecordingService::onRemoteCallerSighting = [this](int64_t t, const std::string& name) {
      got.push_back("caller " + std::to_string(t) + " " + name);
    };
    // The int casts truncate, so a delay of 42.9 shows as 42. Values missing from the host's map
    // arrive here as -1.
    NativeAudioRecordingService::onApmStats = [this](double a, double b, double c, double d, int64_t e) {
      got.push_back("apm " + std::to_string(int(a)) + " " + std::to_string(int(b)) + " " + std::to_string(int(c)) + " " +
                    std::to_string(int(d)) + " " + std::to_string(e));
    };
    NativeAudioRecordingService::onRecordingPausedDueToCall = [this] { got.push_back("suspendPause"); };
    NativeAudioRecordingService::onRecordingResumedAfterCall = [this] { got.push_back("suspendResume"); };
    // The sessionId callback names the session this receiver owns; chunk and PCM events reach only
    // the receiver whose id matches.
    for (const std::string& sid : {kSidA, kSidB}) {
      NativeAudioRecordingService::SessionReceiver r;
      r.sessionId = [sid] { return std::optional<std::string>(sid); };
      r.onChunkReady = [this](const std::string& c, const std::string& s) { got.push_back("chunk " + c + " @" + s); };
      r.onChunkLost = [this](const std::string& c, const std::string& s, int64_t bytes) {
        got.push_back("lost " + c + " " + std::to_string(bytes) + " @" + s);
      };
      r.onAudioData = [this](const QByteArray& pcm, const std::string& s) {
        got.push_back("pcm " + std::to_string(pcm.size()) + " @" + s);
      };
      // Each registration stays active only while its handle is held in this vector.
      registrations.push_back(NativeAudioRecordingService::addSessionReceiver(std::move(r)));
    }
  }
  // Drops the channel so the next test can initialize again.
  void TearDown() override { NativeAudioRecordingService::shutdown(); }

  // Sends one event from the host end and waits for the handler's reply.
  MethodResult deliver(const std::string& method, const EncodableValue& args) {
    std::optional<MethodResult> reply;
    MethodChannel(link.hostEnd(), NativeAudioRecordingService::kChannelName)
        .invokeMethod(method, args, [&](const MethodResult& r) { reply = r; });
    EXPECT_TRUE(waitUntil([&] { return reply.has_value(); }, 5000));
    return reply.value_or(MethodResult::notImplemented());
  }

  MessengerLink link;
  std::vector<std::string> got;
  std::vector<std::unique_ptr<NativeAudioRecordingService::Registration>> registrations;
};

TEST_F(AudioChannelClientTest, EachHostEventReachesItsSlotOnlyWithWellTypedArguments) {
  // 480 bytes, each with the value 1.
  const EncodableValue::Bytes pcm(480, 1);
  struct Case {
    const char* name;
    std::string method;
    EncodableValue args;
    std::vector<std::string> expected;
    const char* logFragment;
  };
  // Lengths arrive as 32- or 64-bit integers and both are accepted, but 0 and 48002 bytes are
  // rejected. A double amplitude passes, while an integer amplitude is dropped. APM stats take
  // numbers of any kind and fill missing ones with -1. A caller with an empty name, PCM sent as
  // text and events missing the session id all reach no slot. Events for an unowned session log a
  // line and reach nothing.
  const std::vector<Case> cases = {
      {"chunk of session A", "onChunkReady", EncodableMap{{"chunkId", kSidA + "_1"}, {"sessionId", kSidA}},
       {"chunk " + kSidA + "_1 @" + kSidA}, "📦 Chunk ready"},
      {"chunk goes to its own session's receiver", "onChunkReady",
       EncodableMap{{"chunkId", kSidB + "_2"}, {"sessionId", kSidB}}, {"chunk " + kSidB + "_2 @" + kSidB}, nullptr},
      {"chunk without session id", "onChunkReady", EncodableMap{{"chunkId", kSidA + "_1"}}, {},
       "⚠️ Invalid chunk ready data"},
      {"chunk id not a text", "onChunkReady", EncodableMap{{"chunkId", int32_t(5)}, {"sessionId", kSidA}}, {},
       "⚠️ Invalid chunk ready data"},
      // Its file is gone already (a discarded session's clean-up took it):
      // nothing is left on disk to warn of.
      {"chunk of a session nobody owns", "onChunkReady",
       EncodableMap{{"chunkId", "65f0c0ffee0000000000cccc_1"}, {"sessionId", "65f0c0ffee0000000000cccc"}}, {},
       "that no recorder owns is gone already"},
      {"lost chunk, 64-bit length", "onChunkLost",
       EncodableMap{{"chunkId", kSidB + "_4"}, {"sessionId", kSidB}, {"bytes", int64_t(24000)}},
       {"lost " + kSidB + "_4 24000 @" + kSidB}, "⚠️ Chunk file lost"},
      {"lost chunk, 32-bit length", "onChunkLost",
       EncodableMap{{"chunkId", kSidA + "_6"}, {"sessionId", kSidA}, {"bytes", int32_t(9600)}},
       {"lost " + kSidA + "_6 9600 @" + kSidA}, nullptr},
      {"lost chunk without a length", "onChunkLost", EncodableMap{{"chunkId", kSidA + "_6"}, {"sessionId", kSidA}}, {},
       "⚠️ Invalid chunk lost data"},
      {"lost chunk longer than a chunk", "onChunkLost",
       EncodableMap{{"chunkId", kSidA + "_6"}, {"sessionId", kSidA}, {"bytes", int64_t(48002)}}, {},
       "⚠️ Invalid chunk lost data"},
      {"lost chunk of no length", "onChunkLost",
       EncodableMap{{"chunkId", kSidA + "_6"}, {"sessionId", kSidA}, {"bytes", int32_t(0)}}, {},
       "⚠️ Invalid chunk lost data"},
      {"lost chunk of a session nobody owns", "onChunkLost",
       EncodableMap{{"chunkId", "65f0c0ffee0000000000cccc_2"}, {"sessionId", "65f0c0ffee0000000000cccc"}, {"bytes", int64_t(100)}},
       {}, "No recorder owns session"},
      {"pcm", "onAudioData", EncodableMap{{"audioData", pcm}, {"sessionId", kSidB}}, {"pcm 480 @" + kSidB}, nullptr},
      {"pcm as text", "onAudioData", EncodableMap{{"audioData", "AAAA"}, {"sessionId", kSidA}}, {}, nullptr},
      {"pcm without session", "onAudioData", EncodableMap{{"audioData", pcm}}, {}, nullptr},
      {"amplitude", "onAmplitude", EncodableMap{{"amplitude", 0.5}, {"db", -6.0}}, {"amp 0.500000 -6.000000"}, nullptr},
      {"amplitude as integer", "onAmplitude", EncodableMap{{"amplitude", int32_t(1)}, {"db", -6.0}}, {}, nullptr},
      {"speaker activity, 64-bit time", "onSpeakerActivity",
       EncodableMap{{"t", int64_t(1700000000000)}, {"mic", 0.25}, {"sys", 0.5}},
       {"speaker 1700000000000 0.250000 0.500000"}, nullptr},
      {"speaker activity without sys", "onSpeakerActivity", EncodableMap{{"t", int64_t(1)}, {"mic", 0.25}}, {}, nullptr},
      {"caller", "onRemoteCallerSighting", EncodableMap{{"t", int64_t(7)}, {"name", "Ada"}}, {"caller 7 Ada"},
       "📞 Remote caller sighted: Ada"},
      {"caller with an empty name", "onRemoteCallerSighting", EncodableMap{{"t", int64_t(7)}, {"name", ""}}, {},
       nullptr},
      {"apm with only erle", "onApmStats", EncodableMap{{"erle", 12.0}}, {"apm -1 -1 12 -1 -1"}, nullptr},
      {"apm numbers of any kind", "onApmStats",
       EncodableMap{{"micRaw", int32_t(3)}, {"micProc", 2.0}, {"erle", 1.0}, {"erl", int64_t(4)}, {"delay", 42.9}},
       {"apm 3 2 1 4 42"}, nullptr},
      {"suspend pause", "onRecordingPausedDueToCall", EncodableValue(), {"suspendPause"},
       "📞 Recording paused due to call"},
      {"suspend resume", "onRecordingResumedAfterCall", EncodableValue(), {"suspendResume"},
       "📞 Recording resumed after call"},
      {"unknown", "onSomethingElse", EncodableValue(), {}, "⚠️ Unknown method call: onSomethingElse"},
  };
  // `got` and the log capture are fresh for each case, so expectations see only this case's
  // effects.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    got.clear();
    LogCapture log;
    const MethodResult reply = deliver(c.method, c.args);
    // Every host event is acknowledged with a null success, even when its arguments were dropped.
    EXPECT_TRUE(reply.isSuccess());
    EXPECT_TRUE(reply.value.isNull());
    EXPECT_EQ(got, c.expected);
    // A null fragment means the case makes no claim about the log.
    if (c.logFragment) {
      EXPECT_TRUE(log.contains(c.logFragment));
    }
  }
}

// Amplitude and PCM events are too frequent to log, while a chunk event is logged. APM stats sent
// as a bare integer get an error reply, unlike the dropped map events above.
TEST_F(AudioChannelClientTest, FrequentEventsAreNotLoggedAndApmWithoutAMapIsAnError) {
  LogCapture log;
  deliver("onAmplitude", EncodableMap{{"amplitude", 0.5}, {"db", -6.0}});
  deliver("onAudioData", EncodableMap{{"audioData", EncodableValue::Bytes(2, 0)}, {"sessionId", kSidA}});
  EXPECT_FALSE(log.contains("Received method call from native"));
  deliver("onChunkReady", EncodableMap{{"chunkId", kSidA + "_1"}, {"sessionId", kSidA}});
  EXPECT_TRUE(log.contains("📞 Received method call from native: onChunkReady"));

  const MethodResult apm = deliver("onApmStats", EncodableValue(int32_t(1)));
  EXPECT_EQ(apm.kind, MethodResult::Kind::error);
}

TEST_F(AudioChannelClientTest, ADroppedRegistrationReceivesNothingMore) {
  const size_t before = NativeAudioRecordingService::receiverCount();
  // Destroying the handle unregisters session A's receiver and lowers the count by exactly one.
  registrations.erase(registrations.begin());  // session A's receiver
  EXPECT_EQ(NativeAudioRecordingService::receiverCount(), before - 1);
  deliver("onChunkReady", EncodableMap{{"chunkId", kSidA + "_1"}, {"sessionId", kSidA}});
  deliver("onAudioData", EncodableMap{{"audioData", EncodableValue::Bytes(4, 0)}, {"sessionId", kSidA}});
  // Session B's receiver is still registered but does not own these events, so nothing is
  // recorded.
  EXPECT_TRUE(got.empty());
}

// startRecording always yields a map. A map reply passes through as it is. An error, a missing
// implementation or a null reply each become success=false, with a message starting "Failed to
// start recording: ".
TEST_F(AudioChannelClientTest, CommandsAnswerTheHostsMapOrAFailureMap) {
  MethodChannel host(link.hostEnd(), NativeAudioRecordingService::kChannelName);
  struct Case {
    const char* name;
    std::function<void(MethodReply)> answer;  // empty: no handler at all
    EncodableMap expected;
  };
  const std::vector<Case> cases = {
      {"map reply", [](MethodReply r) { r.success(EncodableMap{{"success", true}, {"message", "started"}}); },
       EncodableMap{{"success", true}, {"message", "started"}}},
      {"error reply", [](MethodReply r) { r.error("E1", "mic busy"); },
       EncodableMap{{"success", false}, {"message", "Failed to start recording: PlatformException(E1, mic busy)"}}},
      {"not implemented", [](MethodReply r) { r.notImplemented(); },
       EncodableMap{{"success", false},
                    {"message",
                     "Failed to start recording: MissingPluginException(No implementation found for method "
                     "startRecording on channel com.norvoai/audio_recording)"}}},
      {"null reply", [](MethodReply r) { r.success(); },
       EncodableMap{{"success", false}, {"message", "Failed to start recording: the reply is not a map: null"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to the current case, which stays alive while runTask waits for the reply.
    host.setMethodCallHandler([&](const MethodCall&, MethodReply r) { c.answer(r); });
    LogCapture log;
    const EncodableMap reply = runTask(NativeAudioRecordingService::startRecording(1, kSidA));
    EXPECT_EQ(reply, c.expected);
    // Each failure is also logged as an error.
    if (!NativeAudioRecordingService::succeeded(reply)) {
      EXPECT_TRUE(log.contains("❌ Error starting native recording: "));
    }
  }

  // Each command names its own failure.
  host.setMethodCallHandler({});
  // rfind(prefix, 0) == 0 is a starts-with test.
  EXPECT_EQ(NativeAudioRecordingService::message(runTask(NativeAudioRecordingService::stopRecording())).rfind(
                "Failed to stop recording: MissingPluginException", 0),
            0u);
  EXPECT_EQ(NativeAudioRecordingService::message(runTask(NativeAudioRecordingService::pauseRecording())).rfind(
                "Failed to pause recording: ", 0),
            0u);
  EXPECT_EQ(NativeAudioRecordingService::message(runTask(NativeAudioRecordingService::resumeRecording())).rfind(
                "Failed to resume recording: ", 0),
            0u);

  // Without a channel at all the command still answers.
  NativeAudioRecordingService::shutdown();
  EXPECT_FALSE(NativeAudioRecordingService::succeeded(runTask(NativeAudioRecordingService::stopRecording())));
}

// The first startRecording argument becomes "channels". The sample rate of 24000 and noise
// reduction are always sent, and callerAppBundleId is added only when an app id is given.
TEST_F(AudioChannelClientTest, StartSendsItsArgumentsInOrderAndTheAppIdOnlyWhenGiven) {
  std::vector<EncodableValue> args;
  MethodChannel(link.hostEnd(), NativeAudioRecordingService::kChannelName)
      .setMethodCallHandler([&](const MethodCall& call, MethodReply r) {
        args.push_back(call.arguments);
        r.success(EncodableMap{{"success", true}, {"message", "started"}});
      });
  runTask(NativeAudioRecordingService::startRecording(2, kSidA));
  runTask(NativeAudioRecordingService::startRecording(1, kSidA, std::string("zoom.exe")));
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], EncodableValue(EncodableMap{
                         {"sessionId", kSidA}, {"sampleRate", int32_t(24000)}, {"noiseReduction", true}, {"channels", int32_t(2)}}));
  EXPECT_EQ(args[1], EncodableValue(EncodableMap{{"sessionId", kSidA},
                                                 {"sampleRate", int32_t(24000)},
                                                 {"noiseReduction", true},
                                                 {"channels", int32_t(1)},
                                                 {"callerAppBundleId", "zoom.exe"}}));
  EXPECT_FALSE(NativeAudioRecordingService::isAccessibilityTrusted());
}

// The interruption channel gets its own link. It is shut down before the link goes out of scope,
// so its handler does not outlive the link.
TEST(AudioInterruptionService, AcknowledgesWhatArrivesWithANullReply) {
  MessengerLink link;
  AudioInterruptionService::initialize(link.engineEnd());
  std::optional<MethodResult> reply;
  MethodChannel(link.hostEnd(), AudioInterruptionService::kChannelName)
      .invokeMethod("onInterruption", EncodableValue(), [&](const MethodResult& r) { reply = r; });
  ASSERT_TRUE(waitUntil([&] { return reply.has_value(); }, 5000));
  EXPECT_TRUE(reply->isSuccess());
  AudioInterruptionService::shutdown();
}

}  // namespace
}  // namespace norvo
