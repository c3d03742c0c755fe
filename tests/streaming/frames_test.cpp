// PCM framing, frame ids and the acked-through mark.

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "core/recording/acked_through_store.h"
#include "core/recording/live_frame_sender.h"
#include "core/recording/pcm_framer.h"
#include "support/clock.h"
#include "support/logging.h"

namespace norvo {
namespace {

TEST(PcmFramer, CutsWholeFramesAndKeepsTheRest) {
  struct Case {
    int channels;
    std::vector<int> blocks;
    std::vector<int> frameSizes;  // over all blocks
    int pending;
  } cases[] = {
      {1, {4800}, {2400, 2400}, 0},        // a 0.1 s mono block is two frames
      {2, {9600}, {4800, 4800}, 0},        // stereo frames are twice as long
      {1, {1000}, {}, 1000},               // smaller than a frame: nothing yet
      {1, {1000, 1400}, {2400}, 0},        // the next block completes it
      {1, {2399, 1, 2401}, {2400, 2400}, 1},
      {1, {7300}, {2400, 2400, 2400}, 100},
  };
  for (const auto& c : cases) {
    PcmFramer framer(PcmFramer::frameBytesFor(c.channels));
    std::vector<int> sizes;
    QByteArray all, framed;
    char fill = 0;
    for (int n : c.blocks) {
      QByteArray block;
      for (int i = 0; i < n; ++i) block.append(fill++);
      all.append(block);
      for (const auto& f : framer.add(block)) {
        sizes.push_back(static_cast<int>(f.size()));
        framed.append(f);
      }
    }
    EXPECT_EQ(sizes, c.frameSizes) << "channels " << c.channels;
    EXPECT_EQ(framer.pendingBytes(), c.pending);
    EXPECT_EQ(framed, all.left(framed.size())) << "bytes stay in order";
  }

  PcmFramer framer(2400);
  EXPECT_FALSE(framer.flush());
  framer.add(QByteArray(1000, 'x'));
  auto rest = framer.flush();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 1000);
  EXPECT_FALSE(framer.flush());
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override { setAppClock(&clock); }
  void TearDown() override { setAppClock(nullptr); }

  LiveFrameSender makeSender() {
    return LiveFrameSender([this] { return connected; }, 1,
                           [this](const std::string& id, const std::string& b64) {
                             if (failSend) throw std::runtime_error("socket gone");
                             sent.emplace_back(id, b64);
                           },
                           sid);
  }
  std::vector<int64_t> stamps() const {
    std::vector<int64_t> out;
    for (const auto& [id, b64] : sent) out.push_back(*LiveFrameSender::stampOf(id));
    return out;
  }

  FakeClock clock{1'700'000'000'001};
  bool connected = true;
  bool failSend = false;
  const std::string sid = "65f0c0ffee0000000000abcd";
  std::vector<std::pair<std::string, std::string>> sent;
};

TEST_F(SenderTest, StampsStrictlyIncreaseWhateverTheClockDoes) {
  auto sender = makeSender();
  const int64_t t = clock.nowMs();
  sender.addAudio(QByteArray(7200, 'a'));  // three frames within one millisecond
  clock.setWallMs(t - 5000);               // clock steps back
  sender.addAudio(QByteArray(2400, 'b'));
  clock.setWallMs(t + 10);                 // an odd millisecond
  sender.addAudio(QByteArray(2400, 'c'));
  clock.setWallMs(t + 21);                 // an even one: the next odd
  sender.addAudio(QByteArray(2400, 'd'));
  // Odd only: chunk files take the even milliseconds.
  EXPECT_EQ(stamps(), (std::vector<int64_t>{t, t + 2, t + 4, t + 6, t + 10, t + 22}));
  EXPECT_EQ(sent[0].first, sid + "_" + std::to_string(t));
  EXPECT_EQ(sent[0].first.size(), 38u);
  EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(sent[0].second)), QByteArray(2400, 'a'));
}

TEST_F(SenderTest, AcknowledgementsRaiseTheMarkToTheHighestStamp) {
  auto sender = makeSender();
  const int64_t t = clock.nowMs();
  for (int i = 0; i < 3; ++i) {
    sender.addAudio(QByteArray(2400, 'x'));
    clock.advance(50);
  }
  EXPECT_FALSE(sender.onAck(sid + "_1"));  // a chunk id: not ours
  EXPECT_TRUE(sender.onAck(sent[2].first));
  EXPECT_TRUE(sender.onAck(sent[0].first));  // late and older: the mark stays
  EXPECT_FALSE(sender.onAck(sent[0].first)); // a duplicate
  EXPECT_EQ(sender.ackedThrough(), t + 100);

  sender.onDisconnected();
  EXPECT_FALSE(sender.onAck(sent[1].first));  // sent on the closed socket
  EXPECT_EQ(sender.ackedThrough(), t + 49);  // held below the lost frame (t+50)

  struct StampCase { std::string id; std::optional<int64_t> stamp; } ids[] = {
      {sid + "_1700000000000", 1'700'000'000'000}, {"nounderscore", std::nullopt}, {sid + "_", std::nullopt},
      {sid + "_12a", std::nullopt}, {"a_b_42", 42}};
  for (const auto& c : ids) EXPECT_EQ(LiveFrameSender::stampOf(c.id), c.stamp) << c.id;
}

TEST_F(SenderTest, LostFramesHoldTheMarkUntilTheGapIsFilled) {
  auto sender = makeSender();
  const int64_t t = clock.nowMs();
  sender.addAudio(QByteArray(2400, 'x'));  // t: sent
  clock.advance(50);
  connected = false;
  sender.addAudio(QByteArray(2400, 'x'));  // t+50: dropped, no id
  clock.advance(50);
  connected = true;
  failSend = true;
  LogCapture log;
  sender.addAudio(QByteArray(2400, 'x'));  // t+100: send throws
  EXPECT_TRUE(log.contains("[LiveFrameSender] send failed for " + sid + "_" + std::to_string(t + 100) + ": socket gone"));
  failSend = false;
  clock.advance(50);
  sender.addAudio(QByteArray(2400, 'x'));  // t+150: sent
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sender.inFlightCount(), 2u);

  EXPECT_TRUE(sender.onAck(sent[1].first));
  EXPECT_TRUE(sender.onAck(sent[0].first));
  // Audio at t+50 never arrived: chunk files from then on must not count as covered.
  EXPECT_EQ(sender.gapFromMs(), t + 50);
  EXPECT_EQ(sender.ackedThrough(), t + 49);

  sender.markGapFilled();
  EXPECT_EQ(sender.ackedThrough(), t + 150);
}

TEST_F(SenderTest, FlushSendsTheShortRemainderOnlyWhenConnected) {
  auto sender = makeSender();
  sender.addAudio(QByteArray(3400, 'x'));
  sender.flush();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(sent[1].second)).size(), 1000);
  sender.flush();
  EXPECT_EQ(sent.size(), 2u);
}

// On the real clock many frames fall into one millisecond and the host's
// chunk files are stamped from the same clock: frame stamps must stay odd
// (chunk stamps are even) whatever the milliseconds do.
TEST(FrameIds, OnTheSystemClockFrameStampsAreOddAndStrictlyIncreasing) {
  std::vector<int64_t> stamps;
  LiveFrameSender sender([] { return true; }, 1,
                         [&](const std::string& id, const std::string&) { stamps.push_back(*LiveFrameSender::stampOf(id)); },
                         "65f0c0ffee0000000000abcd");
  const QByteArray frame(2400, 'x');
  QElapsedTimer real;
  real.start();
  while (real.elapsed() < 30) sender.addAudio(frame);
  ASSERT_GT(stamps.size(), 100u);
  for (size_t i = 0; i < stamps.size(); ++i) {
    EXPECT_TRUE(LiveFrameSender::isFrameStamp(stamps[i])) << stamps[i];
    EXPECT_EQ(stamps[i] % 2, 1) << stamps[i];
    if (i) {
      ASSERT_GT(stamps[i], stamps[i - 1]);
    }
  }
}

TEST(AckedMarkPersister, WritesAtMostOncePerSecondPlusForcedWrites) {
  FakeClock clock;
  setAppClock(&clock);
  std::vector<int64_t> writes;
  AckedMarkPersister persister([&](const std::string&, int64_t ms) { writes.push_back(ms); });
  const std::string sid = "65f0c0ffee0000000000abcd";

  persister.persist(sid, 0);       // no mark yet: nothing
  persister.persist("", 5);        // no session: nothing
  persister.persist(sid, 100);     // first: written
  clock.advance(300);
  persister.persist(sid, 200);     // 300 ms later: throttled
  clock.advance(300);
  persister.persist(sid, 300, /*force=*/true);  // stop: written anyway
  clock.advance(999);
  persister.persist(sid, 400);     // 999 ms after the last write
  clock.advance(1);
  persister.persist(sid, 500);     // a full second
  clock.setWallMs(0);              // wall clock steps back: the throttle does not stall
  clock.advance(1000);
  persister.persist(sid, 600);
  setAppClock(nullptr);
  EXPECT_EQ(writes, (std::vector<int64_t>{100, 300, 500, 600}));
}

}  // namespace
}  // namespace norvo
