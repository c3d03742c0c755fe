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

QCoro::Task<> deleteSessionFolder(std::string sessionId) {
  // An empty id would name audio_raw itself; anything but a well-formed id
  // could name a folder elsewhere.
  auto dir = session_paths::sessionChunkDir(sessionId);
  if (!dir) {
    logLine("Error deleting session folder: malformed session id \"" + sessionId + "\"");
    co_return;
  }
  if (!QFileInfo(*dir).isDir()) {
    logLine("Folder does not exist for session: " + sessionId);
    co_return;
  }
  if (!session_paths::isDirectlyInsideAudioRaw(*dir)) {
    logLine("Error deleting session folder: " + dir->toStdString() + " is not a chunk folder");
    co_return;
  }
  QDir folder(*dir);
  const auto files = folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QFileInfo& info : files) {
    QFile file(info.absoluteFilePath());
    if (!file.remove()) {
      logLine("Error deleting session folder: cannot delete " + info.absoluteFilePath().toStdString() + ": " +
              file.errorString().toStdString());
      co_return;
    }
    logLine("Deleted file: " + info.absoluteFilePath().toStdString());
  }
  // rmdir fails when sub-folders remain: they are left alone on purpose.
  if (!QDir().rmdir(*dir)) {
    logLine("Error deleting session folder: folder not empty or not removable: " + dir->toStdString());
    co_return;
  }
  logLine("Deleted folder: " + dir->toStdString());
}

}  // namespace norvo::audio_file_controller
