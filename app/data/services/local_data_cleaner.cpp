/*
 * Wipes the signed-in user's local data as an ordered list of labelled steps, each a coroutine
 * that clears one store, cache or folder. clearAllLocalData runs the steps one after another
 * through _safeRun, which logs each success or failure and swallows the error so the remaining
 * steps still run. With a Keep, two steps spare the kept recordings: pending uploads are cleared
 * keeping that user's, and the preference wipe preserves the kept record and its sessions' keys.
 * File-removal helpers turn partial deletions into exceptions so that they show up as failed
 * steps.
 */
#include "data/services/local_data_cleaner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <set>

#include "core/app_model.h"
#include "core/recording/ports.h"
#include "core/recording/session_folder_owner.h"
#include "core/recording/recording_session_service.h"
#include "data/datasource/local/box_store.h"
#include "data/datasource/remote/app_cache_manager.h"
#include "data/datasource/remote/meetings_manager.h"
#include "data/services/kept_sessions.h"
#include "data/services/pending_upload_session_manager.h"
#include "data/services/recording_log_service.h"
#include "data/services/voice_sample_recorder.h"
#include "support/file_links.h"
#include "support/logging.h"
#include "support/signed_in_user_memory.h"

namespace norvo {

namespace {

// removeOwnFiles reports undeleted names rather than throwing; joining them into an exception
// makes _safeRun log the step as failed.
void throwOnFailure(const OwnFilesRemoval& removal) {
  if (removal.failed.isEmpty()) return;
  throw std::runtime_error("could not delete " + removal.failed.join(", ").toStdString());
}

// The takes of the voice-sample set-up: the folder stays, empty of them.
void emptyVoiceSampleFolder() {
  // With no writable location, there is nothing to empty.
  const QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
  if (base.isEmpty()) return;
  const QString dir = base + QStringLiteral("/voice_samples");
  if (isSymbolicLink(dir)) {
    // The recorder never writes through a link there: drop the link only.
    if (!QFile::remove(dir)) throw std::runtime_error("could not remove " + dir.toStdString());
    return;
  }
  // Only files that the voice-sample takes recognise as take names are removed; anything else in
  // the folder stays.
  OwnEntries takes;
  takes.file = [](const QString& name) { return VoiceSampleTakes::isTakeFileName(name); };
  throwOnFailure(removeOwnFiles(dir, takes, false));
}

// The file cache keeps its files under fresh UUIDs with their type's
// extension, beside its index.
bool isFileCacheName(const QString& name) {
  // Matches index.json, or a lower-case UUID with an extension of one to eight letters or digits,
  // optionally followed by a dot and six more; an upper-case UUID or a longer extension is left in
  // place.
  static const QRegularExpression re(QStringLiteral(
      "^(index\\.json|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.[A-Za-z0-9]{1,8})"
      "(\\.[A-Za-z0-9]{6})?$"));
  return re.match(name).hasMatch();
}

}  // namespace

QString LocalDataCleaner::fileCacheDir() {
  return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/file_cache");
}

std::vector<LocalDataCleanupStep> LocalDataCleaner::defaultSteps(std::optional<Keep> keep) {
  return {
      {"pending upload data",
       [keep]() -> QCoro::Task<> {
         auto& pending = PendingUploadSessionManager::instance();
         // With a Keep, the kept user's pending data survives; without one, all of it goes.
         auto t = keep ? pending.clearAllPendingDataKeepingFor(keep->userId) : pending.clearAllPendingData();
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
         OwnEntries cache;
         cache.file = isFileCacheName;
         // Only names that isFileCacheName accepts are removed from the cache folder.
         throwOnFailure(removeOwnFiles(fileCacheDir(), cache, true));
         co_return;
       }},
      {"recording disclosure route",
       []() -> QCoro::Task<> {
         auto t = RecordingSessionService::instance().releaseDisclosureRoute();
         co_await t;
       }},
      {"shared preferences",
       [keep]() -> QCoro::Task<> {
         // The kept recordings' marks and disclosure records stay with them;
         // so does the list of session folders the wipe could not empty,
         // which keeps their audio from ever being taken up.
         std::set<std::string> keys;
         // The record is read before the wipe, while it still exists; if it cannot be read, or
         // there is no Keep, only the undeleted-folders key is spared.
         if (keep)
           if (auto kept = KeptSessions::read()) keys = kept->preferenceKeys();
         keys.insert(session_folder_owner::kUndeletedKey);
         auto t = AppModel::clearAllData(std::move(keys));
         co_await t;
       }},
      {"recording disclosure setting",
       []() -> QCoro::Task<> {
         RecordingSessionService::instance().disclosureSettings().reset();
         co_return;
       }},
      {"in-memory caches",
       []() -> QCoro::Task<> {
         // The meeting lists, then everything else the process holds for
         // the signed-in user (whoever the module made take part).
         MeetingsManager::instance().clearAll();
         signedInUserMemory().forgetAll();
         co_return;
       }},
      {"web shell storage",
       []() -> QCoro::Task<> {
         auto t = RecordingPorts::webShellStorage().clearWebStorage();
         co_await t;
       }},
      {"voice samples",
       []() -> QCoro::Task<> {
         emptyVoiceSampleFolder();
         co_return;
       }},
      {"store logs",
       []() -> QCoro::Task<> {
         BoxStore::checkpointAll();
         co_return;
       }},
  };
}

// label and action are taken by value so that the coroutine frame owns its copies; every
// exception, standard or not, is caught and logged and never rethrown.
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

// Without a Keep, the kept recordings' pending data and preference keys are wiped too.
QCoro::Task<> LocalDataCleaner::clearAllLocalData() {
  auto run = clearAllLocalData(defaultSteps());
  co_await run;
}

QCoro::Task<> LocalDataCleaner::clearAllLocalData(Keep keep) {
  auto run = clearAllLocalData(defaultSteps(std::move(keep)));
  co_await run;
}

// Steps run strictly in order, each awaited before the next; a failing step is logged and the run
// goes on, so the closing line is logged even after failures.
QCoro::Task<> LocalDataCleaner::clearAllLocalData(std::vector<LocalDataCleanupStep> steps) {
  logLine("Clearing all local user data...");
  for (auto& step : steps) {
    auto run = _safeRun(step.label, step.action);
    co_await run;
  }
  logLine("Local user data cleared");
}

}  // namespace norvo
