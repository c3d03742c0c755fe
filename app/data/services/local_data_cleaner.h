#pragma once
// The logout wipe: nothing of the signed-out user's recordings, logs, caches,
// preferences or web storage stays for the next user. The steps run in a
// fixed order and each is guarded by itself, so one broken store cannot keep
// the others from being wiped.

#include <QCoroTask>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

struct LocalDataCleanupStep {
  std::string label;
  std::function<QCoro::Task<>()> action;
};

class LocalDataCleaner {
 public:
  LocalDataCleaner() = delete;

  // A logout forced by an expired session keeps the recordings not yet
  // delivered for their user (by id).
  struct Keep {
    std::string userId;
  };

  // The steps of a logout, in order. The last three leave no secret on
  // disk: the voice samples, the web profile's files (inside "web shell
  // storage") and the stores' logs of deleted rows.
  static std::vector<LocalDataCleanupStep> defaultSteps(std::optional<Keep> keep = std::nullopt);

  // Runs the default steps; never fails.
  static QCoro::Task<> clearAllLocalData();
  static QCoro::Task<> clearAllLocalData(Keep keep);
  // Runs `steps` in order, each awaited and guarded; never fails.
  static QCoro::Task<> clearAllLocalData(std::vector<LocalDataCleanupStep> steps);

  // Awaits the action and logs "Cleared <label>" or "Failed to clear <label>: <error>".
  static QCoro::Task<> _safeRun(std::string label, std::function<QCoro::Task<>()> action);

  // The folder of the app's downloaded-file cache.
  static QString fileCacheDir();
};

}  // namespace norvo
