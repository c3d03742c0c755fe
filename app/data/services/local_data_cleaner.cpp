#include "data/services/local_data_cleaner.h"

#include <QDir>
#include <QStandardPaths>

#include "core/app_model.h"
#include "core/recording/ports.h"
#include "core/recording/recording_session_service.h"
#include "data/datasource/local/box_store.h"
#include "data/datasource/remote/app_cache_manager.h"
#include "data/datasource/remote/meetings_manager.h"
#include "data/services/pending_upload_session_manager.h"
#include "data/services/recording_log_service.h"
#include "support/logging.h"

namespace norvo {

QString LocalDataCleaner::fileCacheDir() {
  return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/file_cache");
}

std::vector<LocalDataCleanupStep> LocalDataCleaner::defaultSteps() {
  return {
      {"pending upload data",
       []() -> QCoro::Task<> {
         auto t = PendingUploadSessionManager::instance().clearAllPendingData();
         co_await t;
       }},
      {"voice note data",
       []() -> QCoro::Task<> {
         auto t = VoiceNoteDataStorage::clearAll();
         co_await t;
       }},
      {"session durations",
       []() -> QCoro::Task<> {
         auto t = SessionDurationStorage::clearAll();
         co_await t;
       }},
      {"recording logs",
       []() -> QCoro::Task<> {
         auto t = RecordingLogService::clearAllLogs();
         co_await t;
       }},
      {"app cache manager",
       []() -> QCoro::Task<> {
         AppCacheManager::instance().emptyCache();
         co_return;
       }},
      {"default cache manager",
       []() -> QCoro::Task<> {
         const QString dir = fileCacheDir();
         if (QDir(dir).exists() && !QDir(dir).removeRecursively())
           throw std::runtime_error("could not empty " + dir.toStdString());
         co_return;
       }},
      {"recording disclosure route",
       []() -> QCoro::Task<> {
         auto t = RecordingSessionService::instance().releaseDisclosureRoute();
         co_await t;
       }},
      {"shared preferences",
       []() -> QCoro::Task<> {
         auto t = AppModel::clearAllData();
         co_await t;
       }},
      {"recording disclosure setting",
       []() -> QCoro::Task<> {
         RecordingSessionService::instance().disclosureSettings().reset();
         co_return;
       }},
      {"in-memory caches",
       []() -> QCoro::Task<> {
         MeetingsManager::instance().clearAll();
         co_return;
       }},
      {"web shell storage",
       []() -> QCoro::Task<> {
         auto t = RecordingPorts::webShellStorage().clearWebStorage();
         co_await t;
       }},
  };
}

QCoro::Task<> LocalDataCleaner::_safeRun(std::string label, std::function<QCoro::Task<>()> action) {
  try {
    auto task = action();
    co_await task;
    logLine("✅ Cleared " + label);
  } catch (const std::exception& e) {
    logLine("❌ Failed to clear " + label + ": " + e.what());
  } catch (...) {
    logLine("❌ Failed to clear " + label + ": unknown error");
  }
}

QCoro::Task<> LocalDataCleaner::clearAllLocalData() {
  auto run = clearAllLocalData(defaultSteps());
  co_await run;
}

QCoro::Task<> LocalDataCleaner::clearAllLocalData(std::vector<LocalDataCleanupStep> steps) {
  logLine("Clearing all local user data...");
  for (auto& step : steps) {
    auto run = _safeRun(step.label, step.action);
    co_await run;
  }
  logLine("Local user data cleared");
}

}  // namespace norvo
