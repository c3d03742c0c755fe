// A crash mid-upload against the dev service's live websocket, served in
// this process over loopback (the service program does not mount it yet):
// the first manager
// is dropped without dispose while chunks await their acknowledgement, the
// stores are reopened, and a second manager must send exactly what was never
// acknowledged, then END, leaving the service with the complete audio.

#include <gtest/gtest.h>

#include <QFile>
#include <QHostAddress>
#include <QHttpServer>
#include <QTemporaryDir>

#include "audio_stream_ws.h"

#include "core/recording/disclosure/disclosure_record_store.h"
#include "data/datasource/remote/voice_note_websocket_controller.h"
#include "data/services/chunk_upload_manager.h"
#include "common/upload_forwarder.h"
#include "support/tasks.h"
#include "upload_test_support.h"

namespace norvo {
namespace {

using namespace upload_test;
using testing::waitUntil;

// Waits give up after 20 s. Fifty chunks are written, and the first five are acknowledged before
// the crash.
constexpr int kTimeoutMs = 20000;
constexpr int kChunks = 50;
constexpr int kAckedBeforeCrash = 5;

using Forwarder = testing::UploadForwarder;

// The real socket adapter, noting what went out.
class NotingSocket final : public ChunkUploadSocket {
 public:
  // Wraps the real adapter. out records each chunk id after it is sent, and records "END" only
  // when sendEndReq reports it written.
  explicit NotingSocket(VoiceNoteWebsocketController* c) : real(c) {}
  bool isWebsocketConnected() const override { return real.isWebsocketConnected(); }
  void sendAudioData(const std::string& id, const std::string& b64) override {
    real.sendAudioData(id, b64);
    out.push_back(id);
  }
  QCoro::Task<> forceReconnect(ResultFn r) override { return real.forceReconnect(std::move(r)); }
  QCoro::Task<bool> sendEndReq(std::optional<std::string> title) override {
    auto task = real.sendEndReq(std::move(title));
    const bool written = co_await std::move(task);
    if (written) out.push_back("END");
    co_return written;
  }
  VoiceNoteWebsocketUploadSocket real;
  std::vector<std::string> out;
};

class UploadCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service and its websocket routes run on a QHttpServer in this process. Port 0 asks for
    // any free port, and a returned 0 means listening failed.
    service = std::make_unique<dev::AudioStreamService>(dataDir.path());
    dev::registerAudioStreamRoutes(http, *service);
    const quint16 port = http.listen(QHostAddress::LocalHost, 0);
    ASSERT_NE(port, 0);
    socketEnv.apiHost = "127.0.0.1:" + std::to_string(port);
    // Token, connectivity and session metadata are stubs; the disclosure record is read from the
    // real store.
    socketEnv.accessToken = []() -> QCoro::Task<std::string> { co_return "dev-token"; };
    socketEnv.isInternetAvailable = []() -> QCoro::Task<bool> { co_return true; };
    socketEnv.sessionMetadata = [](std::string) -> QCoro::Task<std::optional<EndSessionMetadata>> {
      co_return std::nullopt;
    };
    socketEnv.disclosureRecord = [](std::string id) -> QCoro::Task<std::optional<Json>> {
      auto read = DisclosureRecordStore::read(std::move(id));
      co_return co_await std::move(read);
    };
  }

  // Acks, completions and errors are collected in the fixture. The socket lives on the test's
  // stack, so the shared_ptr gets a deleter that does nothing.
  std::unique_ptr<ChunkUploadManager> newManager(NotingSocket* socket) {
    return std::make_unique<ChunkUploadManager>(
        nullptr, [this](const std::string& id) { acked.push_back(id); },
        [this]() -> QCoro::Task<> {
          ++completions;
          co_return;
        },
        [this](const std::string& e) { errors.push_back(e); }, kSid,
        std::shared_ptr<ChunkUploadSocket>(socket, [](ChunkUploadSocket*) {}));
  }

  void connect(VoiceNoteWebsocketController& client) {
    // The connection runs detached, and the wait ends when the controller reports connected or the
    // timeout passes.
    startDetached(client.connectWebsocket());
    ASSERT_TRUE(waitUntil([&] { return client.isWebsocketConnected(); }, kTimeoutMs));
  }

  UploadEnvironment env;
  QTemporaryDir dataDir;
  QHttpServer http;
  std::unique_ptr<dev::AudioStreamService> service;
  LiveSocketEnvironment socketEnv;
  std::vector<std::string> acked;
  std::vector<std::string> errors;
  int completions = 0;
};

TEST_F(UploadCrashTest, RestartSendsExactlyTheUnacknowledgedChunksThenEnd) {
  env.addSession(kSid);
  std::vector<std::shared_ptr<ChunkMetadata>> chunks;
  QByteArray expectedPcm;
  for (int i = 1; i <= kChunks; ++i) {
    // The test expects chunk i's audio to be kChunkBytes copies of (1000·i) mod 251; chunk 1 gives
    // 247 and chunk 2 gives 243. expectedPcm is the concatenation of all chunks in order.
    chunks.push_back(env.writeChunk(kSid, int64_t{1000} * i, kChunkBytes, 1000 * i));
    expectedPcm += QByteArray(kChunkBytes, static_cast<char>((int64_t{1000} * i) % 251));
  }

  // First run: five chunks acknowledged, then the service stops acknowledging
  // and the process dies with 40 in flight and 5 still queued.
  {
    Forwarder forwarder;
    auto client = std::make_unique<VoiceNoteWebsocketController>(&forwarder, socketEnv);
    client->sessionId = kSid;
    NotingSocket socket(client.get());
    auto manager = newManager(&socket);
    // The forwarder passes the service's messages to this manager. It is cleared before the
    // manager is destroyed, so it never points at a freed one.
    forwarder.manager = manager.get();
    connect(*client);
    for (int i = 0; i < kAckedBeforeCrash; ++i) startDetached(manager->enqueueChunk(chunks[i]));
    ASSERT_TRUE(waitUntil([&] { return acked.size() == kAckedBeforeCrash; }, kTimeoutMs));
    // From here the service stops acknowledging. The remaining 45 chunks are enqueued, and the
    // test expects 40 of them sent and 5 still queued.
    service->faults.withholdAcks = true;
    for (int i = kAckedBeforeCrash; i < kChunks; ++i) startDetached(manager->enqueueChunk(chunks[i]));
    ASSERT_TRUE(waitUntil([&] { return socket.out.size() == kAckedBeforeCrash + 40; }, kTimeoutMs));
    EXPECT_EQ(manager->queueSize(), 5u);
    forwarder.manager = nullptr;
    manager.reset();  // no dispose: as if the process died
    client.reset();
  }
  env.reopenStores();
  // After reopening, storage must hold 50 − 5 = 45 chunks: the acknowledged ones are gone, while
  // those sent without acknowledgement and those still queued are kept.
  ASSERT_EQ(UploadQueueStorage::getChunksForSession(kSid).size(), size_t(kChunks - kAckedBeforeCrash));
  service->faults.withholdAcks = false;

  // Second run resumes the session.
  Forwarder forwarder;
  VoiceNoteWebsocketController client(&forwarder, socketEnv);
  client.sessionId = kSid;
  // The second controller is marked as resuming the existing session, and this time the connection
  // is made before the manager exists.
  client.sessionCreated = true;
  NotingSocket socket(&client);
  connect(client);
  auto manager = newManager(&socket);
  forwarder.manager = manager.get();
  // The completion callback firing for this END is the signal that the manager has drained.
  manager->queueEndEvent("Crash test");
  ASSERT_TRUE(waitUntil([&] { return completions == 1; }, kTimeoutMs));

  std::vector<std::string> expected;
  for (int i = kAckedBeforeCrash; i < kChunks; ++i) expected.push_back(chunks[i]->chunkId);
  ASSERT_GT(socket.out.size(), expected.size());
  // The first 45 sends must be exactly chunks 5 to 49, once each and in order; every later send
  // must be END, which may repeat.
  EXPECT_EQ(std::vector<std::string>(socket.out.begin(), socket.out.begin() + expected.size()), expected);
  for (size_t i = expected.size(); i < socket.out.size(); ++i) EXPECT_EQ(socket.out[i], "END");
  EXPECT_TRUE(errors.empty());

  const auto* session = service->session(kSid);
  ASSERT_NE(session, nullptr);
  // The service holds all 50 chunks, including the five acknowledged in the first run.
  EXPECT_EQ(session->audio.size(), size_t(kChunks));
  EXPECT_TRUE(session->ended);
  QFile wav(service->wavPath(kSid));
  ASSERT_TRUE(wav.open(QIODevice::ReadOnly));
  const QByteArray bytes = wav.readAll();
  EXPECT_EQ(bytes.left(4), "RIFF");
  // The 44 skipped bytes are the canonical WAV header, and the rest must equal expectedPcm.
  EXPECT_EQ(bytes.mid(44), expectedPcm) << "every chunk once, in order";

  // Once the upload is complete, the queue, the session's metadata and its chunk folder must all
  // be gone.
  EXPECT_TRUE(UploadQueueStorage::getChunksForSession(kSid).empty());
  EXPECT_EQ(SessionMetadataStorage::getSession(kSid), nullptr);
  EXPECT_FALSE(QDir(*session_paths::sessionChunkDir(kSid)).exists());
  // The forwarder is cleared before dispose, and the client's dispose is awaited synchronously
  // with waitFor.
  forwarder.manager = nullptr;
  manager->dispose();
  QCoro::waitFor(client.dispose());
}

}  // namespace
}  // namespace norvo
