#include "core/bootstrap.h"

#include "core/app_model.h"
#include "core/dependencies.h"
#include "core/recording/recording_session_service.h"
#include "data/datasource/local/box_store.h"
#include "data/services/chunk_upload_manager.h"
#include "data/services/audio_interruption_service.h"
#include "data/services/native_audio_recording_service.h"
#include "data/services/recording_log_service.h"
#include "support/tasks.h"

namespace norvo {

std::vector<BootstrapStep> bootstrapSteps() {
  return {
      {"AppModel.init", []() -> QCoro::Task<> { co_await AppModel::init(); }},
      {"initDependencies", []() -> QCoro::Task<> { co_await initDependencies(); }},
      // The first box also settles the store's home folder for the others.
      {"UploadQueueStorage.initialize", []() -> QCoro::Task<> { co_await UploadQueueStorage::initialize(); }},
      {"SessionMetadataStorage.initialize", []() -> QCoro::Task<> { co_await SessionMetadataStorage::initialize(); }},
      {"VoiceNoteDataStorage.initialize", []() -> QCoro::Task<> { co_await VoiceNoteDataStorage::initialize(); }},
      {"SessionDurationStorage.initialize", []() -> QCoro::Task<> { co_await SessionDurationStorage::initialize(); }},
      // A crash between an END acknowledgement and the end of its wipe leaves
      // rows and files behind; finish those wipes before anything reads them.
      {"ChunkUploadManager.repairInterruptedWipes",
       []() -> QCoro::Task<> { co_await ChunkUploadManager::repairInterruptedWipes(); }},
      {"RecordingLogService.initializeStorage",
       []() -> QCoro::Task<> { co_await RecordingLogService::initializeStorage(); }},
      // Leftover logs go up in the background; start-up does not wait for them.
      {"RecordingLogService.uploadPendingLogs",
       []() -> QCoro::Task<> {
         startDetached(RecordingLogService::uploadPendingLogs(), "RecordingLogService.uploadPendingLogs");
         co_return;
       }},
      {"NativeAudioRecordingService.initialize",
       []() -> QCoro::Task<> {
         NativeAudioRecordingService::initialize();
         co_return;
       }},
      {"AudioInterruptionService.initialize",
       []() -> QCoro::Task<> {
         AudioInterruptionService::initialize();
         co_return;
       }},
      {"RecordingSessionService.initialize",
       []() -> QCoro::Task<> {
         RecordingSessionService::instance().initialize();
         co_return;
       }},
  };
}

QCoro::Task<> runBootstrapSteps(std::vector<BootstrapStep> steps) {
  for (const auto& step : steps) {
    try {
      co_await step.run();
    } catch (const std::exception& e) {
      throw BootstrapError(step.name, e.what());
    } catch (...) {
      throw BootstrapError(step.name, "unknown error");
    }
  }
}

QCoro::Task<> bootstrapVirorEve() { co_await runBootstrapSteps(bootstrapSteps()); }

}  // namespace norvo
