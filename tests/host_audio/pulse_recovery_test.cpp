// The recorder against a PulseAudio daemon of its own, which the tests stop,
// restart and rewire: pauses racing stops, devices vanishing while paused, a
// server restart mid-recording, a monitor as the only source, and a session
// recorded twice.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

#include "audio/pulse_audio_backend.h"
#include "audio_test_support.h"

namespace norvo::audio {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A daemon private to one test, started with the project's test setup
// (scripts/pulse-test-env) and reached through PULSE_SERVER.
class PrivatePulse {
 public:
  ~PrivatePulse() {
    Stop();
    if (saved_.isNull())
      qunsetenv("PULSE_SERVER");
    else
      qputenv("PULSE_SERVER", saved_);
  }

  bool Start() {
    if (saved_.isNull() && qEnvironmentVariableIsSet("PULSE_SERVER")) saved_ = qgetenv("PULSE_SERVER");
    QProcess p;
    // A daemon that reaches a session bus gives way to one already named
    // there (the suite's shared daemon); this one gets no bus at all.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.filePath("no-bus"));
    env.remove("DISPLAY");
    p.setProcessEnvironment(env);
    // Owned by this process: a crashed test takes the daemon with it.
    p.start(Script(), {"start", dir_.path(), QString::number(QCoreApplication::applicationPid())});
    if (!p.waitForFinished(20000) || p.exitCode() != 0) {
      std::ifstream log((fs::path(dir_.path().toStdString()) / "pulse" / "daemon.log").string());
      ADD_FAILURE() << "the daemon did not start:\n" << std::string(std::istreambuf_iterator<char>(log), {});
      return false;
    }
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
      const QByteArray prefix = "export PULSE_SERVER=";
      if (line.startsWith(prefix)) qputenv("PULSE_SERVER", line.mid(prefix.size()));
    }
    std::ifstream pid((fs::path(dir_.path().toStdString()) / "pulse" / "pid").string());
    pid >> pid_;
    return pid_ > 0;
  }

  // Stops the daemon and waits until it has gone.
  void Stop() {
    if (pid_ <= 0) return;
    QProcess::execute(Script(), {"stop", dir_.path()});
    for (int i = 0; i < 500 && ::kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    pid_ = 0;
  }

  bool Pactl(const QStringList& args) { return QProcess::execute("pactl", args) == 0; }

 private:
  static QString Script() { return QStringLiteral(NORVO_SOURCE_DIR "/scripts/pulse-test-env"); }

  QTemporaryDir dir_;
  QByteArray saved_;
  pid_t pid_ = 0;
};

// Counts what the recorder does with the real devices.
struct Counts {
  std::atomic<int> opens[2] = {0, 0};  // successful, by kind
  std::atomic<int> waits[2] = {0, 0};  // capture-thread waits, by kind
};

class CountingDevice final : public CaptureDevice {
 public:
  CountingDevice(std::unique_ptr<CaptureDevice> inner, std::shared_ptr<Counts> counts, CaptureKind kind)
      : inner_(std::move(inner)), counts_(std::move(counts)), kind_(static_cast<int>(kind)) {}
  DeviceFormat format() const override { return inner_->format(); }
  void WaitForData() override {
    ++counts_->waits[kind_];
    inner_->WaitForData();
  }
  void Wake() override { inner_->Wake(); }
  ReadStatus NextPacket(CapturePacket& packet) override { return inner_->NextPacket(packet); }
  void SetPaused(bool paused) override { inner_->SetPaused(paused); }

 private:
  std::unique_ptr<CaptureDevice> inner_;
  std::shared_ptr<Counts> counts_;
  int kind_;
};

class CountingBackend final : public AudioBackend {
 public:
  explicit CountingBackend(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {}
  std::int32_t Open(CaptureKind kind, std::unique_ptr<CaptureDevice>& device) override {
    std::unique_ptr<CaptureDevice> inner;
    const std::int32_t rc = pulse_.Open(kind, inner);
    if (rc == 0) {
      device = std::make_unique<CountingDevice>(std::move(inner), counts_, kind);
      ++counts_->opens[static_cast<int>(kind)];
    }
    return rc;
  }
  std::unique_ptr<DeviceSubscription> WatchDefaultDevices(std::function<void(CaptureKind)> changed) override {
    return pulse_.WatchDefaultDevices(std::move(changed));
  }
  bool IsOutputHeadphones() override { return pulse_.IsOutputHeadphones(); }

 private:
  PulseAudioBackend pulse_;
  std::shared_ptr<Counts> counts_;
};

constexpr int kMic = static_cast<int>(CaptureKind::Microphone);
constexpr int kLoop = static_cast<int>(CaptureKind::Loopback);

struct RecoveryFixture : ::testing::Test {
  PrivatePulse pulse;
  QTemporaryDir docs;
  MessengerLink link;
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();
  std::atomic<std::int64_t> now{1'700'000'000'000};
  std::unique_ptr<AudioRecorderHost> host;
  std::unique_ptr<AppEnd> app;

  void SetUp() override {
    for (const char* tool : {"pulseaudio", "pactl"}) {
      if (QStandardPaths::findExecutable(tool).isEmpty()) {
        GTEST_SKIP() << tool << " is missing";
      }
    }
    ASSERT_TRUE(pulse.Start());
    AudioRecorderHost::Options o;
    o.backend = std::make_shared<CountingBackend>(counts);
    o.documentsDir = docs.path().toStdString();
    o.wallClockMs = [this] { return now.load(); };
    host = std::make_unique<AudioRecorderHost>(link.hostEnd(), nullptr, std::move(o));
    app = std::make_unique<AppEnd>(link.engineEnd());
  }
  void TearDown() override {
    app.reset();
    host.reset();
  }

  std::string Start() {
    return Message(app->Call("startRecording", EncodableMap{{"sessionId", kSessionA}, {"noiseReduction", false}}));
  }
  bool FramesFlow(std::size_t more = 3) { return app->WaitFor("onAudioData", app->Count("onAudioData") + more); }
};

TEST_F(RecoveryFixture, StopRightAfterPauseOrResume) {
  // The device's answers to the pause and resume arrive after it is gone.
  for (const bool resume : {false, true, false, true}) {
    ASSERT_EQ(Start(), "started");
    ASSERT_TRUE(FramesFlow(1));
    EXPECT_EQ(Message(app->Call("pauseRecording")), "paused");
    if (resume) {
      EXPECT_EQ(Message(app->Call("resumeRecording")), "resumed");
    }
    EXPECT_EQ(Message(app->Call("stopRecording")), "stopped");
  }
  ASSERT_EQ(Start(), "started");
  EXPECT_TRUE(FramesFlow());
}

TEST_F(RecoveryFixture, DeviceLostWhilePausedParksTheCaptureAndIsReplacedOnResume) {
  ASSERT_EQ(Start(), "started");
  ASSERT_TRUE(FramesFlow());
  ASSERT_EQ(Message(app->Call("pauseRecording")), "paused");
  // The microphone goes; what remains as the default source is a monitor.
  ASSERT_TRUE(pulse.Pactl({"unload-module", "module-remap-source"}));

  // Paused capture threads wait for the resume instead of polling (or, with
  // the device gone, spinning on it).
  const int micWaits = counts->waits[kMic], loopWaits = counts->waits[kLoop];
  PumpUntil([&] { return counts->waits[kMic] > micWaits + 20 || counts->waits[kLoop] > loopWaits + 20; }, 500ms);
  EXPECT_LE(counts->waits[kMic] - micWaits, 1);
  EXPECT_LE(counts->waits[kLoop] - loopWaits, 1);
  EXPECT_EQ(counts->opens[kMic], 1);

  ASSERT_TRUE(pulse.Pactl({"load-module", "module-remap-source", "source_name=norvo_mic_in", "master=norvo_mic.monitor"}));
  ASSERT_TRUE(pulse.Pactl({"set-default-source", "norvo_mic_in"}));
  ASSERT_EQ(Message(app->Call("resumeRecording")), "resumed");
  // The loss shows at the first read after the resume and the new default
  // microphone takes over.
  ASSERT_TRUE(PumpUntil([&] { return counts->opens[kMic] == 2; }));
  EXPECT_TRUE(FramesFlow(5));
  EXPECT_EQ(counts->opens[kLoop], 1);
}

TEST_F(RecoveryFixture, DefaultChangesAreFollowedAfterAServerRestart) {
  ASSERT_EQ(Start(), "started");
  ASSERT_TRUE(FramesFlow());
  pulse.Stop();
  ASSERT_TRUE(pulse.Start());
  // Both streams are lost with the server and reopened on the new one.
  ASSERT_TRUE(PumpUntil([&] { return counts->opens[kMic] == 2 && counts->opens[kLoop] == 2; }));
  ASSERT_TRUE(FramesFlow());

  ASSERT_TRUE(pulse.Pactl({"load-module", "module-remap-source", "source_name=norvo_mic2_in", "master=norvo_mic.monitor"}));
  ASSERT_TRUE(pulse.Pactl({"set-default-source", "norvo_mic2_in"}));
  EXPECT_TRUE(PumpUntil([&] { return counts->opens[kMic] == 3; }));
  EXPECT_EQ(counts->opens[kLoop], 2);
  EXPECT_TRUE(host->recording());
}

TEST_F(RecoveryFixture, AMonitorIsNeverOpenedAsTheMicrophone) {
  ASSERT_TRUE(pulse.Pactl({"set-default-source", "norvo_speaker.monitor"}));
  const MethodResult r =
      app->Call("startRecording", EncodableMap{{"sessionId", kSessionA}, {"noiseReduction", false}});
  EXPECT_FALSE(Success(r));
  EXPECT_EQ(Message(r), "Mic start failed: -5");
  EXPECT_FALSE(host->recording());
}

TEST_F(RecoveryFixture, ASessionRecordedTwiceKeepsEveryChunk) {
  // The clock stands still, so the second recording's writer would pick the
  // first one's names again.
  std::set<std::string> ids;
  std::int64_t firstMax = 0;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(Start(), "started");
    ASSERT_TRUE(app->WaitFor("onChunkReady", 2));
    ASSERT_EQ(Message(app->Call("stopRecording")), "stopped");
    // The stop wrote every chunk; their announcements arrive before the
    // next answer.
    app->Call("getServiceState");
    for (const auto& e : app->Named("onChunkReady")) {
      const std::string id = *e.args.stringField("chunkId");
      const std::int64_t stamp = std::stoll(id.substr(id.rfind('_') + 1));
      EXPECT_TRUE(ids.insert(id).second) << id << " announced twice";
      if (round == 0) firstMax = std::max(firstMax, stamp);
      if (round == 1) {
        EXPECT_GT(stamp, firstMax) << id;
      }
    }
    app->Clear();
  }
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(fs::path(docs.path().toStdString()) / "audio_raw" / kSessionA)) {
    EXPECT_EQ(e.path().extension(), ".raw") << e.path();
    EXPECT_TRUE(ids.count(e.path().stem().string())) << e.path();
    ++files;
  }
  EXPECT_EQ(files, ids.size());
}

}  // namespace
}  // namespace norvo::audio
