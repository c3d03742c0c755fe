// Opens the upload queue and session boxes and writes records until killed,
// printing the number of each write once it is on disk.
//
// With "--marks" each chunk is written as the recorder holds one: the
// session's acked-through mark staged, the chunk record put, the session's
// count and elapsed time updated, all in one turn. With
// "--kill-before-commit N" the process kills itself on the writer thread
// after the statements of chunk N's transaction and before its commit.
// With "--exit-mid-commit" it writes one chunk and returns from main while
// the writer thread is inside that chunk's transaction, which it finishes
// only once the process's exit handlers have begun.

#include <QCoreApplication>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "data/datasource/local/box_store.h"
#include "data/models/chunk_metadata.h"
#include "data/models/session_metadata.h"
#include "support/logging.h"

using namespace norvo;

namespace {
QCoro::Task<> writeForever(bool marks) {
  co_await UploadQueueStorage::initialize();
  co_await SessionMetadataStorage::initialize();
  co_await SessionMetadataStorage::saveSession(std::make_shared<SessionMetadata>(
      "crashsession", "Voice note", QDateTime::currentDateTime(), 0, false, false, 1));
  co_await SessionMetadataStorage::committed();
  for (int64_t i = 0;; ++i) {
    const std::string id = "crashsession_" + std::to_string(1'000'000 + i);
    if (marks) UploadQueueStorage::stageAckedThrough("crashsession", 1'000'000 + i);
    co_await UploadQueueStorage::addChunk(std::make_shared<ChunkMetadata>(
        id, "crashsession", "/tmp/" + id + ".raw", 16000, QDateTime::currentDateTime()));
    if (marks) {
      co_await SessionMetadataStorage::incrementChunksStoredCount("crashsession");
      co_await SessionMetadataStorage::updateElapsedSeconds("crashsession", i / 2);
    } else {
      co_await SessionMetadataStorage::incrementTotalChunks("crashsession");
    }
    co_await UploadQueueStorage::committed();
    co_await SessionMetadataStorage::committed();
    std::fprintf(stderr, "wrote %lld\n", static_cast<long long>(i));
    std::fflush(stderr);
  }
}
// Holds the writer inside its transaction until the exit handlers let it
// go. Never freed: the writer may still use it while the process ends.
struct ExitGate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false, left = false;
};
ExitGate* g_exitGate = nullptr;

void releaseAtExit() {
  std::unique_lock lock(g_exitGate->m);
  g_exitGate->released = true;
  g_exitGate->cv.notify_all();
  // Back out of the hook before the hook itself is destroyed.
  g_exitGate->cv.wait(lock, [] { return g_exitGate->left; });
}

int exitMidCommit(QCoreApplication& app) {
  g_exitGate = new ExitGate;
  BoxBase::setBeforeCommitForTesting([](const std::string& box) {
    if (box != "upload_queue") return;
    std::unique_lock lock(g_exitGate->m);
    g_exitGate->entered = true;
    g_exitGate->cv.notify_all();
    g_exitGate->cv.wait(lock, [] { return g_exitGate->released; });
    g_exitGate->left = true;
    g_exitGate->cv.notify_all();
  });
  // Registered before any box is opened: it runs after the exit handlers
  // of everything the stores set up from here on, and before the boxes
  // themselves are destroyed.
  std::atexit(releaseAtExit);
  auto write = []() -> QCoro::Task<> {
    co_await UploadQueueStorage::initialize();
    co_await UploadQueueStorage::addChunk(std::make_shared<ChunkMetadata>(
        "crashsession_1000000", "crashsession", "/tmp/crashsession_1000000.raw", 16000, QDateTime::currentDateTime()));
  };
  auto task = write();
  (void)task;
  for (;;) {
    {
      std::lock_guard lock(g_exitGate->m);
      if (g_exitGate->entered) break;
    }
    app.processEvents(QEventLoop::AllEvents, 10);
  }
  std::fprintf(stderr, "exiting mid-commit\n");
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("norvo-persistence-test"));
  bool marks = false;
  long killBefore = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--marks") == 0) marks = true;
    if (std::strcmp(argv[i], "--kill-before-commit") == 0 && i + 1 < argc) killBefore = std::atol(argv[++i]);
    if (std::strcmp(argv[i], "--exit-mid-commit") == 0) return exitMidCommit(app);
  }
  if (killBefore >= 0) {
    // The upload queue's first transaction carries chunk 0, and so on.
    auto seen = std::make_shared<long>(0);
    BoxBase::setBeforeCommitForTesting([seen, killBefore](const std::string& box) {
      if (box != "upload_queue") return;
      if ((*seen)++ == killBefore) std::raise(SIGKILL);
    });
  }
  try {
    auto task = writeForever(marks);
    (void)task;
    return app.exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
}
