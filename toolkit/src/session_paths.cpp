/*
 * Builds and checks filesystem paths for raw audio kept under the documents folder. A process-wide
 * override, guarded by a mutex, replaces the platform's documents location. Session ids must be
 * exactly 24 lowercase hex digits, and chunk ids must be such an id, an underscore and one to 19
 * decimal digits. Paths are built only from ids that pass these checks, so they cannot reach
 * outside audio_raw.
 */
#include "toolkit/session_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <mutex>

namespace norvo::session_paths {
namespace {
std::mutex g_mutex;
QString g_override;
}  // namespace

QString documentsDir() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The override is copied out under the lock, so setDocumentsDirOverride may run on another
    // thread. An empty override means none, so setting "" restores the default.
    if (!g_override.isEmpty()) return g_override;
  }
  QString dir = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  // Fallback for when Qt reports no documents location.
  if (dir.isEmpty()) dir = QDir::homePath() + "/Documents";
  return dir;
}

void setDocumentsDirOverride(const QString& dir) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_override = dir;
}

QString audioRawRoot() { return documentsDir() + "/audio_raw"; }

bool isValidSessionId(std::string_view id) {
  // Uppercase hex digits are refused, as is any other length.
  if (id.size() != 24) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool isValidChunkId(std::string_view chunkId) {
  // Splits at the last underscore, so a valid chunk id looks like the session id followed by, for
  // example, "_1700000000123". A session id holds no underscore, so any earlier underscore makes
  // the session check fail.
  auto sep = chunkId.rfind('_');
  if (sep == std::string_view::npos || !isValidSessionId(chunkId.substr(0, sep))) return false;
  auto stamp = chunkId.substr(sep + 1);
  if (stamp.empty() || stamp.size() > 19) return false;
  for (char c : stamp)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<QString> sessionChunkDir(std::string_view sessionId) {
  if (!isValidSessionId(sessionId)) return std::nullopt;
  // After the check the id is plain ASCII, which Latin-1 conversion keeps unchanged.
  return audioRawRoot() + "/" + QString::fromLatin1(sessionId.data(), static_cast<qsizetype>(sessionId.size()));
}

std::optional<QString> chunkFilePath(std::string_view sessionId, std::string_view chunkId) {
  auto dir = sessionChunkDir(sessionId);
  // The chunk must also belong to the given session: the part before its last underscore has to
  // equal sessionId.
  if (!dir || !isValidChunkId(chunkId) || chunkId.substr(0, chunkId.rfind('_')) != sessionId) return std::nullopt;
  return *dir + "/" + QString::fromLatin1(chunkId.data(), static_cast<qsizetype>(chunkId.size())) + ".raw";
}

// True only when dir names an entry whose parent, once resolved, is exactly the audio_raw root.
// The root itself, deeper folders, and names such as "." or ".." are refused.
bool isDirectlyInsideAudioRaw(const QString& dir) {
  const QString root = QDir::cleanPath(QFileInfo(audioRawRoot()).absoluteFilePath());
  QFileInfo info(dir);
  // Resolve links where the folder exists, so a link cannot lead elsewhere.
  QString resolved = info.exists() ? info.canonicalFilePath() : QDir::cleanPath(info.absoluteFilePath());
  // The root is resolved the same way, so a documents folder reached through a link still compares
  // equal.
  QString rootResolved = QFileInfo::exists(root) ? QFileInfo(root).canonicalFilePath() : root;
  if (resolved.isEmpty() || rootResolved.isEmpty()) return false;
  QFileInfo r(resolved);
  return QDir::cleanPath(r.absolutePath()) == rootResolved && !r.fileName().isEmpty() && r.fileName() != "." &&
         r.fileName() != "..";
}

}  // namespace norvo::session_paths
