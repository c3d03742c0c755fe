#include "core/recording/audio_file_controller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <stdexcept>

#include "support/logging.h"
#include "toolkit/session_paths.h"

namespace norvo::audio_file_controller {

QCoro::Task<QString> getLocalPath(std::string sessionId) {
  auto dir = session_paths::sessionChunkDir(sessionId);
  if (!dir) throw std::invalid_argument("malformed session id");
  if (!QDir().mkpath(*dir)) throw std::runtime_error("cannot create " + dir->toStdString());
  co_return *dir;
}

QCoro::Task<> deleteChunkRawFile(std::optional<std::string> sessionId, std::string chunkId) {
  const std::string sid = sessionId.value_or("");
  if (!session_paths::chunkFilePath(sid, chunkId)) throw std::invalid_argument("malformed chunk id: " + chunkId);
  const QString folder = co_await getLocalPath(sid);
  const QString path = folder + "/" + QString::fromStdString(chunkId) + ".raw";
  if (!QFileInfo::exists(path)) {
    logLine("File not found: " + chunkId + ".raw");
    co_return;
  }
  QFile file(path);
  if (!file.remove()) throw std::runtime_error("cannot delete " + chunkId + ".raw: " + file.errorString().toStdString());
  logLine("Deleted chunk file: " + chunkId + ".raw");
}

bool deleteSessionFolder(const std::string& sessionId) {
  // An empty id would name audio_raw itself; anything but a well-formed id
  // could name a folder elsewhere.
  const auto dir = session_paths::sessionChunkDir(sessionId);
  if (!dir) {
    logLine("Refusing to delete the chunk folder of a malformed session id \"" + sessionId + "\"");
    return false;
  }
  const QFileInfo info(*dir);
  if (!info.exists() && !info.isSymLink()) return false;
  // What a link points to is not ours.
  if (info.isSymLink() || !info.isDir() || !session_paths::isDirectlyInsideAudioRaw(*dir)) {
    logLine("Refusing to delete " + dir->toStdString() + ": not a folder directly inside audio_raw");
    return false;
  }
  // Only the recorder's own files go; the folder with them unless something
  // else is in it.
  const OwnFilesRemoval removal = removeOwnFiles(*dir, *sessionFolderEntries(), true);
  if (!removal.failed.isEmpty()) throw std::runtime_error("could not delete " + dir->toStdString());
  if (!removal.kept.isEmpty())
    logLine("Kept " + std::to_string(removal.kept.size()) + " entries that are not chunk files in " + dir->toStdString());
  logLine(lcStorage(), LogLevel::debug, "Deleted folder: " + dir->toStdString());
  return true;
}

std::shared_ptr<const OwnEntries> sessionFolderEntries() {
  static const auto entries = [] {
    auto own = std::make_shared<OwnEntries>();
    own->file = [](const QString& name) {
      const std::string n = name.toStdString();
      // "<chunk id>.raw", and ".<session id>.XXXXXX.tmp" while one is written.
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".raw") == 0)
        return session_paths::isValidChunkId(std::string_view(n).substr(0, n.size() - 4));
      if (n.size() == 1 + 24 + 1 + 6 + 4 && n[0] == '.' && n[25] == '.' && n.compare(n.size() - 4, 4, ".tmp") == 0)
        return session_paths::isValidSessionId(std::string_view(n).substr(1, 24));
      return false;
    };
    return std::shared_ptr<const OwnEntries>(own);
  }();
  return entries;
}

OwnEntries audioRawEntries(std::set<std::string> kept) {
  OwnEntries own;
  own.folder = [kept = std::move(kept)](const QString& name) {
    const std::string id = name.toStdString();
    return session_paths::isValidSessionId(id) && !kept.count(id);
  };
  own.inside = sessionFolderEntries();
  return own;
}

}  // namespace norvo::audio_file_controller
