#pragma once
// Locating and deleting a session's raw chunk files
// (<Documents>/audio_raw/<sessionId>/<chunkId>.raw). Session and chunk ids
// become path parts, so malformed ones are refused rather than joined.

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <memory>
#include <set>
#include <string>

#include "support/file_links.h"

namespace norvo::audio_file_controller {

// The session's chunk folder, created with missing parents when absent.
// Throws std::invalid_argument for a malformed session id and
// std::runtime_error when the folder cannot be created.
QCoro::Task<QString> getLocalPath(std::string sessionId);

// Deletes <chunk folder>/<chunkId>.raw when it exists. Failures (including a
// malformed id, or a chunk id of another session) reach the caller.
QCoro::Task<> deleteChunkRawFile(std::optional<std::string> sessionId, std::string chunkId);

// Writes `pcm` as the session's chunk file <chunkId>.raw, as the host writes
// its own: through a temporary file of ours renamed into place, never over a
// file already there, 0600 in a 0700 folder (made when missing, never
// through a link). Throws std::invalid_argument for malformed ids and
// std::runtime_error when the file cannot be written.
void writeChunkFile(const std::string& sessionId, const std::string& chunkId, const QByteArray& pcm);

// What a delete of a session's chunk folder did.
struct SessionFolderRemoval {
  enum class Outcome {
    absent,   // no folder: nothing to do
    deleted,  // the recorder's files and the folder are gone
    kept,     // the recorder's files are gone; the folder stays for `kept`
    refused,  // a malformed id, or not a real folder directly inside audio_raw: untouched
  };
  Outcome outcome = Outcome::absent;
  QString folder;
  int removed = 0;   // the recorder's files deleted
  QStringList kept;  // entries the recorder did not write (or links), left as they were
  int keptChunks = 0;  // chunk files the caller asked to keep (with the folder's mark)
  bool deleted() const { return outcome == Outcome::deleted; }
  // "2 entries the recorder did not write (1 symbolic link, 1 file)", and
  // the chunk files kept.
  std::string keptText() const;
};

// Chunk files a delete must leave, by chunk id: audio the service has not
// acknowledged.
using KeepChunk = std::function<bool(const std::string& chunkId)>;

// The one deleter of a session's chunk folder: deletes the recorder's files in
// it and then the folder, only when the id is well formed and the folder is a
// real folder directly inside audio_raw (a link is never followed, nor
// deleted); anything else in it stays, and the folder with it, and the result
// says so. A file of ours that cannot be deleted throws.
// With `keep`, the chunk files it names stay, and so does the folder's owner
// mark while any of them does: audio left there remains its account's.
SessionFolderRemoval deleteSessionFolder(const std::string& sessionId, const KeepChunk& keep = {});

// What the recorder writes into a session's chunk folder: its chunk files
// and the temporary files it writes them through.
std::shared_ptr<const OwnEntries> sessionFolderEntries();
// What audio_raw holds of ours: the sessions' chunk folders, but for those
// named in `kept`.
OwnEntries audioRawEntries(std::set<std::string> kept = {});

}  // namespace norvo::audio_file_controller
