// The audio channel host end to end over scripted capture devices: replies,
// events, chunk files, suspend and device restarts.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>

#include "audio/scripted_audio_backend.h"
#include "audio_test_support.h"

namespace norvo::audio {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Holds the watcher's merge pause until the test lets it go.
struct MergeGate {
  std::mutex m;
  std::condition_variable cv;
  int entered = 0, released = 0;
  void Wait(const std::function<bool()>& stopping) {
    std::unique_lock lock(m);
    const int me = ++entered;
    cv.notify_all();
    while (released < me && !stopping()) cv.wait_for(lock, std::chrono::milliseconds(10));
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return entered >= n; });
  }
  void Release() {
    std::lock_guard lock(m);
    ++released;
    cv.notify_all();
  }
};

struct HostFixture : ::testing::Test {
  QTemporaryDir docs;
  MessengerLink link;
  std::shared_ptr<ScriptedAudioBackend> backend = std::make_shared<ScriptedAudioBackend>();
  MergeGate gate;
  std::unique_ptr<AudioRecorderHost> host;
  std::unique_ptr<AppEnd> app;

  void SetUp() override {
    AudioRecorderHost::Options o;
    o.backend = backend;
    o.documentsDir = docs.path().toStdString();
    o.restartMergeWait = [this](const std::function<bool()>& stopping) { gate.Wait(stopping); };
    host = std::make_unique<AudioRecorderHost>(link.hostEnd(), nullptr, std::move(o));
    app = std::make_unique<AppEnd>(link.engineEnd());
  }
  void TearDown() override {
    for (int i = 0; i < 10; ++i) gate.Release();
    host.reset();
  }

  static EncodableValue StartArgs(const std::string& id, EncodableMap extra = {}) {
    EncodableMap m{{"sessionId", id}};
    for (auto& [k, v] : extra) m.set(k, v);
    return m;
  }

  // Feeds both sources with `seconds` of audio in 10 ms packets and waits
  // until the capture threads have taken all of it.
  void Feed(double seconds, float mic = 0.05f, float loop = 0.1f) {
    const int packets = static_cast<int>(std::lround(seconds * 100));
    for (int i = 0; i < packets; ++i) {
      backend->Inject(CaptureKind::Microphone, std::vector<float>(240, mic));
      backend->Inject(CaptureKind::Loopback, std::vector<float>(240, loop));
      // Keep the sides within the drift allowance, as real devices do.
      if (i % 10 == 9) {
        ASSERT_TRUE(backend->WaitConsumed(CaptureKind::Microphone));
        ASSERT_TRUE(backend->WaitConsumed(CaptureKind::Loopback));
      }
    }
    ASSERT_TRUE(backend->WaitConsumed(CaptureKind::Microphone));
    ASSERT_TRUE(backend->WaitConsumed(CaptureKind::Loopback));
  }

  fs::path SessionDir(const std::string& id) { return fs::path(docs.path().toStdString()) / "audio_raw" / id; }
  std::uintmax_t ChunkBytes(const Event& e) {
    const std::string id = *e.args.stringField("chunkId");
    return fs::file_size(SessionDir(*e.args.stringField("sessionId")) / (id + ".raw"));
  }
};

TEST_F(HostFixture, StateByMethodReplyTable) {
  struct Step {
    const char* method;
    EncodableValue args;
    bool success;
    const char* message;  // nullptr: not a {success, message} reply
    bool running, paused;
  };
  const EncodableValue none;
  const Step steps[] = {
      {"stopRecording", none, true, "not recording", false, false},
      {"pauseRecording", none, true, "already paused or not recording", false, false},
      {"resumeRecording", none, true, "not paused", false, false},
      {"startRecording", none, false, "sessionId required", false, false},
      {"startRecording", EncodableMap{{"sessionId", 7}}, false, "sessionId required", false, false},
      {"startRecording", StartArgs(""), false, "sessionId required", false, false},
      {"startRecording", StartArgs("../../../../tmp/evil000000"), false, "sessionId required", false, false},
      {"startRecording", StartArgs("0123456789ABCDEF01234567"), false, "sessionId required", false, false},
      {"startRecording", StartArgs(kSessionA), true, "started", true, false},
      {"startRecording", StartArgs(kSessionB), true, "already recording", true, false},
      {"resumeRecording", none, true, "not paused", true, false},
      {"pauseRecording", none, true, "paused", true, true},
      {"pauseRecording", none, true, "already paused or not recording", true, true},
      {"startRecording", StartArgs(kSessionB), true, "already recording", true, true},
      {"resumeRecording", none, true, "resumed", true, false},
      {"updateSessionId", EncodableMap{{"sessionId", ""}}, false, "sessionId required", true, false},
      {"updateSessionId", EncodableMap{{"sessionId", "a/b"}}, false, "sessionId required", true, false},
      {"updateSessionId", EncodableMap{{"sessionId", kSessionB}}, true, "session updated", true, false},
      {"pauseRecording", none, true, "paused", true, true},
      {"stopRecording", none, true, "stopped", false, false},
      {"updateSessionId", EncodableMap{{"sessionId", kSessionA}}, true, "session updated", false, false},
  };
  for (const auto& s : steps) {
    const std::string where = std::string(s.method) + " " + s.args.debugString();
    const MethodResult r = app->Call(s.method, s.args);
    ASSERT_EQ(r.kind, MethodResult::Kind::success) << where;
    EXPECT_EQ(Success(r), s.success) << where;
    EXPECT_EQ(Message(r), s.message) << where;
    EXPECT_EQ(host->recording(), s.running) << where;
    EXPECT_EQ(host->paused(), s.paused) << where;
    if (std::string(s.method) == "startRecording" && s.running && !s.paused) {
      const auto state = app->Call("getServiceState").value;
      EXPECT_EQ(state, EncodableValue(EncodableMap{{"isRunning", true}, {"isPaused", false}, {"sessionId", kSessionA}}));
    }
  }
  EXPECT_EQ(app->Call("getServiceState").value,
            EncodableValue(EncodableMap{{"isRunning", false}, {"isPaused", false}, {"sessionId", nullptr}}));
  EXPECT_EQ(app->Call("virtualMicStatus").value,
            EncodableValue(EncodableMap{{"installed", false}, {"deviceFound", false}, {"embedded", false}, {"state", "missing"}}));
  EXPECT_EQ(app->Call("inputDevices").value, EncodableValue(EncodableList{}));
  backend->SetHeadphones(std::nullopt);
  EXPECT_EQ(app->Call("isOutputHeadphones").value, EncodableValue(EncodableMap{{"headphones", true}}));
  EXPECT_EQ(app->Call("StartRecording", StartArgs(kSessionA)).kind, MethodResult::Kind::notImplemented);
  EXPECT_FALSE(host->recording());
  // A refused id never became a folder.
  EXPECT_FALSE(fs::exists(fs::path(docs.path().toStdString()) / "tmp"));
}

TEST_F(HostFixture, FailedStartsLeaveTheHostIdle) {
  backend->FailOpens(CaptureKind::Microphone, -2004287480);
  MethodResult r = app->Call("startRecording", StartArgs(kSessionA));
  EXPECT_FALSE(Success(r));
  EXPECT_EQ(Message(r), "Mic start failed: -2004287480");
  EXPECT_FALSE(host->recording());
  EXPECT_EQ(backend->openAttempts(CaptureKind::Loopback), 0);

  backend->FailOpens(CaptureKind::Microphone, 0);
  backend->FailOpens(CaptureKind::Loopback, -6);
  r = app->Call("startRecording", StartArgs(kSessionA));
  EXPECT_EQ(Message(r), "System loopback start failed: -6");
  EXPECT_FALSE(host->recording());
  // The microphone that had opened was closed again: nothing reaches it.
  EXPECT_FALSE(backend->Inject(CaptureKind::Microphone, std::vector<float>(240, 0.1f)));

  backend->FailOpens(CaptureKind::Loopback, 0);
  EXPECT_EQ(Message(app->Call("startRecording", StartArgs(kSessionA))), "started");
}

TEST_F(HostFixture, ArgumentsChooseLayoutRateAndVoiceProcessor) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    EncodableMap extra;
    std::size_t frameBytes;
    bool apmStats;
  } cases[] = {
      {"defaults", {}, 4800, true},
      {"rate as double", {{"sampleRate", 24000.0}}, 4800, true},
      {"rate as int64", {{"sampleRate", std::int64_t{24000}}}, 4800, true},
      {"two channels", {{"channels", 2}}, 9600, true},
      {"three channels record one", {{"channels", std::int64_t{3}}}, 4800, true},
      {"48 kHz records without processor", {{"sampleRate", 48000}}, 9600, false},
      {"noise reduction off", {{"noiseReduction", false}}, 4800, false},
      {"NaN rate falls back", {{"sampleRate", nan}}, 4800, true},
      {"tiny rate falls back", {{"sampleRate", 5}}, 4800, true},
  };
  for (const auto& c : cases) {
    app->Clear();
    ASSERT_EQ(Message(app->Call("startRecording", StartArgs(kSessionA, c.extra))), "started") << c.name;
    Feed(5.2);
    ASSERT_TRUE(app->WaitFor("onSpeakerActivity", 5)) << c.name;
    ASSERT_TRUE(app->WaitFor("onAudioData", 50)) << c.name;
    EXPECT_EQ(app->Named("onAudioData")[0].args.field("audioData")->get<EncodableValue::Bytes>().size(), c.frameBytes)
        << c.name;
    EXPECT_EQ(app->Count("onAmplitude"), app->Count("onAudioData")) << c.name;
    EXPECT_EQ(app->Count("onApmStats") == 1, c.apmStats) << c.name;
    if (c.apmStats) {
      const EncodableValue stats = app->Named("onApmStats")[0].args;
      EXPECT_TRUE(stats.field("delay")->is<std::int32_t>()) << c.name;
      EXPECT_TRUE(stats.field("erle")->is<double>()) << c.name;
    }
    EXPECT_EQ(Message(app->Call("stopRecording")), "stopped") << c.name;
  }
}

TEST_F(HostFixture, StoppedReplyFollowsTheLastAudioAndPrecedesTheLastShortChunk) {
  ASSERT_EQ(Message(app->Call("startRecording", StartArgs(kSessionA, {{"noiseReduction", false}}))), "started");
  // One full chunk plus 7000 samples.
  Feed(0.5);
  for (int i = 0; i < 25; ++i) {
    backend->Inject(CaptureKind::Microphone, std::vector<float>(280, 0.05f));
    backend->Inject(CaptureKind::Loopback, std::vector<float>(280, 0.1f));
    if (i % 10 == 9) {
      ASSERT_TRUE(backend->WaitConsumed(CaptureKind::Microphone));
      ASSERT_TRUE(backend->WaitConsumed(CaptureKind::Loopback));
    }
  }
  ASSERT_TRUE(backend->WaitConsumed(CaptureKind::Microphone));
  ASSERT_TRUE(backend->WaitConsumed(CaptureKind::Loopback));
  ASSERT_TRUE(app->WaitFor("onChunkReady", 1));
  ASSERT_EQ(Message(app->Call("stopRecording")), "stopped");
  ASSERT_TRUE(app->WaitFor("onChunkReady", 2));

  const auto& log = app->log();
  auto reply = std::find_if(log.begin(), log.end(), [](const Event& e) { return e.method == "reply:stopRecording"; });
  auto last = std::find_if(log.rbegin(), log.rend(), [](const Event& e) { return e.method == "onChunkReady"; });
  ASSERT_NE(reply, log.end());
  EXPECT_LT(reply - log.begin(), log.rend() - last - 1) << "the last chunk was announced before the reply";
  const auto chunks = app->Named("onChunkReady");
  EXPECT_EQ(ChunkBytes(chunks[0]), 24000u);
  EXPECT_EQ(ChunkBytes(chunks[1]), 14000u);
  // Every sample of both files reached the app as audio before the reply,
  // the last block short of a whole one included.
  std::size_t audioBeforeReply = 0;
  for (auto e = log.begin(); e != reply; ++e)
    if (e->method == "onAudioData") audioBeforeReply += e->args.field("audioData")->get<EncodableValue::Bytes>().size();
  EXPECT_EQ(audioBeforeReply, 38000u);
}

TEST_F(HostFixture, ChunksWhoseFilesCannotBeWrittenReachTheAppAsLostSpans) {
  ASSERT_EQ(Message(app->Call("startRecording", StartArgs(kSessionA, {{"noiseReduction", false}}))), "started");
  Feed(0.5);
  ASSERT_TRUE(app->WaitFor("onChunkReady", 1));
  // The session folder goes away: one whole chunk and the stop's short one
  // (0.3 s) cannot be written.
  fs::remove_all(SessionDir(kSessionA));
  Feed(0.8);
  ASSERT_TRUE(app->WaitFor("onChunkLost", 1));
  ASSERT_EQ(Message(app->Call("stopRecording")), "stopped");
  ASSERT_TRUE(app->WaitFor("onChunkLost", 2));

  std::vector<std::string> order;
  std::vector<std::int64_t> stamps;
  for (const Event& e : app->log()) {
    if (e.method == "reply:stopRecording") order.push_back("stopped");
    if (e.method != "onChunkReady" && e.method != "onChunkLost") continue;
    const std::string id = e.args.stringField("chunkId").value_or("");
    EXPECT_EQ(e.args.stringField("sessionId"), kSessionA);
    ASSERT_TRUE(id.starts_with(std::string(kSessionA) + "_")) << id;
    stamps.push_back(std::stoll(id.substr(id.rfind('_') + 1)));
    order.push_back(e.method == "onChunkReady" ? "ready"
                                               : "lost " + std::to_string(e.args.intField("bytes").value_or(-1)));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ready", "lost 24000", "stopped", "lost 14400"}));
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()) && std::adjacent_find(stamps.begin(), stamps.end()) == stamps.end());
  // The audio itself kept going to the app: 1.3 s of it.
  std::size_t audio = 0;
  for (const Event& e : app->Named("onAudioData")) audio += e.args.field("audioData")->get<EncodableValue::Bytes>().size();
  EXPECT_EQ(audio, 62400u);
}

TEST_F(HostFixture, UpdateSessionIdSplitsChunksBetweenFolders) {
  ASSERT_EQ(Message(app->Call("startRecording", StartArgs(kSessionA, {{"noiseReduction", false}}))), "started");
  Feed(0.3);
  ASSERT_EQ(Message(app->Call("updateSessionId", EncodableMap{{"sessionId", kSessionB}})), "session updated");
  Feed(0.5);
  ASSERT_TRUE(app->WaitFor("onChunkReady", 2));
  const auto chunks = app->Named("onChunkReady");
  EXPECT_EQ(*chunks[0].args.stringField("sessionId"), kSessionA);
  EXPECT_EQ(ChunkBytes(chunks[0]), 0.3 * 24000 * 2);
  EXPECT_EQ(*chunks[1].args.stringField("sessionId"), kSessionB);
  EXPECT_EQ(ChunkBytes(chunks[1]), 24000u);
  EXPECT_EQ(*app->Named("onAudioData").back().args.stringField("sessionId"), kSessionB);
}

TEST_F(HostFixture, TheRecordingObserverHearsStartsAndEnds) {
  // The sleep delay follows it: held exactly while a recording runs.
  std::vector<bool> told;
  host->SetRecordingObserver([&](bool recording) { told.push_back(recording); });
  ASSERT_EQ(Message(app->Call("startRecording", StartArgs(kSessionA, {{"noiseReduction", false}}))), "started");
  EXPECT_EQ(told, std::vector<bool>{true});
  ASSERT_EQ(Message(app->Call("stopRecording")), "stopped");
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
  host->SetRecordingObserver(nullptr);
}

TEST_F(HostFixture, AStartPausedCapturesNothingUntilTheResume) {
  ASSERT_EQ(Message(app->Call("startRecording", StartArgs(kSessionA, {{"noiseReduction", false}, {"paused", true}}))),
            "started paused");
  EXPECT_TRUE(host->recording());
  EXPECT_TRUE(host->paused());
  EXPECT_TRUE(backend->devicePaused(CaptureKind::Microphone));
  Feed(0.5);
  app->Call("getServiceState");
  EXPECT_EQ(app->Count("onAudioData"), 0u);
  EXPECT_EQ(Message(app->Call("resumeRecording")), "resumed");
  Feed(0.5);
  ASSERT_TRUE(app->WaitFor("onAudioData", 5));
}

// A pause ends the capture at the press, but what was captured before it
// still comes out of the device; then the device says the pause is reached,
// and the stream's capture thread parks outside the device's wait, so
// "waiting again" never comes: what was injected counts as dealt with once
// the thread holds no packet. The thread's side is played by hand here.
TEST(ScriptedAudioBackend, APausedDeviceDeliversWhatCameBeforeThePauseThenSaysSo) {
  ScriptedAudioBackend backend;
  std::unique_ptr<CaptureDevice> device;
  ASSERT_EQ(backend.Open(CaptureKind::Loopback, device), 0);
  ASSERT_TRUE(backend.Inject(CaptureKind::Loopback, std::vector<float>(240, 0.1f)));
  backend.HoldDelivery(CaptureKind::Loopback, true);
  ASSERT_TRUE(backend.Inject(CaptureKind::Loopback, std::vector<float>(120, 0.2f)));
  CapturePacket packet;
  ASSERT_EQ(device->NextPacket(packet), CaptureDevice::ReadStatus::Packet);
  EXPECT_EQ(device->NextPacket(packet), CaptureDevice::ReadStatus::Empty) << "a held packet is not there yet";
  ASSERT_EQ(device->NextPacket(packet), CaptureDevice::ReadStatus::Empty);

  device->SetPaused(true);
  EXPECT_TRUE(backend.Inject(CaptureKind::Loopback, std::vector<float>(240, 0.3f))) << "taken, and dropped";
  EXPECT_FALSE(backend.WaitConsumed(CaptureKind::Loopback, std::chrono::milliseconds(50)))
      << "the held packet, captured before the pause, is still to come";
  // The wait ends at once: there is something to read, then the pause.
  device->WaitForData();
  ASSERT_EQ(device->NextPacket(packet), CaptureDevice::ReadStatus::Packet);
  EXPECT_EQ(packet.frames, 120u);
  EXPECT_FALSE(backend.WaitConsumed(CaptureKind::Loopback, std::chrono::milliseconds(50)))
      << "the thread may still be handing its packet on";
  EXPECT_EQ(device->NextPacket(packet), CaptureDevice::ReadStatus::Paused);
  EXPECT_TRUE(backend.WaitConsumed(CaptureKind::Loopback, std::chrono::milliseconds(0)));

  // The resume captures from then on.
  device->SetPaused(false);
  EXPECT_EQ(device->NextPacket(packet), CaptureDevice::ReadStatus::Empty);
  ASSERT_TRUE(backend.Inject(CaptureKind::Loopback, std::vector<float>(60, 0.4f)));
  ASSERT_EQ(device->NextPacket(packet), CaptureDevice::ReadStatus::Packet);
  EXPECT_EQ(packet.frames, 60u);
}

// What the devices captured before the press reaches the app before the
// "paused" answer, the part short of a whole frame too, and the chunk files;
// nothing of the pause does, and the resume goes on from there. Both sides
// carry their sample's position (the playback, right, reaches the files
// unchanged).
TEST_F(HostFixture, APauseKeepsWhatWasCapturedUpToThePress) {
  auto coded = [](int from, int count) {
    std::vector<float> out;
    for (int i = from; i < from + count; ++i) out.push_back((static_cast<float>(i % 20000 + 1) + 0.5f) / 32767.0f);
    return out;
  };
  // Both sides at once, as real devices deliver them (a side far ahead of
  // the other is mixed against silence).
  auto inject = [&](int from, int count, bool wait = true) {
    ASSERT_TRUE(backend->Inject(CaptureKind::Microphone, coded(from, count)));
    ASSERT_TRUE(backend->Inject(CaptureKind::Loopback, coded(from, count)));
    if (!wait) return;
    ASSERT_TRUE(backend->WaitConsumed(CaptureKind::Microphone));
    ASSERT_TRUE(backend->WaitConsumed(CaptureKind::Loopback));
  };
  for (const bool suspend : {false, true}) {
    SCOPED_TRACE(suspend ? "system suspend" : "user pause");
    app->Clear();
    ASSERT_EQ(Message(app->Call("startRecording", StartArgs(kSessionA, {{"noiseReduction", false}, {"channels", 2}}))),
              "started");
    // 0.25 s taken by the capture threads, then 0.125 s (with a 50 ms
    // piece short of a whole frame) still on its way when the press comes.
    for (int at = 0; at < 6000; at += 1200) inject(at, 1200);
    backend->HoldDelivery(CaptureKind::Microphone, true);
    backend->HoldDelivery(CaptureKind::Loopback, true);
    inject(6000, 1800, false);
    inject(7800, 1200, false);

    std::size_t audioBeforeAnswer = 0;
    if (suspend) {
      host->OnSystemSuspend();
      ASSERT_TRUE(app->WaitFor("onRecordingPausedDueToCall"));
      for (const Event& e : app->log()) {
        if (e.method == "onRecordingPausedDueToCall") break;
        if (e.method == "onAudioData") audioBeforeAnswer += e.args.field("audioData")->get<EncodableValue::Bytes>().size();
      }
    } else {
      ASSERT_EQ(Message(app->Call("pauseRecording")), "paused");
      for (const Event& e : app->log()) {
        if (e.method == "reply:pauseRecording") break;
        if (e.method == "onAudioData") audioBeforeAnswer += e.args.field("audioData")->get<EncodableValue::Bytes>().size();
      }
    }
    EXPECT_EQ(audioBeforeAnswer, 9000u * 4) << "bytes of the 9000 pairs captured before the press";
    EXPECT_TRUE(host->paused());

    // Captured during the pause: never recorded.
    inject(50000, 4800);
    if (suspend)
      host->OnSystemResume();
    else
      ASSERT_EQ(Message(app->Call("resumeRecording")), "resumed");
    for (int at = 9000; at < 15000; at += 1200) inject(at, 1200);
    ASSERT_EQ(Message(app->Call("stopRecording")), "stopped");
    ASSERT_TRUE(app->WaitFor("onChunkReady", 2));

    std::vector<std::int16_t> left, right;
    for (const Event& e : app->Named("onChunkReady")) {
      const fs::path path = SessionDir(kSessionA) / (*e.args.stringField("chunkId") + ".raw");
      std::ifstream in(path, std::ios::binary);
      std::vector<std::int16_t> pcm(fs::file_size(path) / 2);
      in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
      for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
        left.push_back(pcm[i]);
        right.push_back(pcm[i + 1]);
      }
    }
    std::vector<std::int16_t> expected;
    for (int i = 0; i < 15000; ++i) expected.push_back(static_cast<std::int16_t>(i + 1));
    EXPECT_EQ(right, expected) << "every position up to the press and from the resume, once and in order";
    EXPECT_EQ(left.size(), right.size());
    fs::remove_all(SessionDir(kSessionA));
  }
}

// The sound server hands audio over in 50 ms pieces, which straddle the
// 0.5 s chunk files. Both sides carry their sample's position; the playback
// side (right) reaches the files unchanged, the microphone's (left) goes
// through its own gain. The app reads nothing until all of it was captured:
// every position reaches the chunk files once and in order.
TEST_F(HostFixture, FiftyMillisecondPiecesReachTheChunkFilesWholeAndInOrder) {
  ASSERT_EQ(Message(app->Call("startRecording", StartArgs(kSessionA, {{"noiseReduction", false}, {"channels", 2}}))),
            "started");
  // Position p is written as the 16-bit sample p (1..20000, below the limiter).
  auto coded = [](int from, int count) {
    std::vector<float> out;
    for (int i = from; i < from + count; ++i) out.push_back((static_cast<float>(i % 20000 + 1) + 0.5f) / 32767.0f);
    return out;
  };
  constexpr int kPiece = 1200;  // 50 ms at 24 kHz
  constexpr int kTotal = 700 + 59 * kPiece;  // a short first piece, so the rest straddle the chunk edges
  for (int at = 0; at < kTotal;) {
    const int n = at == 0 ? 700 : kPiece;
    ASSERT_TRUE(backend->Inject(CaptureKind::Microphone, coded(at, n)));
    ASSERT_TRUE(backend->Inject(CaptureKind::Loopback, coded(at, n)));
    ASSERT_TRUE(backend->WaitConsumed(CaptureKind::Microphone));
    ASSERT_TRUE(backend->WaitConsumed(CaptureKind::Loopback));
    at += n;
  }
  ASSERT_EQ(Message(app->Call("stopRecording")), "stopped");
  ASSERT_TRUE(app->WaitFor("onChunkReady", static_cast<std::size_t>(kTotal / 12000 + 1)));

  std::vector<std::int16_t> left, right;
  for (const Event& e : app->Named("onChunkReady")) {
    const fs::path path = SessionDir(kSessionA) / (*e.args.stringField("chunkId") + ".raw");
    std::ifstream in(path, std::ios::binary);
    std::vector<std::int16_t> pcm(fs::file_size(path) / 2);
    in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
      left.push_back(pcm[i]);
      right.push_back(pcm[i + 1]);
    }
  }
  ASSERT_EQ(right.size(), static_cast<std::size_t>(kTotal));
  int lost = 0, repeated = 0;
  for (int i = 0; i < kTotal; ++i) {
    const int expected = i % 20000 + 1;
    if (right[i] != expected) (right[i] < expected ? repeated : lost)++;
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(repeated, 0);
  EXPECT_EQ(left.size(), right.size());
}

TEST_F(HostFixture, SuspendAndResume) {
  // A running recording pauses for the suspend and resumes after it.
  ASSERT_EQ(Message(app->Call("startRecording", StartArgs(kSessionA, {{"noiseReduction", false}}))), "started");
  host->OnSystemSuspend();
  EXPECT_TRUE(host->paused());
  EXPECT_TRUE(backend->devicePaused(CaptureKind::Microphone));
  ASSERT_TRUE(app->WaitFor("onRecordingPausedDueToCall"));
  EXPECT_TRUE(app->Named("onRecordingPausedDueToCall")[0].args.isNull());

  // Audio captured while paused never reaches the recording.
  const std::size_t framesBefore = app->Count("onAudioData");
  Feed(0.5);
  app->Call("getServiceState");
  EXPECT_EQ(app->Count("onAudioData"), framesBefore);

  host->OnSystemResume();
  EXPECT_FALSE(host->paused());
  ASSERT_TRUE(app->WaitFor("onRecordingResumedAfterCall"));
  Feed(0.5);
  ASSERT_TRUE(app->WaitFor("onAudioData", framesBefore + 5));

  // A pause the user made before the suspend survives the resume.
  ASSERT_EQ(Message(app->Call("pauseRecording")), "paused");
  host->OnSystemSuspend();
  host->OnSystemResume();
  app->Call("getServiceState");
  EXPECT_TRUE(host->paused());
  EXPECT_EQ(app->Count("onRecordingPausedDueToCall"), 1u);
  EXPECT_EQ(app->Count("onRecordingResumedAfterCall"), 1u);
  EXPECT_EQ(Message(app->Call("resumeRecording")), "resumed");
}

TEST_F(HostFixture, LostAndChangedDevicesAreReopenedAfterTheMergePause) {
  ASSERT_EQ(Message(app->Call("startRecording", StartArgs(kSessionA, {{"noiseReduction", false}}))), "started");

  // The microphone vanishes; while no microphone opens, each pause retries.
  backend->FailOpens(CaptureKind::Microphone, -5);
  backend->LoseDevice(CaptureKind::Microphone);
  ASSERT_TRUE(gate.WaitEntered(1));
  gate.Release();
  ASSERT_TRUE(PumpUntil([&] { return backend->openAttempts(CaptureKind::Microphone) == 2; }));
  ASSERT_TRUE(gate.WaitEntered(2));
  backend->FailOpens(CaptureKind::Microphone, 0);
  gate.Release();
  ASSERT_TRUE(PumpUntil([&] { return backend->openCount(CaptureKind::Microphone) == 2; }));
  EXPECT_TRUE(host->recording());

  // Two output changes within one pause restart the playback stream once.
  backend->ChangeDefault(CaptureKind::Loopback);
  ASSERT_TRUE(gate.WaitEntered(3));
  backend->ChangeDefault(CaptureKind::Loopback);
  // From here every pause passes at once, so a second restart would follow.
  for (int i = 0; i < 10; ++i) gate.Release();
  ASSERT_TRUE(PumpUntil([&] { return backend->openCount(CaptureKind::Loopback) == 2; }));
  // A microphone change afterwards is restarted after anything the watcher
  // still had for the playback.
  backend->ChangeDefault(CaptureKind::Microphone);
  ASSERT_TRUE(PumpUntil([&] { return backend->openCount(CaptureKind::Microphone) == 3; }));
  app->Call("getServiceState");
  EXPECT_EQ(backend->openCount(CaptureKind::Loopback), 2);
  EXPECT_EQ(backend->openCount(CaptureKind::Microphone), 3);

  // The new streams feed the same recording.
  const std::size_t before = app->Count("onAudioData");
  Feed(0.5);
  EXPECT_TRUE(app->WaitFor("onAudioData", before + 5));

}

}  // namespace
}  // namespace norvo::audio
