#include "core/recording/session_forgetter.h"

#include <stdexcept>

#include "core/app_model.h"
#include "core/recording/acked_through_store.h"
#include "core/recording/audio_file_controller.h"
#include "core/recording/disclosure/disclosure_record_store.h"
#include "data/datasource/local/box_store.h"
#include "data/models/chunk_metadata.h"
#include "data/models/session_metadata.h"
#include "data/services/kept_sessions.h"
#include "support/logging.h"

namespace norvo {
namespace {

std::string idList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + "]";
}

}  // namespace

QCoro::Task<> forgetSession(std::string sessionId, ForgetLog log) {
  if (!log) {
    log = [](const std::string& text, const std::vector<std::pair<std::string, std::string>>& data) {
      std::string line = "[CLEANUP] " + text;
      for (size_t i = 0; i < data.size(); ++i) line += (i ? ", " : " | ") + data[i].first + "=" + data[i].second;
      logLine(line);
    };
  }
  log("Clearing all storage for session: " + sessionId, {});
  auto mark = SessionMetadataStorage::markEndEventAckReceived(sessionId);
  co_await mark;
  log("Marked END event ACK received in SessionMetadata", {});

  std::vector<std::string> ids;
  for (const auto& c : UploadQueueStorage::getChunksForSession(sessionId)) ids.push_back(c->chunkId);
  log("Removing chunks from the upload queue", {{"count", std::to_string(ids.size())}, {"chunkIds", idList(ids)}});
  auto purge = UploadQueueStorage::removeChunksForSessionAtomically(sessionId);
  const size_t removed = co_await purge;
  log("Cleared " + std::to_string(removed) + " chunks from the upload queue", {});

  auto note = AppModel::deleteVoiceNote(sessionId);
  co_await note;
  log("Cleared the legacy voice-note entry", {});

  // The folder name is our own session id, validated again by the deleter;
  // nothing here builds a path from server input.
  audio_file_controller::deleteSessionFolder(sessionId);
  log("Deleted session folder", {});

  auto disclosure = DisclosureRecordStore::remove(sessionId);
  co_await disclosure;
  log("Removed local disclosure record", {});

  auto acked = AckedThroughStore::instance().clear(sessionId);
  co_await acked;
  log("Cleared the acked-through mark", {});

  auto record = SessionMetadataStorage::removeSession(sessionId);
  co_await record;
  if (SessionMetadataStorage::getSession(sessionId)) throw std::runtime_error("session record is still stored");
  log("Removed the session record", {});
  KeptSessions::dropSession(sessionId);
  log("Complete cleanup finished for session", {});
}

}  // namespace norvo
