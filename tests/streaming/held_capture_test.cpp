// The held capture: which lost chunks the live frames delivered, and the
// copies from memory of those they did not, with a real frame sender.

#include <gtest/gtest.h>

#include "common/counted_lines.h"
#include "core/recording/held_capture.h"
#include "core/recording/live_frame_sender.h"
#include "data/models/chunk_metadata.h"
#include "support/clock.h"
#include "support/logging.h"

namespace norvo {
namespace {

constexpr int64_t kBytesPerSecond = 48000;  // 24 kHz mono, 16-bit
constexpr int kBlock = 4800;                // 0.1 s: two frames
constexpr int kChunk = 24000;               // 0.5 s
const std::string kSid = "65f0c0ffee0000000000abcd";

class HeldCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setAppClock(&clock);
    fresh();
  }
  void TearDown() override { setAppClock(nullptr); }

  // A new capture with its own frame sender, the socket up.
  void fresh() {
    connected = true;
    lastChunkStamp = 0;
    unacked.clear();
    copiesSent.clear();
    lines.clear();
    sender = std::make_unique<LiveFrameSender>(
        [this] { return connected; }, 1, [this](const std::string& id, const std::string&) { unacked.push_back(id); },
        kSid);
    held = std::make_unique<HeldCapture>(
        [this] { return connected; },
        [this](const std::string& id, const std::string& b64) {
          copiesSent.emplace_back(id, QByteArray::fromBase64(QByteArray::fromStdString(b64)));
        },
        [this](const std::string& text, const HeldCapture::Fields& fields, LogLevel) {
          std::string line = text + " |";
          for (const auto& [k, v] : fields) line += " " + k + "=" + v;
          lines.push_back(line);
        });
    held->restart(kBytesPerSecond, 65);
  }

  // 0.1 s blocks of capture, each byte telling its place; framed unless
  // `framed` is false (held back for a replay).
  void capture(int blocks, bool framed = true) {
    for (int b = 0; b < blocks; ++b) {
      clock.advance(100);
      QByteArray block(kBlock, 0);
      for (int i = 0; i < kBlock; ++i) block[i] = char((held->capturedBytes() + i) % 251);
      const int64_t before = sender->inputBytes();
      if (framed) sender->addAudio(block);
      held->add(block, framed ? std::optional<int64_t>(before) : std::nullopt);
    }
  }
  void ackFrames() {
    for (const auto& id : std::exchange(unacked, {})) sender->onAck(id);
    held->onFramesAcknowledged(*sender);
  }
  void drop() {
    connected = false;
    sender->onDisconnected();
    unacked.clear();
    held->onDisconnected(sender.get());
  }
  void connect() {
    connected = true;
    held->frameHeld();
  }
  // The chunk that ends where the capture ends now: the host could not
  // write it.
  HeldCapture::LostChunk loseLastChunk(bool framesTookIt = true) {
    clock.advance(1);
    int64_t stamp = clock.nowMs();
    stamp += stamp & 1;  // chunk stamps are even
    HeldCapture::LostChunk lost{kSid + "_" + std::to_string(stamp), stamp, lastChunkStamp,
                                held->capturedBytes() - kChunk, held->capturedBytes(), kSid};
    lastChunkStamp = stamp;
    held->noteLost(lost, sender.get(), framesTookIt);
    return lost;
  }
  // The audio= of every chunk-lost line.
  std::vector<std::string> fates() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      const auto at = l.find("audio=");
      if (l.find("Chunk file lost") != std::string::npos && at != std::string::npos) out.push_back(l.substr(at + 6));
    }
    return out;
  }

  FakeClock clock{1'700'000'000'000};
  bool connected = true;
  int64_t lastChunkStamp = 0;
  std::vector<std::string> unacked;
  std::vector<std::pair<std::string, QByteArray>> copiesSent;
  std::vector<std::string> lines;
  std::unique_ptr<LiveFrameSender> sender;
  std::unique_ptr<HeldCapture> held;
};

TEST_F(HeldCaptureTest, ALostChunkIsCarriedOnlyByAcknowledgedFramesAndOtherwiseSentFromMemory) {
  enum class Then { nothing, acknowledged, dropThenConnect, framesStop, connect };
  struct Case {
    const char* name;
    bool connectedWhileCaptured;
    bool framesTookIt;
    int blocksAckedAtTheLoss;  // of the chunk's five
    Then then;
    size_t copiesSent;
    const char* fate;
    int copyBlocks;  // the chunk's last blocks that its copy holds
  };
  const std::vector<Case> cases = {
      {"frames acknowledged before the loss", true, true, 5, Then::nothing, 0, "carried by the live frames", 0},
      {"frames in flight, acknowledged later", true, true, 0, Then::acknowledged, 0, "carried by the live frames", 0},
      {"frames in flight when the socket drops", true, true, 0, Then::dropThenConnect, 1,
       "held - framed when the socket connects", 5},
      {"the first 0.3 s acknowledged, the rest in flight when the socket drops", true, true, 3, Then::dropThenConnect,
       1, "held - framed when the socket connects", 2},
      {"frames in flight when the frames stop", true, true, 0, Then::framesStop, 1, "framed from the held capture", 5},
      {"held back from the frames, socket up", true, false, 0, Then::nothing, 1, "framed from the held capture", 5},
      {"frames dropped with the socket down", false, true, 0, Then::connect, 1,
       "held - framed when the socket connects", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    connected = c.connectedWhileCaptured;
    capture(10, c.framesTookIt);  // the chunk before, written
    ackFrames();
    lastChunkStamp = clock.nowMs() & ~int64_t{1};
    capture(c.blocksAckedAtTheLoss, c.framesTookIt);
    ackFrames();
    capture(5 - c.blocksAckedAtTheLoss, c.framesTookIt);
    const auto lost = loseLastChunk(c.framesTookIt);
    switch (c.then) {
      case Then::nothing: break;
      case Then::acknowledged: ackFrames(); break;
      case Then::dropThenConnect:
        drop();
        EXPECT_TRUE(copiesSent.empty()) << "nothing goes out while the socket is down";
        connect();
        break;
      case Then::framesStop: held->releaseAwaiting(sender.get()); break;
      case Then::connect: connect(); break;
    }
    EXPECT_EQ(fates(), std::vector<std::string>{c.fate});
    ASSERT_EQ(copiesSent.size(), c.copiesSent);
    EXPECT_EQ(held->waitingCopies(), c.copiesSent) << "a copy waits for its own acknowledgement";
    EXPECT_EQ(held->awaitingFrames(), 0u);
    if (c.copiesSent == 0) continue;
    // The lost chunk's bytes that no acknowledged frame delivered, under an
    // odd stamp between the chunk before and its own.
    const auto [id, pcm] = copiesSent.front();
    EXPECT_EQ(pcm, *held->span(lost.captureEnd - int64_t{c.copyBlocks} * kBlock, lost.captureEnd));
    const int64_t stamp = *chunkIdStamp(id);
    EXPECT_TRUE(LiveFrameSender::isFrameStamp(stamp));
    EXPECT_LT(stamp, *lost.stamp);
    EXPECT_GT(stamp, lost.afterStamp);
    EXPECT_FALSE(sender->sentStamp(stamp)) << "no frame has its id";
    // Sent again on every new socket until it is acknowledged.
    drop();
    connect();
    EXPECT_EQ(copiesSent.size(), 2u);
    EXPECT_FALSE(held->claimAck(kSid + "_1"));
    EXPECT_TRUE(held->claimAck(id));
    EXPECT_EQ(held->waitingCopies(), 0u);
    drop();
    connect();
    EXPECT_EQ(copiesSent.size(), 2u);
  }
}

TEST_F(HeldCaptureTest, ALostChunkWhoseLastBytesAreStillInTheFramerWaitsForTheNextFrame) {
  capture(10);
  ackFrames();
  // A chunk that ends mid-frame: its last 0.025 s leave with the next frame.
  QByteArray half(1200, 'h');
  const int64_t before = sender->inputBytes();
  sender->addAudio(half);
  held->add(half, before);
  HeldCapture::LostChunk lost{kSid + "_1700000002000", 1'700'000'002'000, 0, held->capturedBytes() - kChunk,
                              held->capturedBytes(), kSid};
  held->noteLost(lost, sender.get(), true);
  ackFrames();
  EXPECT_EQ(held->awaitingFrames(), 1u) << "its last bytes are in no frame yet";
  capture(1);
  ackFrames();
  EXPECT_EQ(held->waitingCopies(), 0u);
  EXPECT_EQ(fates(), std::vector<std::string>{"carried by the live frames"});
  EXPECT_TRUE(copiesSent.empty());
}

TEST_F(HeldCaptureTest, AFailingDiskIsSaidOnceThenWithItsCountsAndTheOldestCopiesGoPastTheCapturesLength) {
  // The socket is down and every chunk is lost for 80 s: the copies reach
  // what the capture keeps (65 s) and the oldest go.
  connected = false;
  capture(5);
  lastChunkStamp = clock.nowMs() & ~int64_t{1};
  for (int chunk = 0; chunk < 160; ++chunk) {
    capture(5);
    loseLastChunk();
  }
  const auto linesWhileFailing = lines.size();
  held->settleLines();
  auto occurrences = [&](const std::string& fragment) {
    const auto s = testing::said(lines, fragment);
    return std::make_pair(s.lines, s.occurrences);
  };
  const auto [lostSaid, lostCount] = occurrences("Chunk file lost");
  const auto [droppedSaid, droppedCount] = occurrences("Held audio of a lost chunk dropped");
  EXPECT_EQ(lostCount, 160);
  EXPECT_EQ(droppedCount, 160 - 130) << "65 s of copies stay";
  EXPECT_LE(lostSaid, 4u) << "first, every 30 s, and the count at the change";
  EXPECT_LE(droppedSaid, 3u);
  EXPECT_LE(linesWhileFailing, 6u);
  EXPECT_EQ(held->waitingCopies(), 130u);

  // Back: the copies go out at once, said once with their count.
  lines.clear();
  connect();
  held->settleLines();
  EXPECT_EQ(copiesSent.size(), 130u);
  EXPECT_EQ(occurrences("Lost chunk's audio framed from the held capture"), std::make_pair(size_t{2}, int64_t{130}));
}

}  // namespace
}  // namespace norvo
