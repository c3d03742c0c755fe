// Opens the upload queue and session boxes and writes records until killed,
// printing the number of each write once it is stored.

#include <QCoreApplication>
#include <cstdio>

#include "data/datasource/local/box_store.h"
#include "data/models/chunk_metadata.h"
#include "data/models/session_metadata.h"
#include "support/logging.h"

using namespace norvo;

namespace {
QCoro::Task<> writeForever() {
  co_await UploadQueueStorage::initialize();
  co_await SessionMetadataStorage::initialize();
  co_await SessionMetadataStorage::saveSession(std::make_shared<SessionMetadata>(
      "crashsession", "Voice note", QDateTime::currentDateTime(), 0, false, false, 1));
  for (int64_t i = 0;; ++i) {
    const std::string id = "crashsession_" + std::to_string(1'000'000 + i);
    co_await UploadQueueStorage::addChunk(std::make_shared<ChunkMetadata>(
        id, "crashsession", "/tmp/" + id + ".raw", 16000, QDateTime::currentDateTime()));
    co_await SessionMetadataStorage::incrementTotalChunks("crashsession");
    std::fprintf(stderr, "wrote %lld\n", static_cast<long long>(i));
    std::fflush(stderr);
  }
}
}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("norvo-persistence-test"));
  try {
    auto task = writeForever();
    (void)task;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
