// Converter, mixer and chunk writer: the signal path below the channel host.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <future>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include "audio/capture_mixer.h"
#include "audio/chunk_writer.h"
#include "audio/format_converter.h"

namespace norvo::audio {
namespace {

namespace fs = std::filesystem;
constexpr const char* kSession = "0123456789abcdef01234567";
constexpr const char* kOther = "fedcba9876543210fedcba98";

// ------------------------------------------------------------------ converter

TEST(FormatConverter, DownmixResampleAndUnsupportedFormats) {
  // 48 kHz stereo float: every second frame's channel mean.
  std::vector<float> stereo;
  for (int i = 0; i < 8; ++i) {
    stereo.push_back(0.1f * i);
    stereo.push_back(-0.05f * i);
  }
  DeviceFormat f48{DeviceFormat::Sample::Float32, 2, 48000, 32};
  auto out = ConvertPacket(f48, {stereo.data(), 8, false, 0}, 24000.0);
  ASSERT_EQ(out.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], (0.1f * 2 * i - 0.05f * 2 * i) / 2, 1e-6) << i;

  // 16-bit frames are scaled by 1/32768 and averaged; same rate passes through.
  std::vector<std::int16_t> pcm = {16384, -16384, 32767, 32767};
  DeviceFormat f16{DeviceFormat::Sample::Int16, 2, 24000, 16};
  out = ConvertPacket(f16, {pcm.data(), 2, false, 0}, 24000.0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0], 0.0f);
  EXPECT_NEAR(out[1], 32767.0 / 32768.0, 1e-6);

  // A silent packet keeps its frames as zeros whatever the data says.
  out = ConvertPacket(f16, {pcm.data(), 2, true, 0}, 24000.0);
  EXPECT_EQ(out, std::vector<float>(2, 0.0f));

  // 16 kHz mono up to 24 kHz: linear interpolation, last sample held.
  std::vector<float> ramp = {0.0f, 0.3f, 0.6f, 0.9f};
  out = ConvertPacket({DeviceFormat::Sample::Float32, 1, 16000, 32}, {ramp.data(), 4, false, 0}, 24000.0);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_NEAR(out[1], 0.2f, 1e-6);
  EXPECT_NEAR(out[5], 0.9f, 1e-6);

  // A stream resampled packet by packet equals the whole signal resampled at
  // once: no sample is lost or repeated at packet edges.
  {
    std::vector<float> signal(441 * 7);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = std::sin(0.05f * i);
    DeviceFormat f441{DeviceFormat::Sample::Float32, 1, 44100, 32};
    ResampleState whole, parts;
    auto expected = ConvertPacket(f441, {signal.data(), signal.size(), false, 0}, 24000.0, &whole);
    std::vector<float> got;
    for (std::size_t at = 0, n = 97; at < signal.size(); at += n, n = n == 97 ? 331 : 97) {
      const std::size_t len = std::min(n, signal.size() - at);
      auto piece = ConvertPacket(f441, {signal.data() + at, len, false, 0}, 24000.0, &parts);
      got.insert(got.end(), piece.begin(), piece.end());
    }
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-5) << i;
  }

  // 24-bit integer: nothing.
  EXPECT_TRUE(ConvertPacket({DeviceFormat::Sample::Other, 2, 48000, 24}, {stereo.data(), 4, false, 0}, 24000.0).empty());
}

// ------------------------------------------------------------------ writer

struct RecordedEvents final : ChunkEvents {
  struct Frame {
    std::size_t bytes;
    std::string session;
  };
  // Frames come from the appending thread, chunks from the writer's file
  // thread; read the vectors once the writer has written everything.
  std::mutex mutex;
  std::vector<Frame> frames;
  std::vector<std::pair<double, double>> amplitudes;
  std::vector<std::pair<std::string, std::string>> chunks;  // id, session
  struct Lost {
    std::string id, session;
    std::int64_t bytes;
  };
  std::vector<Lost> lost;
  std::vector<std::string> order;
  // Ready and lost chunks as the app sees them, in order: "ready <id>" or
  // "lost <id> <bytes>".
  std::vector<std::string> chunkEvents;
  double lastLevel = -1;
  std::function<void()> beforeChunk;  // runs on the file thread before a chunk is recorded
  void PostAudioData(std::vector<std::uint8_t> b, std::string s) override {
    std::lock_guard lock(mutex);
    frames.push_back({b.size(), s});
    order.push_back("frame");
  }
  void PostAmplitude(double a, double db) override {
    std::lock_guard lock(mutex);
    amplitudes.push_back({a, db});
  }
  void PostChunkReady(std::string id, std::string s) override {
    if (beforeChunk) beforeChunk();
    std::lock_guard lock(mutex);
    chunks.push_back({id, s});
    order.push_back("chunk");
    chunkEvents.push_back("ready " + id);
  }
  void PostChunkLost(std::string id, std::string s, std::int64_t bytes) override {
    std::lock_guard lock(mutex);
    chunkEvents.push_back("lost " + id + " " + std::to_string(bytes));
    lost.push_back({id, s, bytes});
  }
  void StoreLastLevel(double l) override { lastLevel = l; }
};

std::vector<std::int16_t> ReadPcm(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

struct WriterFixture : ::testing::Test {
  QTemporaryDir dir;
  RecordedEvents events;
  std::int64_t now = 1'700'000'000'000;
  std::string docs() { return dir.path().toStdString(); }
  ChunkWriter::WallClockMs clock() {
    return [this] { return now; };
  }
  fs::path sessionDir(const std::string& id) { return fs::path(docs()) / "audio_raw" / id; }
};

TEST_F(WriterFixture, SizesFramesPerChunkAndTail) {
  struct Case {
    double rate;
    int channels;
    std::size_t frameBytes, chunkBytes;
  } cases[] = {{24000, 1, 4800, 24000}, {24000, 2, 9600, 48000}, {44100, 1, 8820, 44100}};
  for (const auto& c : cases) {
    RecordedEvents ev;
    const std::string id = "s" + std::to_string(int(c.rate)) + "_" + std::to_string(c.channels);
    ChunkWriter w(id, c.rate, ev, c.channels, docs(), clock());
    // A little over one chunk, delivered in odd block sizes.
    const std::size_t total = c.chunkBytes / 2 + 7000 * c.channels;
    std::vector<float> block(333 * c.channels, 0.25f);
    std::size_t sent = 0;
    while (sent < total) {
      const std::size_t n = std::min(block.size(), total - sent);
      w.Append(block.data(), n);
      sent += n;
    }
    w.WaitWritten();
    ASSERT_EQ(ev.chunks.size(), 1u) << id;
    // Frames are cut before chunks: the five frames of the first chunk
    // precede it.
    const auto firstChunk = std::find(ev.order.begin(), ev.order.end(), "chunk");
    EXPECT_GE(std::count(ev.order.begin(), firstChunk, "frame"), 5) << id;
    for (const auto& f : ev.frames) EXPECT_EQ(f.bytes, c.frameBytes) << id;
    EXPECT_EQ(fs::file_size(sessionDir(id) / (ev.chunks[0].first + ".raw")), c.chunkBytes) << id;

    // Stopping writes the tail as a short file.
    w.Flush();
    w.WaitWritten();
    ASSERT_EQ(ev.chunks.size(), 2u) << id;
    EXPECT_EQ(fs::file_size(sessionDir(id) / (ev.chunks[1].first + ".raw")), 7000u * 2 * c.channels) << id;
  }
}

TEST_F(WriterFixture, SampleConversionAndLevels) {
  ChunkWriter w(kSession, 100.0, events, 1, docs(), clock());  // frame = 10 samples, chunk = 50
  const float values[] = {1.0f, -1.0f, 0.99999f, -2.0f, 0, 0, 0, 0, 0, 0};
  w.Append(values, 10);
  std::vector<float> silence(10, 0.0f);
  w.Append(silence.data(), 10);
  ASSERT_EQ(events.amplitudes.size(), 2u);
  EXPECT_DOUBLE_EQ(events.amplitudes[0].first, 1.0);  // -32768 counts as full scale
  EXPECT_NEAR(events.amplitudes[0].second, 0.0, 1e-6);
  EXPECT_EQ(events.amplitudes[1], std::make_pair(0.0, -160.0));
  w.Flush();
  w.WaitWritten();
  ASSERT_EQ(events.chunks.size(), 1u);
  auto pcm = ReadPcm(sessionDir(kSession) / (events.chunks[0].first + ".raw"));
  ASSERT_EQ(pcm.size(), 20u);
  EXPECT_EQ(pcm[0], 32767);
  EXPECT_EQ(pcm[1], -32767);
  EXPECT_EQ(pcm[2], 32766);
  EXPECT_EQ(pcm[3], -32768);
}

TEST_F(WriterFixture, StampsStrictlyIncreaseFilesArePrivateAndSessionSwitches) {
  ChunkWriter w(kSession, 100.0, events, 1, docs(), clock());
  std::vector<float> chunk(50, 0.1f);
  w.Append(chunk.data(), 50);
  w.Append(chunk.data(), 50);  // same millisecond
  now -= 5000;                 // clock stepped back
  w.Append(chunk.data(), 50);
  w.WaitWritten();
  ASSERT_EQ(events.chunks.size(), 3u);
  std::vector<std::int64_t> stamps;
  for (auto& [id, s] : events.chunks) stamps.push_back(std::stoll(id.substr(id.rfind('_') + 1)));
  // Even only: the app's live frames take the odd milliseconds.
  const std::int64_t t = now + 5000 + ((now + 5000) & 1);
  EXPECT_EQ(stamps, (std::vector<std::int64_t>{t, t + 2, t + 4}));

  struct stat st {};
  ASSERT_EQ(::stat(sessionDir(kSession).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((sessionDir(kSession) / (events.chunks[0].first + ".raw")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Pending samples go to the old session, then the new folder takes over.
  w.Append(chunk.data(), 30);
  w.SwitchSession(kOther);
  w.Append(chunk.data(), 50);
  w.WaitWritten();
  ASSERT_EQ(events.chunks.size(), 5u);
  EXPECT_EQ(events.chunks[3].second, kSession);
  EXPECT_EQ(fs::file_size(sessionDir(kSession) / (events.chunks[3].first + ".raw")), 60u);
  EXPECT_EQ(events.chunks[4].second, kOther);
  EXPECT_TRUE(events.chunks[4].first.starts_with(std::string(kOther) + "_"));
  EXPECT_TRUE(fs::exists(sessionDir(kOther) / (events.chunks[4].first + ".raw")));
  // No temporary file is left behind.
  for (auto& e : fs::recursive_directory_iterator(fs::path(docs()) / "audio_raw"))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(WriterFixture, UnwritableFolderKeepsFramesFlowingAndPauseDropsAudio) {
  // A file where the audio_raw folder should be makes every chunk fail.
  std::ofstream(fs::path(docs()) / "audio_raw") << "x";
  ChunkWriter w(kSession, 100.0, events, 1, docs(), clock());
  std::vector<float> chunk(50, 0.1f);
  w.Append(chunk.data(), 50);
  w.WaitWritten();
  EXPECT_TRUE(events.chunks.empty());
  ASSERT_EQ(events.lost.size(), 1u) << "the chunk is reported lost";
  EXPECT_EQ(events.lost[0].bytes, 100);
  EXPECT_EQ(events.lost[0].session, kSession);
  EXPECT_EQ(events.frames.size(), 5u);

  w.SetPaused(true);
  w.Append(chunk.data(), 50);
  EXPECT_EQ(events.frames.size(), 5u);
}

TEST_F(WriterFixture, ChunkFilesAreWrittenOffTheAppendingThread) {
  // The file side stalls (a slow disk); appending and frames go on.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  events.beforeChunk = [released] { released.wait(); };
  ChunkWriter w(kSession, 100.0, events, 1, docs(), clock());
  std::vector<float> audio(150, 0.1f);
  auto append = std::async(std::launch::async, [&] { w.Append(audio.data(), audio.size()); });
  const bool returned = append.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  release.set_value();
  append.wait();
  EXPECT_TRUE(returned) << "appending waited for the chunk file";
  w.WaitWritten();
  EXPECT_EQ(events.frames.size(), 15u);
  ASSERT_EQ(events.chunks.size(), 3u);
  for (auto& [id, session] : events.chunks) EXPECT_EQ(fs::file_size(sessionDir(kSession) / (id + ".raw")), 100u);
}

// Holds the file thread in its first chunk's announcement until released,
// as a disk that stalls does.
struct StalledFileThread {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  explicit StalledFileThread(RecordedEvents& events) {
    events.beforeChunk = [this] {
      if (!first.exchange(false)) return;
      entered.set_value();
      released.wait();
    };
  }
  void WaitEntered() { ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready); }
};

std::string IdAt(std::int64_t stamp) { return std::string(kSession) + "_" + std::to_string(stamp); }

TEST_F(WriterFixture, ChunksThatCannotBeWrittenAreReportedLostInTheirPlace) {
  // Chunks of 50 samples (100 bytes) on a clock that stands still: stamps
  // now, now + 2, ...
  StalledFileThread stall(events);
  ChunkWriter w(kSession, 100.0, events, 1, docs(), clock());
  std::vector<float> chunk(50, 0.1f);
  w.Append(chunk.data(), 50);
  stall.WaitEntered();
  // The session folder goes away under the writer with two chunks queued.
  w.Append(chunk.data(), 50);
  w.Append(chunk.data(), 50);
  fs::remove_all(sessionDir(kSession));
  stall.release.set_value();
  w.WaitWritten();
  // Back: the next chunk is written; gone again: the short last one is lost.
  fs::create_directories(sessionDir(kSession));
  w.Append(chunk.data(), 50);
  w.WaitWritten();
  fs::remove_all(sessionDir(kSession));
  w.Append(chunk.data(), 30);
  w.Flush();
  w.WaitWritten();
  EXPECT_EQ(events.chunkEvents, (std::vector<std::string>{"ready " + IdAt(now), "lost " + IdAt(now + 2) + " 100",
                                                          "lost " + IdAt(now + 4) + " 100", "ready " + IdAt(now + 6),
                                                          "lost " + IdAt(now + 8) + " 60"}));
  for (const auto& l : events.lost) EXPECT_EQ(l.session, kSession);
  EXPECT_EQ(events.frames.size(), 23u) << "frames keep going to the app";
}

TEST_F(WriterFixture, TheOldestPendingChunkDroppedBehindASlowDiskIsReportedLostInOrder) {
  StalledFileThread stall(events);
  ChunkWriter w(kSession, 100.0, events, 1, docs(), clock());
  std::vector<float> chunk(50, 0.1f);
  w.Append(chunk.data(), 50);  // being written when the disk stalls
  stall.WaitEntered();
  w.Append(chunk.data(), 30);  // a short chunk (a session switch's), queued first
  w.Flush();
  // 120 chunks wait for the disk at most: the 121st and 122nd queued push
  // the two oldest out.
  for (int i = 0; i < 121; ++i) w.Append(chunk.data(), 50);
  stall.release.set_value();
  w.WaitWritten();

  std::vector<std::string> expected{"ready " + IdAt(now), "lost " + IdAt(now + 2) + " 60",
                                    "lost " + IdAt(now + 4) + " 100"};
  for (int i = 0; i < 120; ++i) expected.push_back("ready " + IdAt(now + 6 + 2 * i));
  EXPECT_EQ(events.chunkEvents, expected);
  EXPECT_FALSE(fs::exists(sessionDir(kSession) / (IdAt(now + 2) + ".raw")));
  EXPECT_EQ(fs::file_size(sessionDir(kSession) / (IdAt(now + 6) + ".raw")), 100u);
}

TEST_F(WriterFixture, ChunksFollowTheFolderAndNeverReplaceAFile) {
  // A resumed session, or one whose folder the app made and marked with
  // its account first: the folder already holds a later chunk than the
  // clock, and names that are not chunks of this session.
  fs::create_directories(sessionDir(kSession));
  std::ofstream(sessionDir(kSession) / ".owner") << "mark";
  const std::string existing = std::string(kSession) + "_" + std::to_string(now + 100);
  std::ofstream(sessionDir(kSession) / (existing + ".raw")) << "kept";
  for (std::string stray : {std::string(kSession) + "_99999999999999.raw.tmp", std::string(kOther) + "_99999999999999.raw",
                            std::string(kSession) + "_abc.raw"})
    std::ofstream(sessionDir(kSession) / stray) << "x";

  // Two writers of the session at once, on a clock that stands still.
  RecordedEvents other;
  ChunkWriter first(kSession, 100.0, events, 1, docs(), clock());
  ChunkWriter second(kSession, 100.0, other, 1, docs(), clock());
  std::vector<float> chunk(50, 0.1f);
  for (int i = 0; i < 2; ++i) {
    first.Append(chunk.data(), 50);
    second.Append(chunk.data(), 50);
  }
  first.WaitWritten();
  second.WaitWritten();

  std::set<std::string> ids;
  for (auto* ev : {&events, &other}) {
    ASSERT_EQ(ev->chunks.size(), 2u);
    for (auto& [id, session] : ev->chunks) {
      EXPECT_GT(std::stoll(id.substr(id.rfind('_') + 1)), now + 100) << id;
      EXPECT_EQ(fs::file_size(sessionDir(kSession) / (id + ".raw")), 100u) << id;
      ids.insert(id);
    }
  }
  EXPECT_EQ(ids.size(), 4u) << "two chunks share a file";
  for (const auto& id : ids) EXPECT_EQ(std::stoll(id.substr(id.rfind('_') + 1)) % 2, 0) << id << ": a frame's id";
  std::ifstream kept(sessionDir(kSession) / (existing + ".raw"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
  std::ifstream mark(sessionDir(kSession) / ".owner");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mark), {}), "mark");
}

TEST_F(WriterFixture, ATakenChunkNameMovesToTheNextFreeEvenMillisecond) {
  // Names taken after the writer looked at the folder (another writer of the
  // session): the clock stands still at an even millisecond. Odd names are
  // the live frames' ids and are never taken by a chunk, taken or not.
  struct Case {
    const char* name;
    std::vector<std::int64_t> taken;  // offsets from now
    std::vector<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"nothing taken", {}, {0, 2}},
      {"its own millisecond taken", {0}, {2, 4}},
      {"the next even one taken too", {0, 2}, {4, 6}},
      {"an odd name next to it", {0, 1, 3}, {2, 4}},
      {"the second chunk's name taken", {2}, {0, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sessionDir(kSession));
    RecordedEvents ev;
    ChunkWriter w(kSession, 100.0, ev, 1, docs(), clock());
    for (auto offset : c.taken)
      std::ofstream(sessionDir(kSession) / (std::string(kSession) + "_" + std::to_string(now + offset) + ".raw"))
          << "taken";
    std::vector<float> chunk(50, 0.1f);
    w.Append(chunk.data(), 50);
    w.Append(chunk.data(), 50);
    w.WaitWritten();
    std::vector<std::int64_t> got;
    for (auto& [id, session] : ev.chunks) got.push_back(std::stoll(id.substr(id.rfind('_') + 1)) - now);
    EXPECT_EQ(got, c.expected);
    for (auto offset : c.taken) {
      std::ifstream kept(sessionDir(kSession) / (std::string(kSession) + "_" + std::to_string(now + offset) + ".raw"));
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "taken") << "a taken file was replaced";
    }
  }
}

// ------------------------------------------------------------------ mixer

struct BlockSink final : MixedBlockSink {
  std::vector<float> samples;
  std::vector<std::size_t> blocks;
  void Append(const float* s, std::size_t n) override {
    samples.insert(samples.end(), s, s + n);
    blocks.push_back(n);
  }
};

constexpr std::uint64_t kTick = 10'000'000;  // one second in timestamp units

TEST(CaptureMixer, StartAlignmentTable) {
  // The later side is put in its place; the microphone never loses its
  // first samples to it, the playback loses what it played before the
  // microphone opened.
  struct Case {
    const char* name;
    std::int64_t loopMinusMicTicks;
    std::size_t loopFirstPair;  // where the playback's first sample lands
    std::size_t loopDropped;
  } cases[] = {
      {"playback starts 0.1 s later", kTick / 10, 2400, 0},
      {"playback starts 0.1 s earlier", -static_cast<std::int64_t>(kTick / 10), 0, 2400},
      {"same start", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockSink sink;
    CaptureMixer mixer(sink, 2, 24000, nullptr, [] { return 0; });
    const std::uint64_t micTs = 100 * kTick;
    // Samples carry their index (plus one) so a drop or a shift is visible;
    // packets of 10 ms alternate as the two capture threads deliver them.
    for (std::size_t p = 0; p < 40; ++p) {
      std::vector<float> packet(240);
      for (std::size_t i = 0; i < 240; ++i) packet[i] = static_cast<float>(p * 240 + i + 1) / 1e6f;
      mixer.AddMicrophone(packet, micTs);
      mixer.AddLoopback(packet, micTs + c.loopMinusMicTicks);
    }
    ASSERT_GE(sink.samples.size(), 2 * c.loopFirstPair + 2);
    EXPECT_NEAR(sink.samples[0], CaptureMixer::kMicGain * 1 / 1e6f, 1e-5) << "the microphone lost its start";
    for (std::size_t pair = 0; pair < c.loopFirstPair; ++pair) ASSERT_EQ(sink.samples[2 * pair + 1], 0.0f);
    EXPECT_NEAR(sink.samples[2 * c.loopFirstPair + 1], (c.loopDropped + 1) / 1e6f, 1e-5);
  }
}

TEST(CaptureMixer, ASideThatOpensLateJoinsInItsPlace) {
  // The microphone records at once; the playback's first packet comes later
  // (a monitor of an idle output takes up to half a second), stamped with
  // its capture time: 0.1 s after the microphone's first sample.
  BlockSink sink;
  CaptureMixer mixer(sink, 2, 24000, nullptr, [] { return 0; });
  const std::uint64_t micTs = 100 * kTick;
  std::size_t micSent = 0;
  auto micPacket = [&] {
    std::vector<float> packet(240);
    for (auto& x : packet) x = static_cast<float>(++micSent) / 1e6f;
    mixer.AddMicrophone(packet, micTs);
  };
  for (int i = 0; i < 6; ++i) micPacket();
  EXPECT_EQ(sink.samples.size(), 2u * 6 * 240) << "the microphone waited for the playback";
  mixer.AddLoopback(std::vector<float>(1200, 0.5f), micTs + kTick / 10);
  for (int i = 0; i < 20; ++i) {
    micPacket();
    mixer.AddLoopback(std::vector<float>(240, 0.25f), micTs + kTick / 10);
  }
  // Every microphone sample once and in order; the playback from the pair
  // where it was captured, silence before it.
  ASSERT_EQ(sink.samples.size(), 2 * micSent);
  for (std::size_t pair = 0; pair < micSent; ++pair) {
    ASSERT_NEAR(sink.samples[2 * pair], CaptureMixer::kMicGain * static_cast<float>(pair + 1) / 1e6f, 1e-5) << pair;
    const float playback = pair < 2400 ? 0.0f : pair < 3600 ? 0.5f : 0.25f;
    ASSERT_NEAR(sink.samples[2 * pair + 1], playback, 1e-6) << pair;
  }
}

TEST(CaptureMixer, TheStopMixesWhatTheMicrophoneGaveLast) {
  // The playback lags (under the drift allowance): the microphone's last
  // 0.1 s waits for its partner, and the stop mixes it against silence.
  BlockSink sink;
  CaptureMixer mixer(sink, 1, 24000, nullptr, [] { return 0; });
  for (int i = 0; i < 10; ++i) {
    mixer.AddMicrophone(std::vector<float>(240, 0.01f), 0);
    mixer.AddLoopback(std::vector<float>(240, 0.0f), 0);
  }
  for (int i = 0; i < 10; ++i) mixer.AddMicrophone(std::vector<float>(240, 0.01f), 0);
  ASSERT_EQ(sink.samples.size(), 2400u);
  mixer.Flush();
  ASSERT_EQ(sink.samples.size(), 4800u);
  EXPECT_NEAR(sink.samples.back(), 0.01f * CaptureMixer::kMicGain, 1e-6);
}

TEST(CaptureMixer, DriftGuardClampingAndLayout) {
  {
    // No playback at all: the microphone is released against padded silence
    // once it is more than one packet (0.05 s) ahead, right channel zero.
    BlockSink sink;
    CaptureMixer mixer(sink, 2, 24000, nullptr, [] { return 0; });
    std::vector<float> packet(240, -1.3f / CaptureMixer::kMicGain);
    for (int i = 0; i < 5; ++i) mixer.AddMicrophone(packet, 0);
    EXPECT_TRUE(sink.samples.empty());  // 0.05 s: a partner that opened with it would be here
    for (int i = 0; i < 16; ++i) mixer.AddMicrophone(packet, 0);
    ASSERT_EQ(sink.samples.size(), 2u * 21 * 240);
    for (std::size_t i = 0; i < sink.samples.size(); i += 2) {
      // A gained -1.3 is held at the limiter's ceiling, not clipped at -1.
      ASSERT_NEAR(sink.samples[i], -PeakLimiter::kCeiling, 1e-6);
      ASSERT_FLOAT_EQ(sink.samples[i + 1], 0.0f);
    }
  }
  {
    // Mono sums: 0.075 gained to 0.3, plus 0.8, is held at the ceiling, and
    // the next sample comes down with the same gain (no clipped corner).
    BlockSink sink;
    CaptureMixer mixer(sink, 1, 24000, nullptr, [] { return 0; });
    mixer.AddMicrophone({0.075f, 0.01f}, 0);
    mixer.AddLoopback({0.8f, -0.5f}, 0);
    ASSERT_EQ(sink.samples.size(), 2u);
    EXPECT_NEAR(sink.samples[0], PeakLimiter::kCeiling, 1e-6);
    EXPECT_NEAR(sink.samples[1], -0.46f * PeakLimiter::kCeiling / 1.1f, 1e-4);
  }
}

TEST(CaptureMixer, LoudSpeechIsLimitedBelowFullScaleAndQuietSpeechIsUntouched) {
  // A 200 Hz "voice" whose loudness changes per segment, in 10 ms packets as
  // the capture threads deliver them; the playback side carries its own.
  struct Segment {
    float micPeak;   // before the gain of 4
    float loopPeak;
    double seconds;
  };
  struct Case {
    const char* name;
    int channels;
    std::vector<Segment> segments;
    bool untouched;  // the output is exactly the unlimited mix
  };
  const std::vector<Case> cases = {
      {"quiet speech", 1, {{0.05f, 0.0f, 2.0}}, true},
      {"speech just under the ceiling", 1, {{0.22f, 0.0f, 2.0}}, true},
      {"quiet speech over quiet playback", 2, {{0.1f, 0.3f, 2.0}}, true},
      {"speech 6 dB hot", 1, {{0.5f, 0.0f, 2.0}}, false},
      {"shouting, 18 dB hot", 1, {{2.0f, 0.0f, 1.0}}, false},
      {"loud speech over loud playback", 1, {{0.2f, 0.8f, 2.0}}, false},
      {"playback at full scale, two channels", 2, {{0.05f, 1.0f, 2.0}}, false},
      {"a shout, then quiet speech again", 1, {{0.5f, 0.0f, 0.5}, {0.05f, 0.0f, 2.0}}, false},
  };
  constexpr double kRate = 24000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockSink sink;
    CaptureMixer mixer(sink, c.channels, kRate, nullptr, [] { return 0; });
    std::vector<float> expectedMix;  // what the mixer made before the limiter
    std::size_t n = 0;
    for (const auto& seg : c.segments) {
      const auto total = static_cast<std::size_t>(seg.seconds * kRate);
      for (std::size_t done = 0; done < total; done += 240) {
        std::vector<float> mic(240), loop(240);
        for (std::size_t i = 0; i < 240; ++i, ++n) {
          const double phase = 2 * M_PI * 200.0 * static_cast<double>(n) / kRate;
          mic[i] = seg.micPeak * static_cast<float>(std::sin(phase));
          loop[i] = seg.loopPeak * static_cast<float>(std::sin(phase * 1.5 + 0.3));
          const float m = mic[i] * CaptureMixer::kMicGain;
          if (c.channels == 2) {
            expectedMix.push_back(m);
            expectedMix.push_back(loop[i]);
          } else {
            expectedMix.push_back(m + loop[i]);
          }
        }
        mixer.AddMicrophone(mic, 0);
        mixer.AddLoopback(loop, 0);
      }
    }
    ASSERT_EQ(sink.samples.size(), expectedMix.size());
    int fullScale = 0;
    float peak = 0;
    for (float x : sink.samples) {
      peak = std::max(peak, std::abs(x));
      if (std::abs(MixToPcm16(x)) >= 32767) ++fullScale;
    }
    EXPECT_EQ(fullScale, 0) << "no sample at full scale";
    EXPECT_LE(peak, PeakLimiter::kCeiling + 1e-6f);
    if (c.untouched) {
      EXPECT_EQ(sink.samples, expectedMix) << "below the ceiling the mix is exactly today's";
    } else {
      EXPECT_GT(peak, 0.85f * PeakLimiter::kCeiling) << "loud speech stays loud";
    }
    if (c.segments.size() > 1) {
      // The gain is back: the last second of quiet speech is today's level.
      const std::size_t last = static_cast<std::size_t>(kRate) * static_cast<std::size_t>(c.channels);
      const std::vector<float> tail(sink.samples.end() - static_cast<std::ptrdiff_t>(last), sink.samples.end());
      const std::vector<float> expectedTail(expectedMix.end() - static_cast<std::ptrdiff_t>(last), expectedMix.end());
      EXPECT_EQ(tail, expectedTail);
    }
  }
}

TEST(CaptureMixer, ABrokenSampleDoesNotSilenceTheRest) {
  BlockSink sink;
  CaptureMixer mixer(sink, 1, 24000, nullptr, [] { return 0; });
  mixer.AddMicrophone({std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.05f}, 0);
  mixer.AddLoopback({0.0f, 0.0f, 0.0f}, 0);
  ASSERT_EQ(sink.samples.size(), 3u);
  EXPECT_FLOAT_EQ(sink.samples[2], 0.2f);
}

TEST(CaptureMixer, SpeakerActivityEverySecondOfMixedPairs) {
  BlockSink sink;
  CaptureMixer mixer(sink, 1, 24000, nullptr, [] { return 42; });
  std::vector<std::tuple<std::int64_t, double, double>> reports;
  mixer.SetSpeakerActivityCallback([&](std::int64_t t, double mic, double sys) { reports.emplace_back(t, mic, sys); });
  // 2.5 s in packets that do not divide a second.
  std::vector<float> mic(700, 0.05f), loop(700, -0.2f);
  for (int i = 0; i < 24000 * 5 / 2 / 700; ++i) {
    mixer.AddMicrophone(mic, 0);
    mixer.AddLoopback(loop, 0);
  }
  ASSERT_EQ(reports.size(), 2u);
  for (auto& [t, m, s] : reports) {
    EXPECT_EQ(t, 42);
    EXPECT_NEAR(m, 0.2, 1e-6);  // RMS of the gained microphone
    EXPECT_NEAR(s, 0.2, 1e-6);
  }
  // Every report closes exactly 24000 pairs: a block ends at each edge.
  std::size_t acc = 0, edges = 0;
  for (auto n : sink.blocks) {
    acc += n;
    if (acc % 24000 == 0) ++edges;
  }
  EXPECT_EQ(edges, 2u);
}

}  // namespace
}  // namespace norvo::audio
