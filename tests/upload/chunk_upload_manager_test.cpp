// The chunk upload manager on virtual time, over a socket stand-in, with
// real box stores, preference files and chunk files in a temp folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>

#include "core/recording/acked_through_store.h"
#include "core/recording/disclosure/disclosure_record_store.h"
#include "data/services/chunk_upload_manager.h"
#include "support/clock.h"
#include "support/logging.h"
#include "support/tasks.h"
#include "upload_test_support.h"

namespace norvo {
namespace {

using namespace upload_test;
using testing::runTask;

// Records what the manager asks of its socket; each behaviour is a switch.
class FakeSocket final : public ChunkUploadSocket {
 public:
  bool connected = true;
  bool connecting = false;
  bool failSends = false;
  std::optional<bool> reconnectResult = true;  // nothing: the callback never comes
  // While set, a forced reconnection's answer waits for `answerHeld`.
  bool holdReconnect = false;
  ResultFn heldReconnect;
  std::vector<int64_t> reconnectsAt;  // monotonic ms
  bool endWritten = true;
  std::vector<std::string> sent;
  std::vector<qsizetype> sentBytes;  // decoded, by send
  std::vector<int64_t> sendAttemptsAt;  // monotonic ms
  int reconnects = 0;
  int ends = 0;

  bool isWebsocketConnected() const override { return connected; }
  bool isConnecting() const override { return connecting; }
  void sendAudioData(const std::string& chunkId, const std::string& base64) override {
    sendAttemptsAt.push_back(appClock().monotonicMs());
    if (failSends) throw std::runtime_error("socket write failed");
    sent.push_back(chunkId);
    sentBytes.push_back(QByteArray::fromBase64(QByteArray::fromStdString(base64)).size());
  }
  QCoro::Task<> forceReconnect(ResultFn onResult) override {
    ++reconnects;
    reconnectsAt.push_back(appClock().monotonicMs());
    if (holdReconnect) {
      heldReconnect = std::move(onResult);
      co_return;
    }
    if (reconnectResult) {
      connected = *reconnectResult;
      onResult(*reconnectResult);
    }
    co_return;
  }
  void answerHeld(bool ok) {
    holdReconnect = false;
    connected = ok;
    if (auto answer = std::exchange(heldReconnect, nullptr)) answer(ok);
  }
  QCoro::Task<bool> sendEndReq(std::optional<std::string>) override {
    if (endWritten) ++ends;
    co_return endWritten;
  }
};

class UploadManagerTest : public ::testing::Test {
 protected:
  UploadManagerTest() { setAppClock(&clock); }
  ~UploadManagerTest() override {
    manager.reset();
    setAppClock(nullptr);
  }

  ChunkUploadManager& makeManager(const std::string& sid = kSid) {
    manager = std::make_unique<ChunkUploadManager>(
        nullptr, [this](const std::string& id) { uploaded.push_back(id); },
        [this]() -> QCoro::Task<> {
          ++completions;
          co_return;
        },
        [this](const std::string& e) { errors.push_back(e); }, sid, socket, [this] { ++allUploaded; },
        [this] { ++replayDrained; });
    return *manager;
  }
  // Stores the chunk and hands it to the manager as the recorder would.
  std::shared_ptr<ChunkMetadata> enqueue(int64_t stamp, std::optional<int64_t> createdAt = std::nullopt) {
    auto chunk = env.writeChunk(kSid, stamp, kChunkBytes, createdAt);
    runTask(manager->enqueueChunk(chunk));
    return chunk;
  }
  void advance(int64_t ms, int64_t step = 1000) {
    for (int64_t t = 0; t < ms; t += step) clock.advance(std::min(step, ms - t));
  }
  static std::string id(int64_t stamp, const std::string& sid = kSid) { return sid + "_" + std::to_string(stamp); }
  static std::vector<std::string> ids(std::initializer_list<int64_t> stamps) {
    std::vector<std::string> out;
    for (auto s : stamps) out.push_back(id(s));
    return out;
  }

  FakeClock clock;
  UploadEnvironment env;
  LogCapture log;
  std::shared_ptr<FakeSocket> socket = std::make_shared<FakeSocket>();
  std::unique_ptr<ChunkUploadManager> manager;
  std::vector<std::string> uploaded;
  std::vector<std::string> errors;
  int completions = 0;
  int allUploaded = 0;
  int replayDrained = 0;
};

TEST_F(UploadManagerTest, FortyInFlightBlockTheNextSendAndOneAckReleasesOne) {
  env.addSession(kSid);
  makeManager();
  for (int64_t i = 1; i <= 42; ++i) enqueue(i);
  EXPECT_EQ(socket->sent.size(), 40u);
  EXPECT_EQ(manager->inFlightCount(), 40u);
  EXPECT_EQ(manager->queuedChunkIds(), ids({41, 42}));
  EXPECT_TRUE(log.contains("[QUEUE] Send window full - waiting for acks | inFlight=40, queued="));

  runTask(manager->handleChunkAck(id(1)));
  EXPECT_EQ(socket->sent.size(), 41u);
  EXPECT_EQ(socket->sent.back(), id(41));
  EXPECT_EQ(uploaded, ids({1}));
  EXPECT_EQ(UploadQueueStorage::getChunksForSession(kSid).size(), 41u) << "the acked record is gone";
  EXPECT_EQ(SessionMetadataStorage::getSession(kSid)->totalChunks, 42);

  // An id that is not in flight (duplicate or foreign) changes nothing.
  log.clear();
  runTask(manager->handleChunkAck(id(1)));
  runTask(manager->handleChunkAck("../../etc/passwd"));
  EXPECT_EQ(uploaded, ids({1}));
  EXPECT_EQ(log.count("(old or duplicate)"), 2u);
  EXPECT_EQ(socket->sent.size(), 41u);
}

TEST_F(UploadManagerTest, LoadAroundTheAckedMark) {
  struct Stored {
    std::string suffix;
    ChunkStatus status;
    int64_t retryCount;
  };
  struct Case {
    const char* name;
    int64_t mark;
    std::vector<Stored> stored;
    std::vector<std::string> queued;  // suffixes, in queue order
  };
  const std::vector<Case> cases = {
      {"mark 900 drops never-sent chunks at or below it",
       900,
       {{"800", ChunkStatus::pending, 0}, {"900", ChunkStatus::pending, 0}, {"901", ChunkStatus::pending, 0}},
       {"901"}},
      {"sent but unacknowledged chunks are resent whatever the mark",
       900,
       {{"700", ChunkStatus::uploading, 0}, {"800", ChunkStatus::pending, 2}, {"850", ChunkStatus::failed, 1}},
       {"700", "800", "850"}},
      {"mark 0 keeps everything", 0,
       {{"800", ChunkStatus::pending, 0}, {"900", ChunkStatus::pending, 0}, {"901", ChunkStatus::pending, 0}},
       {"800", "900", "901"}},
      {"ids without a stamp are kept", 900, {{"950", ChunkStatus::pending, 0}, {"", ChunkStatus::pending, 0}},
       {"950", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runTask(UploadQueueStorage::clearAll());
    runTask(AckedThroughStore::instance().set(kSid, c.mark));
    int64_t created = 1;
    // Stored in reverse creation order: the load sorts by createdAt.
    for (auto it = c.stored.rbegin(); it != c.stored.rend(); ++it) {
      const std::string path = it->suffix.empty() ? "" : env.writeChunk(kSid, std::stoll(it->suffix))->filePath;
      auto stored = std::make_shared<ChunkMetadata>(kSid + "_" + it->suffix, kSid, path, kChunkBytes,
                                                    QDateTime::fromMSecsSinceEpoch(1000 - created++), it->retryCount);
      stored->status = it->status;
      runTask(UploadQueueStorage::addChunk(stored));
    }
    runTask(UploadQueueStorage::addChunk(env.writeChunk(kOtherSid, 500)));
    socket->connected = false;
    env.setOnline(false);  // the pass stops at its head: the queue shows the load
    makeManager();
    std::vector<std::string> expected;
    for (const auto& s : c.queued) expected.push_back(kSid + "_" + s);
    EXPECT_EQ(manager->queuedChunkIds(), expected);
    EXPECT_EQ(UploadQueueStorage::getChunksForSession(kSid).size(), expected.size()) << "dropped rows are deleted";
    EXPECT_EQ(UploadQueueStorage::getChunksForSession(kOtherSid).size(), 1u);
    manager.reset();
  }
}

// A session taken up after a kill: acknowledged live frames held the start
// of the first chunk file the mark does not cover. Only the rest is sent,
// under an id that sorts after those frames, and its answer clears the chunk.
TEST_F(UploadManagerTest, OnlyTheUnacknowledgedRestOfAPartlyFramedChunkIsSent) {
  struct Case {
    const char* name;
    int64_t mark;
    AckedPartialChunk partial;
    std::vector<std::string> sent;  // suffixes, in order
    std::vector<qsizetype> bytes;
  };
  constexpr int64_t q = kChunkBytes / 4;
  const std::vector<Case> cases = {
      {"after the chunk's own stamp", 800, {900, q, 851}, {"900", "1000"}, {3 * q, kChunkBytes}},
      {"after a frame stamped later than the chunk", 800, {900, q, 951}, {"952", "1000"}, {3 * q, kChunkBytes}},
      {"an id another stored chunk has: sent whole", 800, {900, q, 999}, {"900", "1000"}, {kChunkBytes, kChunkBytes}},
      {"a chunk the mark covers is not sent at all", 900, {900, q, 851}, {"1000"}, {kChunkBytes}},
      {"all of it acknowledged is no rest", 800, {900, kChunkBytes, 851}, {"900", "1000"}, {kChunkBytes, kChunkBytes}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runTask(UploadQueueStorage::clearAll());
    runTask(AckedThroughStore::instance().set(kSid, c.mark));
    AckedThroughStore::instance().setPartial(kSid, c.partial);
    for (int64_t stamp : {800, 900, 1000}) runTask(UploadQueueStorage::addChunk(env.writeChunk(kSid, stamp)));
    socket->sent.clear();
    socket->sentBytes.clear();
    uploaded.clear();
    makeManager();
    std::vector<std::string> expected;
    for (const auto& suffix : c.sent) expected.push_back(id(std::stoll(suffix)));
    ASSERT_EQ(socket->sent, expected);
    EXPECT_EQ(socket->sentBytes, c.bytes);
    for (const auto& sentAs : expected) runTask(manager->handleChunkAck(sentAs));
    EXPECT_TRUE(UploadQueueStorage::getChunksForSession(kSid).empty()) << "every answer cleared its chunk";
    EXPECT_EQ(manager->inFlightCount(), 0u);
    EXPECT_EQ(uploaded.size(), expected.size());
    manager.reset();
  }
}

TEST_F(UploadManagerTest, UnusableChunkFileIsDroppedAndTheNextGoesInTheSamePass) {
  struct Case {
    const char* name;
    std::function<void(const QString& path)> spoil;
    const char* found = nullptr;  // what the log says stood there instead of a file of ours
  };
  // A file of the user's of the chunk's size, which a link would send as audio.
  const QString users = env.tmp.filePath("users-file");
  {
    QFile f(users);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(kChunkBytes, 'u'));
  }
  auto replaceWith = [](const std::function<bool(const QByteArray&)>& make) {
    return [make](const QString& p) {
      ASSERT_TRUE(QFile::remove(p));
      ASSERT_TRUE(make(QFile::encodeName(p)));
    };
  };
  const std::vector<Case> cases = {
      {"missing", [](const QString& p) { QFile::remove(p); }},
      {"truncated", [](const QString& p) { QFile::resize(p, kChunkBytes / 2); }},
      // A FIFO would block a read for ever: its size already tells it apart,
      // and nothing opens it.
      {"a FIFO", replaceWith([](const QByteArray& p) { return ::mkfifo(p.constData(), 0600) == 0; })},
      {"a symbolic link",
       replaceWith([&](const QByteArray& p) { return ::symlink(QFile::encodeName(users), p.constData()) == 0; }),
       "a symbolic link"},
      {"a hard link", replaceWith([&](const QByteArray& p) { return ::link(QFile::encodeName(users), p.constData()) == 0; }),
       "a hard link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runTask(UploadQueueStorage::clearAll());
    socket->sent.clear();
    socket->connected = false;
    env.setOnline(false);
    makeManager();
    auto a = enqueue(10);
    enqueue(20);
    c.spoil(QString::fromStdString(a->filePath));
    log.clear();
    socket->connected = true;
    env.setOnline(true);
    manager->onWebSocketConnected();
    EXPECT_EQ(socket->sent, ids({20}));
    EXPECT_TRUE(log.contains("[FILE] LOST AUDIO — chunk file is gone, dropping it | chunkId=" + id(10)));
    if (c.found) {
      EXPECT_TRUE(log.contains("Chunk file is not a file of ours, not read")) << c.name;
      EXPECT_TRUE(log.contains(c.found)) << c.name;
    }
    EXPECT_EQ(log.count("Starting queue processing"), 1u) << "one pass carried on past the lost chunk";
    EXPECT_EQ(UploadQueueStorage::getChunksForSession(kSid).size(), 1u);
    EXPECT_EQ(manager->inFlightChunkIds(), ids({20}));
    manager.reset();
    QFile::remove(QString::fromStdString(a->filePath));  // the next case writes its file there
  }
}

TEST_F(UploadManagerTest, LateAcksAreSweptToTheFrontOldestFirst) {
  makeManager();
  enqueue(2, 200);  // sent first, created later
  enqueue(1, 100);
  ASSERT_EQ(socket->sent, ids({2, 1}));
  // The socket went quiet without telling; a new chunk waits behind the pass.
  socket->connected = false;
  env.setOnline(false);
  enqueue(3, 300);
  EXPECT_EQ(manager->queuedChunkIds(), ids({3}));
  advance(40'000);
  EXPECT_EQ(manager->inFlightCount(), 2u) << "not yet 45 s";
  advance(10'000);
  EXPECT_TRUE(log.contains("[ACK] Re-sending chunks whose ack never arrived | count=2"));
  EXPECT_EQ(manager->queuedChunkIds(), ids({1, 2, 3}));
  EXPECT_EQ(manager->inFlightCount(), 0u);

  socket->connected = true;
  env.setOnline(true);
  advance(5'000);  // the reconnection loop finds the socket back
  EXPECT_EQ(socket->sent, ids({2, 1, 1, 2, 3}));
}

TEST_F(UploadManagerTest, AnAckForASweptChunkCountsAndItIsNotSentAgain) {
  makeManager();
  enqueue(1, 100);
  enqueue(2, 200);
  ASSERT_EQ(socket->sent, ids({1, 2}));
  // No ack for 45 s: both go back to the queue, and the socket is down so
  // nothing is re-sent yet.
  socket->connected = false;
  env.setOnline(false);
  advance(50'000);
  ASSERT_EQ(manager->queuedChunkIds(), ids({1, 2}));
  // The service's late answers to the first sends arrive.
  for (int64_t s : {1, 2}) runTask(manager->handleChunkAck(id(s)));
  EXPECT_EQ(uploaded, ids({1, 2}));
  EXPECT_TRUE(manager->queuedChunkIds().empty());
  EXPECT_FALSE(log.contains("ACK for unknown chunk"));
  socket->connected = true;
  env.setOnline(true);
  advance(10'000);
  EXPECT_EQ(socket->sent, ids({1, 2})) << "acknowledged audio is not sent twice";
}

TEST_F(UploadManagerTest, DisconnectRequeuesTheWindowOldestFirst) {
  makeManager();
  enqueue(3, 300);
  enqueue(1, 100);
  enqueue(2, 200);
  socket->connected = false;
  socket->reconnectResult = false;  // the service is down for now
  manager->onWebSocketDisconnected();
  testing::drainEvents();
  EXPECT_EQ(manager->queuedChunkIds(), ids({1, 2, 3}));
  EXPECT_TRUE(log.contains("[WS] Re-queued chunks that were awaiting ack | count=3"));
  EXPECT_TRUE(log.contains("[NETWORK] Starting reconnection loop"));
  manager->onWebSocketDisconnected();
  EXPECT_TRUE(log.contains("[NETWORK] Reconnection loop already running"));

  socket->connected = true;
  manager->onWebSocketConnected();
  EXPECT_EQ(socket->sent, ids({3, 1, 2, 1, 2, 3}));
  const int before = allUploaded;
  for (int64_t s : {1, 2, 3}) runTask(manager->handleChunkAck(id(s)));
  EXPECT_EQ(allUploaded, before + 1) << "drained with nothing in flight, once";
  EXPECT_EQ(uploaded, ids({1, 2, 3}));
}

TEST_F(UploadManagerTest, ADroppedSocketIsTriedAgainAtOnceThenOnTheLoopsPeriod) {
  env.setOnline(true);
  makeManager();
  enqueue(1);
  socket->connected = false;
  socket->reconnectResult = false;
  manager->onWebSocketDisconnected();
  testing::drainEvents();
  EXPECT_EQ(socket->reconnects, 1) << "the first attempt does not wait for the loop";
  advance(4'500, 500);
  EXPECT_EQ(socket->reconnects, 1);
  advance(500, 500);
  EXPECT_EQ(socket->reconnects, 2) << "then the loop's period";

  // Back on the next attempt: the requeued chunk goes again.
  socket->reconnectResult = true;
  advance(5'000, 500);
  testing::drainEvents();
  EXPECT_EQ(socket->reconnects, 3);
  EXPECT_EQ(socket->sent, ids({1, 1}));

  // A lost network is waited out on the loop: nothing is tried at once.
  socket->reconnects = 0;
  socket->connected = false;
  env.setOnline(false);
  env.net->notify({ConnectionKind::none});
  testing::drainEvents();
  EXPECT_TRUE(log.contains("Internet connection LOST"));
  EXPECT_EQ(socket->reconnects, 0);
}

TEST_F(UploadManagerTest, FailedSendsBackOffTwoFourEightSixteenSeconds) {
  makeManager();
  socket->failSends = true;
  auto chunk = env.writeChunk(kSid, 7);
  startDetached(manager->enqueueChunk(chunk));
  advance(30'000, 500);
  ASSERT_EQ(socket->sendAttemptsAt.size(), 5u);
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < socket->sendAttemptsAt.size(); ++i)
    gaps.push_back(socket->sendAttemptsAt[i] - socket->sendAttemptsAt[i - 1]);
  EXPECT_EQ(gaps, (std::vector<int64_t>{2000, 4000, 8000, 16000}));
  EXPECT_TRUE(log.contains("Immediate retries exhausted - will retry on reconnection | chunkId=" + id(7) +
                           ", totalAttempts=5"));
  auto stored = UploadQueueStorage::getChunksForSession(kSid);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]->retryCount, 5);
  EXPECT_EQ(stored[0]->status, ChunkStatus::pending);
  EXPECT_EQ(manager->queuedChunkIds(), ids({7}));

  // Dropped mid-backoff without dispose: the waiting pass ends quietly.
  manager.reset();
  const size_t attempts = socket->sendAttemptsAt.size();
  advance(60'000);
  EXPECT_EQ(socket->sendAttemptsAt.size(), attempts);
}

TEST_F(UploadManagerTest, EndIsCountedOnlyWhenWrittenAndGivesUpAtThirty) {
  env.addSession(kSid);
  makeManager();
  manager->queueEndEvent("Standup");
  EXPECT_EQ(socket->ends, 1) << "nothing stored: END goes out at once";
  EXPECT_TRUE(SessionMetadataStorage::getSession(kSid)->endEventSent);

  env.setOnline(false);
  advance(15'000);
  EXPECT_EQ(manager->retryAttempts(), 1);
  // Said once while offline; the other two skips are counted and said when
  // the machine is back online.
  EXPECT_EQ(log.count("No internet - skipping retry (not counting against limit)"), 1u);

  env.setOnline(true);
  advance(5'000 * 28);
  EXPECT_TRUE(log.contains("No internet - skipping retry (not counting against limit) (2 more times)"));
  EXPECT_EQ(manager->retryAttempts(), 29);
  EXPECT_TRUE(errors.empty());
  advance(5'000);
  EXPECT_EQ(manager->retryAttempts(), 30);
  EXPECT_TRUE(log.contains("Max END event retries reached (30), giving up"));
  EXPECT_EQ(errors, std::vector<std::string>{"UPLOAD_FAILED"});
  EXPECT_FALSE(manager->isEndEventQueued());
  advance(60'000);
  EXPECT_EQ(socket->ends, 30);

  // A late acknowledgement still wipes and completes; a second is ignored.
  runTask(manager->handleEndEventAck());
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(SessionMetadataStorage::getSession(kSid), nullptr);
  runTask(manager->handleEndEventAck());
  EXPECT_TRUE(log.contains("END event ACK already received, ignoring duplicate"));
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(UploadManagerTest, EndWaitsForQueuedChunksThenRepeatsOnlyOnItsTimer) {
  env.addSession(kSid);
  makeManager();
  socket->connected = false;
  env.setOnline(false);
  for (int64_t s : {1, 2, 3}) enqueue(s);
  manager->queueEndEvent(std::nullopt);
  EXPECT_EQ(socket->ends, 0);
  socket->connected = true;
  env.setOnline(true);
  manager->onWebSocketConnected();
  EXPECT_EQ(socket->sent, ids({1, 2, 3}));
  EXPECT_EQ(socket->ends, 1) << "the drained pass sends END while acks are still due";
  for (int64_t s : {1, 2, 3}) runTask(manager->handleChunkAck(id(s)));
  EXPECT_EQ(socket->ends, 1) << "acknowledgements do not use up the END limit";
  advance(5'000);
  EXPECT_EQ(socket->ends, 1) << "acknowledged since the END: the service has not reached it yet";
  EXPECT_TRUE(log.contains("Acknowledgements still arriving - END not repeated"));
  advance(5'000);
  EXPECT_EQ(socket->ends, 2) << "a whole period without an acknowledgement: END again";
}

TEST_F(UploadManagerTest, AnEndWrittenOnALostSocketGoesAgainAfterTheRequeuedChunks) {
  env.addSession(kSid);
  makeManager();
  for (int64_t s : {1, 2}) enqueue(s);
  manager->queueEndEvent(std::nullopt);
  ASSERT_EQ(socket->ends, 1);
  runTask(manager->handleChunkAck(id(1)));
  // The socket drops with chunk 2 unacknowledged and END unanswered; it is
  // back at once, and chunk 2 goes before the END again.
  manager->onWebSocketDisconnected();
  testing::drainEvents();
  EXPECT_EQ(socket->sent, ids({1, 2, 2}));
  EXPECT_EQ(socket->ends, 2);
  EXPECT_TRUE(log.contains("Socket lost before the END was acknowledged - END goes again after reconnection"));
}

TEST_F(UploadManagerTest, AServiceStillAcknowledgingIsNeitherGivenUpNorSentTheSameAudioAgain) {
  env.addSession(kSid);
  makeManager();
  for (int64_t s = 1; s <= 12; ++s) enqueue(s);
  ASSERT_EQ(socket->sent.size(), 12u);
  manager->queueEndEvent("Slow");
  ASSERT_EQ(socket->ends, 1);
  // A slow service works through its backlog: one acknowledgement every 5 s,
  // the last ones long past the 45 s time-out.
  for (int64_t s = 1; s <= 12; ++s) {
    advance(5'000);
    runTask(manager->handleChunkAck(id(s)));
  }
  EXPECT_FALSE(log.contains("Re-sending chunks whose ack never arrived"));
  EXPECT_EQ(socket->sent.size(), 12u) << "nothing the service had not reached yet was sent again";
  EXPECT_LE(socket->ends, 2) << "END is not repeated while acknowledgements still come";
  // Then silence: END is repeated 30 times more before the session is given up.
  const int before = socket->ends;
  advance(5'000 * 29);
  EXPECT_TRUE(errors.empty()) << "END written during the acknowledgements does not count";
  advance(5'000 * 2);
  EXPECT_EQ(errors, std::vector<std::string>{"UPLOAD_FAILED"});
  EXPECT_GE(socket->ends - before, 29);
}

// While the person records, a service that refuses every socket for three
// minutes is tried at the loop's pace all along and never given up; once it
// takes sockets again the next attempt finds it. After Stop (END queued) the
// failures count, and thirty end in UPLOAD_FAILED; offline time never does.
TEST_F(UploadManagerTest, WhileRecordingTheSocketIsNeverGivenUpAfterStopThirtyFailuresAre) {
  env.setOnline(true);
  makeManager();
  enqueue(1);
  socket->connected = false;
  socket->reconnectResult = false;
  manager->onWebSocketDisconnected();
  advance(180'000, 500);
  EXPECT_TRUE(errors.empty());
  EXPECT_FALSE(log.contains("giving up"));
  EXPECT_GE(socket->reconnects, 180'000 / ChunkUploadManager::kReconnectLoopIntervalMs);
  EXPECT_LE(socket->reconnects, 180'000 / ChunkUploadManager::kReconnectLoopIntervalMs + 1);
  for (size_t i = 1; i < socket->reconnectsAt.size(); ++i)
    EXPECT_GE(socket->reconnectsAt[i] - socket->reconnectsAt[i - 1], ChunkUploadManager::kReconnectLoopIntervalMs);

  socket->reconnectResult = true;
  advance(ChunkUploadManager::kReconnectLoopIntervalMs, 500);
  EXPECT_TRUE(socket->connected) << "the loop's next attempt found the service";
  EXPECT_EQ(socket->sent, ids({1, 1}));

  // Stopped while the service refuses again: now the failures count.
  socket->connected = false;
  socket->reconnectResult = false;
  manager->onWebSocketDisconnected();
  advance(1'000);
  const int atStop = socket->reconnects;
  manager->queueEndEvent("Refused", /*byStop=*/true);
  advance(5'000 * 40, 500);
  EXPECT_EQ(errors, std::vector<std::string>{"UPLOAD_FAILED"});
  EXPECT_EQ(socket->reconnects - atStop, ChunkUploadManager::kMaxFailedReconnects);
  EXPECT_EQ(manager->queuedChunkIds(), ids({1})) << "the chunk stays stored for a later run";

  // Offline attempts do not count: a fresh manager waits without limit.
  manager.reset();
  errors.clear();
  socket->reconnects = 0;
  env.setOnline(false);
  makeManager();
  manager->queueEndEvent("Offline");
  advance(5'000 * 40);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(socket->reconnects, 0);
}

// A forced reconnection that fails, whoever forced it, leaves the loop
// running: the service back a moment later is found within the loop's
// period, with no attempt faster than it.
TEST_F(UploadManagerTest, AFailedForcedReconnectionLeavesTheLoopRunning) {
  struct Case {
    const char* trigger;
    std::function<void()> force;
  };
  const Case cases[] = {
      {"the network's return",
       [this] {
         env.setOnline(false);
         env.net->notify({ConnectionKind::none});
         testing::drainEvents();
         env.setOnline(true);
         env.net->notify({ConnectionKind::wifi});
       }},
      {"an END attempt", [this] { manager->queueEndEvent("End"); }},
      {"a queue pass", [this] { enqueue(2); }},
  };
  env.addSession(kSid);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    socket = std::make_shared<FakeSocket>();
    env.setOnline(true);
    makeManager();
    testing::drainEvents();
    // The socket went down without a word to the manager: only the forced
    // reconnection below tries to get it back.
    socket->connected = false;
    socket->holdReconnect = true;
    c.force();
    testing::drainEvents();
    ASSERT_EQ(socket->reconnects, 1);
    // The service answers the attempt with a refusal two seconds later...
    advance(2'000, 500);
    socket->answerHeld(false);
    testing::drainEvents();
    // ...and takes sockets again a moment after.
    socket->reconnectResult = true;
    advance(ChunkUploadManager::kReconnectLoopIntervalMs - 500, 500);
    EXPECT_EQ(socket->reconnects, 1) << "no attempt faster than the loop";
    advance(500, 500);
    EXPECT_EQ(socket->reconnects, 2) << "the loop's next attempt";
    EXPECT_TRUE(socket->connected);
    EXPECT_TRUE(errors.empty());
    manager.reset();
  }
}

// The socket drops twice within the loop's period, so the loop waits for its
// next tick; Stop's END forces one reconnection at once instead of waiting.
// When that one fails too, END goes the moment the loop has the socket back,
// not at its own retry timer.
TEST_F(UploadManagerTest, AStopsEndIsNotHeldBackByTheLoopsWait) {
  env.addSession(kSid);
  env.setOnline(true);
  for (const bool serviceBackAtStop : {true, false}) {
    SCOPED_TRACE(serviceBackAtStop ? "back at the stop" : "back at the loop's next tick");
    socket = std::make_shared<FakeSocket>();
    makeManager();
    testing::drainEvents();
    socket->connected = false;
    manager->onWebSocketDisconnected();  // first drop: tried at once, and back
    testing::drainEvents();
    ASSERT_EQ(socket->reconnects, 1);
    ASSERT_TRUE(socket->connected);
    manager->onWebSocketConnected();
    advance(1'000);
    socket->connected = false;
    socket->reconnectResult = false;
    manager->onWebSocketDisconnected();  // second drop: left to the loop
    testing::drainEvents();
    ASSERT_EQ(socket->reconnects, 1);
    advance(2'000);

    socket->reconnectResult = serviceBackAtStop;
    manager->queueEndEvent("Stopped", /*byStop=*/true);
    testing::drainEvents();
    EXPECT_EQ(socket->reconnects, 2) << "the stop's attempt is made at once";
    EXPECT_EQ(socket->ends, serviceBackAtStop ? 1 : 0);
    if (!serviceBackAtStop) {
      socket->reconnectResult = true;
      advance(ChunkUploadManager::kReconnectLoopIntervalMs - 2'000, 500);  // the loop's tick
      EXPECT_EQ(socket->reconnects, 3);
      EXPECT_EQ(socket->ends, 1) << "END goes as the socket is back";
    }
    // Only the stop's first attempt is made out of the loop's pace.
    socket->connected = false;
    socket->reconnectResult = false;
    manager->onWebSocketDisconnected();
    const int before = socket->reconnects;
    advance(ChunkUploadManager::kReconnectLoopIntervalMs * 4, 500);
    EXPECT_LE(socket->reconnects - before, 5);
    manager.reset();
  }

  // END queued for a stored session (no stop) keeps the loop's pace.
  socket = std::make_shared<FakeSocket>();
  makeManager();
  testing::drainEvents();
  socket->connected = false;
  socket->reconnectResult = false;
  manager->onWebSocketDisconnected();
  testing::drainEvents();
  ASSERT_EQ(socket->reconnects, 1);
  manager->queueEndEvent("Stored");
  testing::drainEvents();
  EXPECT_EQ(socket->reconnects, 1);
}

TEST_F(UploadManagerTest, ForcedReconnectionWithoutAnswerTimesOutAfterTenSeconds) {
  makeManager();
  socket->connected = false;
  socket->reconnectResult = std::nullopt;
  enqueue(1);  // at t = 0 the pass forces a reconnection that never answers
  ASSERT_EQ(socket->reconnects, 1);
  advance(9'500, 500);
  EXPECT_FALSE(log.contains("WebSocket reconnection timeout (10s)"));
  advance(500, 500);
  EXPECT_TRUE(log.contains("WebSocket reconnection timeout (10s)"));
  EXPECT_TRUE(log.contains("[WS] Failed to reconnect WebSocket - pausing uploads"));
}

TEST_F(UploadManagerTest, NoReconnectionIsForcedOverAConnectUnderWayOrASocketThatCameBack) {
  // The owner's first connect is still in its handshake when the manager
  // starts: neither the network report nor the pass may force another.
  socket->connected = false;
  socket->connecting = true;
  makeManager();
  enqueue(1);
  testing::drainEvents();
  EXPECT_EQ(socket->reconnects, 0);
  EXPECT_TRUE(log.contains("A connection is already under way - waiting for it"));
  socket->connecting = false;
  socket->connected = true;
  manager->onWebSocketConnected();
  testing::drainEvents();
  EXPECT_EQ(socket->sent, ids({1}));
  EXPECT_EQ(socket->reconnects, 0);

  // A connect that never answers is forced once, after the wait.
  manager.reset();
  socket->connected = false;
  socket->connecting = true;
  socket->sent.clear();
  makeManager();
  enqueue(2);
  advance(9'500, 500);
  EXPECT_EQ(socket->reconnects, 0);
  advance(1'000, 500);
  EXPECT_EQ(socket->reconnects, 1) << "the waiters share one forced reconnection";
  testing::drainEvents();
  EXPECT_EQ(socket->sent, ids({1, 2}));

  // The socket comes back while the pass asks whether the machine is online:
  // the pass sends on it instead of closing it.
  manager.reset();
  socket->connected = false;
  socket->connecting = false;
  socket->reconnects = 0;
  socket->sent.clear();
  env.transport->hold = true;
  makeManager();
  enqueue(3);
  ASSERT_FALSE(env.transport->held.empty());
  socket->connected = true;
  env.transport->hold = false;
  for (size_t i = 0; i < env.transport->held.size(); ++i) env.transport->release(i, 200);
  testing::drainEvents();
  EXPECT_EQ(socket->reconnects, 0);
  EXPECT_EQ(socket->sent, ids({1, 2, 3}));
}

TEST_F(UploadManagerTest, PeriodicCheckStartsAPassOnlyWhenOnlineWithTheSocketDown) {
  env.addSession(kSid);
  makeManager();
  for (int64_t i = 1; i <= 41; ++i) enqueue(i);  // the window is full: one stays queued, no pass runs
  ASSERT_EQ(manager->queuedChunkIds(), ids({41}));
  log.clear();
  advance(10'000);
  EXPECT_TRUE(log.contains("[QUEUE] Periodic check | pendingChunks=1, isProcessing=false"));
  EXPECT_FALSE(log.contains("Internet available but not processing"));
  EXPECT_FALSE(log.contains("Starting queue processing"));

  env.setOnline(false);
  socket->connected = false;
  log.clear();
  advance(10'000);
  EXPECT_TRUE(log.contains("Periodic check"));
  EXPECT_FALSE(log.contains("Internet available but not processing"));

  env.setOnline(true);
  log.clear();
  advance(10'000);
  EXPECT_TRUE(log.contains("[QUEUE] Internet available but not processing - triggering queue"));
  EXPECT_TRUE(log.contains("Starting queue processing"));
}

TEST_F(UploadManagerTest, ReplayedChunksAreSentOnceAndTheDrainIsReported) {
  env.addSession(kSid);
  makeManager();
  auto first = enqueue(1);
  // Replaying what is already in flight adds nothing, but the next drain is
  // still reported: the owner waits for it to hand framing back.
  manager->replayChunk(first);
  EXPECT_EQ(socket->sent, ids({1}));
  EXPECT_EQ(replayDrained, 0);
  runTask(manager->handleChunkAck(id(1)));
  EXPECT_EQ(replayDrained, 1);

  // A stored chunk the frames did not deliver is sent once, however often
  // it is replayed.
  auto stored = env.writeChunk(kSid, 2);
  runTask(UploadQueueStorage::addChunk(stored));
  manager->replayChunk(stored);
  manager->replayChunk(stored);
  testing::drainEvents();
  EXPECT_EQ(socket->sent, ids({1, 2}));
  EXPECT_EQ(replayDrained, 2);
  EXPECT_TRUE(log.contains("[REPLAY] Queued audio the frames could not deliver | chunkId=" + id(2)));

  // Chunks of another session, and anything after dispose, are ignored.
  manager->replayChunk(env.writeChunk(kOtherSid, 3));
  manager->dispose();
  manager->replayChunk(env.writeChunk(kSid, 4));
  testing::drainEvents();
  EXPECT_EQ(socket->sent, ids({1, 2}));
  EXPECT_EQ(manager->queueSize(), 0u);
}

TEST_F(UploadManagerTest, DisposeLeavesInFlightChunksForTheNextManager) {
  env.addSession(kSid);
  makeManager();
  enqueue(1);
  enqueue(2);
  manager->dispose();
  EXPECT_TRUE(log.contains("Chunks still awaiting ack - left for the next run | count=2"));
  advance(120'000);
  EXPECT_EQ(socket->sent.size(), 2u) << "a disposed manager sends nothing";
  for (const auto& c : UploadQueueStorage::getChunksForSession(kSid)) EXPECT_EQ(c->status, ChunkStatus::uploading);

  runTask(manager->handleChunkAck(id(1)));
  EXPECT_TRUE(uploaded.empty()) << "nothing is in flight after dispose";
  makeManager();
  EXPECT_EQ(socket->sent, ids({1, 2, 1, 2}));
}

TEST_F(UploadManagerTest, WipeAfterEndAckRemovesOnlyThisSession) {
  for (const auto& sid : {kSid, kOtherSid}) {
    env.addSession(sid);
    runTask(UploadQueueStorage::addChunk(env.writeChunk(sid, 1)));
    VoiceNoteData note;
    note.sessionId = sid;
    runTask(AppModel::saveUpdateVoiceNote(note));
    runTask(DisclosureRecordStore::save(sid, DisclosureRecord{}));
  }
  socket->connected = false;
  env.setOnline(false);
  makeManager();
  // "session_ended" before any END: the session is still ours, nothing goes.
  runTask(manager->handleEndEventAck());
  EXPECT_TRUE(log.contains("Session ended by the server before any END was sent - ignored"));
  EXPECT_EQ(completions, 0);
  EXPECT_NE(SessionMetadataStorage::getSession(kSid), nullptr);
  EXPECT_EQ(UploadQueueStorage::getChunksForSession(kSid).size(), 1u);

  socket->connected = true;
  env.setOnline(true);
  manager->queueEndEvent("Done");
  ASSERT_TRUE(testing::waitUntil([&] { return socket->ends == 1; }));
  runTask(manager->handleEndEventAck());
  EXPECT_EQ(completions, 1);

  EXPECT_EQ(SessionMetadataStorage::getSession(kSid), nullptr);
  EXPECT_TRUE(UploadQueueStorage::getChunksForSession(kSid).empty());
  EXPECT_FALSE(QDir(*session_paths::sessionChunkDir(kSid)).exists());
  EXPECT_FALSE(runTask(DisclosureRecordStore::read(kSid)).has_value());
  auto notes = runTask(AppModel::getVoiceNotes());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].sessionId, kOtherSid);

  EXPECT_NE(SessionMetadataStorage::getSession(kOtherSid), nullptr);
  EXPECT_EQ(UploadQueueStorage::getChunksForSession(kOtherSid).size(), 1u);
  EXPECT_TRUE(QDir(*session_paths::sessionChunkDir(kOtherSid)).exists());
  EXPECT_TRUE(runTask(DisclosureRecordStore::read(kOtherSid)).has_value());
}

TEST_F(UploadManagerTest, StartUpRepairFinishesHalfDoneWipes) {
  const std::string pending = "65f0c0ffee00000000000001";
  // A: END acknowledged, wipe cut short. B: rows whose record is gone (a
  // wipe removes the record last: it was lost). C: still waiting for its
  // END acknowledgement.
  for (const auto& sid : {kSid, kOtherSid, pending}) {
    env.addSession(sid);
    runTask(UploadQueueStorage::addChunk(env.writeChunk(sid, 1)));
  }
  runTask(SessionMetadataStorage::markEndEventAckReceived(kSid));
  runTask(SessionMetadataStorage::removeSession(kOtherSid));
  env.reopenStores();

  runTask(ChunkUploadManager::repairInterruptedWipes());
  for (const auto& sid : {kSid, kOtherSid}) {
    SCOPED_TRACE(sid);
    EXPECT_EQ(SessionMetadataStorage::getSession(sid), nullptr);
    EXPECT_TRUE(UploadQueueStorage::getChunksForSession(sid).empty());
  }
  EXPECT_FALSE(QDir(*session_paths::sessionChunkDir(kSid)).exists());
  // The lost record's audio was never delivered: its file stays for the
  // pending uploads' take-up (or the logout's wipe).
  EXPECT_TRUE(QFileInfo::exists(*session_paths::chunkFilePath(kOtherSid, kOtherSid + "_1")));
  EXPECT_NE(SessionMetadataStorage::getSession(pending), nullptr);
  EXPECT_EQ(UploadQueueStorage::getChunksForSession(pending).size(), 1u);
  EXPECT_TRUE(QDir(*session_paths::sessionChunkDir(pending)).exists());
}

}  // namespace
}  // namespace norvo
