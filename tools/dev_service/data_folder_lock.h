#pragma once
// One service per data folder: two services on one folder would both write
// its accounts and session journals. The lock is an flock on a file in the
// folder, held for the life of the process (the kernel lets go of it when the
// process ends, however it ends), and the file names the holder's process id
// so that a refused start can say who holds it.

#include <QString>

namespace norvo::dev {

class DataFolderLock {
 public:
  static constexpr const char* kFileName = ".norvo-dev-service.lock";

  DataFolderLock() = default;
  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

  enum class Result { locked, inUse, failed };
  // Creates `dir` when missing and takes its lock. On `inUse` or `failed`,
  // `error` says why, naming the folder (and the running process on inUse).
  Result acquire(const QString& dir, QString* error);

 private:
  int fd_ = -1;
};

}  // namespace norvo::dev
