#pragma once
// Where a recording session's raw chunk files live, shared by the host (which
// writes them) and the app (which reads, replays and deletes them):
// <Documents>/audio_raw/<sessionId>/<chunkId>.raw
//
// Session ids become folder names, so only well-formed ids are accepted: 24
// lowercase hexadecimal characters. Anything else yields no path at all.

#include <QString>
#include <optional>
#include <string>
#include <string_view>

namespace norvo::session_paths {

// The user's documents folder (overridable for tests).
QString documentsDir();
void setDocumentsDirOverride(const QString& dir);  // empty: back to the system folder

// <Documents>/audio_raw
QString audioRawRoot();

bool isValidSessionId(std::string_view id);
// A chunk id is "<sessionId>_<epoch ms>".
bool isValidChunkId(std::string_view chunkId);

// <Documents>/audio_raw/<sessionId>, or nothing for an invalid id. The folder
// is not created.
std::optional<QString> sessionChunkDir(std::string_view sessionId);
// <Documents>/audio_raw/<sessionId>/<chunkId>.raw, or nothing when either id
// is invalid or the chunk id does not belong to the session.
std::optional<QString> chunkFilePath(std::string_view sessionId, std::string_view chunkId);

// True when `dir` resolves to a folder directly inside audio_raw (guards every
// recursive or folder-wide delete).
bool isDirectlyInsideAudioRaw(const QString& dir);

}  // namespace norvo::session_paths
