/*
 * Runs one forget as a chain of awaited steps. It marks the record END-acknowledged, removes the
 * session's upload-queue rows atomically and deletes the legacy voice note. It then deletes the
 * raw chunk folder, sparing the files `keep` names, and removes the disclosure record and
 * acked-through mark. Last it removes the record, checks that it is gone and drops the session
 * from KeptSessions. Every step reports to `log`; when none is given, a console logger is used
 * instead.
 */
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

// Joins the ids as "[a, b]"; an empty list gives "[]".
std::string idList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + "]";
}

}  // namespace

// rfind with position 0 is a prefix test, so "Kept session folder: …" shows at info while "Cleared
// 3 chunks…" stays debug.
LogLevel forgetLineLevel(const std::string& text) {
  return text.rfind("ERROR", 0) == 0 || text.rfind("Kept ", 0) == 0 ? LogLevel::info : LogLevel::debug;
}

QCoro::Task<> forgetSession(std::string sessionId, ForgetLog log, KeepChunkFile keep) {
  if (!log) {
    // Appends the pairs after " | " and then ", ", e.g. "[CLEANUP] Removing chunks… | count=2,
    // chunkIds=[a, b]".
    log = [](const std::string& text, const std::vector<std::pair<std::string, std::string>>& data) {
      std::string line = "[CLEANUP] " + text;
      for (size_t i = 0; i < data.size(); ++i) line += (i ? ", " : " | ") + data[i].first + "=" + data[i].second;
      logLine(lcRecording(), forgetLineLevel(text), line);
    };
  }
  log("Clearing all storage for session: " + sessionId, {});
  auto mark = SessionMetadataStorage::markEndEventAckReceived(sessionId);
  co_await mark;
  log("Marked END event ACK received in SessionMetadata", {});

  std::vector<std::string> ids;
  // The ids are read before the purge only to name them in the log; the count reported afterwards
  // is what the atomic removal returns.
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
  // A folder that holds what the recorder never wrote keeps it: the session
  // is forgotten all the same, and the log says what stayed.
  const auto folder = audio_file_controller::deleteSessionFolder(sessionId, keep);
  using Outcome = audio_file_controller::SessionFolderRemoval::Outcome;
  switch (folder.outcome) {
    case Outcome::deleted: log("Deleted session folder", {}); break;
    case Outcome::absent: log("No session folder to delete", {}); break;
    case Outcome::kept:
      log("Kept session folder: " + folder.keptText() + " stay",
          {{"path", folder.folder.toStdString()}, {"chunkFilesDeleted", std::to_string(folder.removed)}});
      break;
    case Outcome::refused: log("Left session folder alone: not a folder directly inside audio_raw", {}); break;
  }

  auto disclosure = DisclosureRecordStore::remove(sessionId);
  co_await disclosure;
  log("Removed local disclosure record", {});

  auto acked = AckedThroughStore::instance().clear(sessionId);
  co_await acked;
  log("Cleared the acked-through mark", {});

  auto record = SessionMetadataStorage::removeSession(sessionId);
  co_await record;
  // A record that survives its removal throws here, before KeptSessions is touched, so the failure
  // reaches the caller and the kept entry stays.
  if (SessionMetadataStorage::getSession(sessionId)) throw std::runtime_error("session record is still stored");
  log("Removed the session record", {});
  KeptSessions::dropSession(sessionId);
  log("Complete cleanup finished for session", {});
}

}  // namespace norvo
