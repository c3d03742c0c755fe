// Opens the upload queue and session boxes and writes records until killed,
// printing the number of each write once it is on disk.
//
// With "--marks" each chunk is written as the recorder holds one: the
// session's acked-through mark staged, the chunk record put, the session's
// count and elapsed time updated, all in one turn. With
// "--kill-before-commit N" the process kills itself on the writer thread
// after the statements of chunk N's transaction and before its commit.

#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <cstring>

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
}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("norvo-persistence-test"));
  bool marks = false;
  long killBefore = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--marks") == 0) marks = true;
    if (std::strcmp(argv[i], "--kill-before-commit") == 0 && i + 1 < argc) killBefore = std::atol(argv[++i]);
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
