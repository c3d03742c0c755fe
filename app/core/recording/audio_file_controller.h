#pragma once
// Locating and deleting a session's raw chunk files
// (<Documents>/audio_raw/<sessionId>/<chunkId>.raw). Session and chunk ids
// become path parts, so malformed ones are refused rather than joined.

#include <QCoroTask>
#include <QString>
#include <optional>
#include <string>

namespace norvo::audio_file_controller {

// The session's chunk folder, created with missing parents when absent.
// Throws std::invalid_argument for a malformed session id and
// std::runtime_error when the folder cannot be created.
QCoro::Task<QString> getLocalPath(std::string sessionId);

// Deletes <chunk folder>/<chunkId>.raw when it exists. Failures (including a
// malformed id, or a chunk id of another session) reach the caller.
QCoro::Task<> deleteChunkRawFile(std::optional<std::string> sessionId, std::string chunkId);

// The one deleter of a session's chunk folder: deletes it with everything in
// it, only when the id is well formed and the folder is a real folder directly
// inside audio_raw (a link is never followed, nor deleted). Returns whether a
// folder was deleted; a folder that cannot be deleted throws.
bool deleteSessionFolder(const std::string& sessionId);

}  // namespace norvo::audio_file_controller
