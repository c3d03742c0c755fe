/*
 * Finds, writes and deletes a session's raw chunk files under the audio_raw root, checking every
 * session and chunk id through session_paths before it becomes part of a path. writeChunkFile
 * makes both folder levels with mode 0700, checks that each is a real folder owned by this user,
 * and writes through a hidden temporary file that it syncs and then renames without replacing
 * anything. deleteSessionFolder uses sessionFolderEntries, narrowed when the caller wants chunk
 * files kept, to decide which entries are the recorder's. It removes them with removeOwnFiles and
 * reports the result in a SessionFolderRemoval, whose keptText turns what stayed into log text.
 * audioRawEntries describes the same ownership one level up, for audio_raw itself.
 */
#include "core/recording/audio_file_controller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/recording/session_folder_owner.h"
#include "support/logging.h"
#include "toolkit/session_paths.h"

namespace norvo::audio_file_controller {

// Nothing here suspends; both throws reach whoever awaits the task, and mkpath also succeeds when
// the folder already exists.
QCoro::Task<QString> getLocalPath(std::string sessionId) {
  auto dir = session_paths::sessionChunkDir(sessionId);
  if (!dir) throw std::invalid_argument("malformed session id");
  if (!QDir().mkpath(*dir)) throw std::runtime_error("cannot create " + dir->toStdString());
  co_return *dir;
}

QCoro::Task<> deleteChunkRawFile(std::optional<std::string> sessionId, std::string chunkId) {
  const std::string sid = sessionId.value_or("");
  // The chunk id is checked before getLocalPath runs, so a malformed one is refused before any
  // folder is created.
  if (!session_paths::chunkFilePath(sid, chunkId)) throw std::invalid_argument("malformed chunk id: " + chunkId);
  const QString folder = co_await getLocalPath(sid);
  const QString path = folder + "/" + QString::fromStdString(chunkId) + ".raw";
  // A missing file is only logged, so deleting the same chunk twice does not fail.
  if (!QFileInfo::exists(path)) {
    logLine("File not found: " + chunkId + ".raw");
    co_return;
  }
  QFile file(path);
  if (!file.remove()) throw std::runtime_error("cannot delete " + chunkId + ".raw: " + file.errorString().toStdString());
  logLine("Deleted chunk file: " + chunkId + ".raw");
}

namespace {

// Returns 0 or an errno value; when the target name is taken, both the renameat2 path and the link
// fallback fail with EEXIST and leave the target untouched.
int renameNoReplace(const QByteArray& from, const QByteArray& to) {
  if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL and ENOSYS mean the kernel or file system lacks RENAME_NOREPLACE, so only these fall
  // through to the link fallback.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link fails just the same when
  // the name is taken.
  if (::link(from.constData(), to.constData()) != 0) return errno;
  ::unlink(from.constData());
  return 0;
}

// An existing folder must be a real folder of ours.
void ensureOwnFolder(const QByteArray& path) {
  // lstat rather than stat, so a symbolic link to a folder fails S_ISDIR; a folder owned by
  // another effective user is refused as well.
  if (::mkdir(path.constData(), 0700) == 0) return;
  const int error = errno;
  struct stat st {};
  if (error != EEXIST || ::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    throw std::runtime_error("no folder of ours at " + path.toStdString());
}

}  // namespace

void writeChunkFile(const std::string& sessionId, const std::string& chunkId, const QByteArray& pcm) {
  const auto dir = session_paths::sessionChunkDir(sessionId);
  const auto path = session_paths::chunkFilePath(sessionId, chunkId);
  if (!dir || !path) throw std::invalid_argument("malformed chunk id: " + loggedValue(chunkId, 64));
  // The root is made and checked before the session folder, so the session folder is only ever
  // created inside a checked root.
  ensureOwnFolder(QFile::encodeName(session_paths::audioRawRoot()));
  const QByteArray folder = QFile::encodeName(*dir);
  ensureOwnFolder(folder);
  // The hidden ".<session id>.XXXXXX.tmp" name matches the temporary-file pattern of
  // sessionFolderEntries, so a folder delete counts a leftover temporary file as the recorder's;
  // the suffix length 4 given to mkostemps keeps ".tmp".
  QByteArray temp = folder + "/." + QByteArray::fromStdString(sessionId) + ".XXXXXX.tmp";
  const int fd = ::mkostemps(temp.data(), 4, O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("cannot create a chunk file: ") + std::strerror(errno));
  int error = 0;
  // Short writes are continued and EINTR is retried; a zero-byte write becomes EIO so the loop
  // ends. With empty pcm the loop never runs and an empty chunk file is still placed.
  for (qsizetype done = 0; done < pcm.size() && error == 0;) {
    const ssize_t n = ::write(fd, pcm.constData() + done, static_cast<size_t>(pcm.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? errno : EIO;
    else done += n;
  }
  // Data is synced before the rename, so a file under its final name has its bytes on disk; only
  // the first error is kept.
  if (::fdatasync(fd) != 0 && error == 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0) error = renameNoReplace(temp, QFile::encodeName(*path));
  // On any failure, including a chunk file already there, only the temporary file is unlinked.
  if (error != 0) {
    ::unlink(temp.constData());
    throw std::runtime_error("cannot write " + chunkId + ".raw: " + std::strerror(error));
  }
}

// Checks run in order, so a link counts as a link whoever owns it, and a path lstat cannot read
// counts as "other". Example: one link, one own file and keptChunks 2 give "2 chunk files not
// delivered and 2 entries the recorder did not write (1 symbolic link, 1 file)".
std::string SessionFolderRemoval::keptText() const {
  int links = 0, folders = 0, files = 0, foreign = 0, other = 0;
  for (const QString& path : kept) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
      ++other;
    } else if (S_ISLNK(info.st_mode)) {
      ++links;
    } else if (info.st_uid != ::geteuid()) {
      ++foreign;
    } else if (S_ISDIR(info.st_mode)) {
      ++folders;
    } else if (S_ISREG(info.st_mode)) {
      ++files;
    } else {
      ++other;
    }
  }
  std::string parts;
  auto add = [&parts](int n, const char* one, const char* many) {
    if (n == 0) return;
    if (!parts.empty()) parts += ", ";
    parts += std::to_string(n) + " " + (n == 1 ? one : many);
  };
  add(links, "symbolic link", "symbolic links");
  add(foreign, "entry of another user", "entries of another user");
  add(folders, "folder", "folders");
  add(files, "file", "files");
  add(other, "other entry", "other entries");
  const auto n = kept.size();
  const std::string chunks = keptChunks == 0 ? std::string()
                             : std::to_string(keptChunks) + (keptChunks == 1 ? " chunk file" : " chunk files") +
                                   " not delivered";
  // No kept paths and no kept chunks yet a folder that stayed means something appeared in it
  // during the removal.
  if (n == 0) return chunks.empty() ? "entries written while it was emptied" : chunks;
  return (chunks.empty() ? "" : chunks + " and ") + std::to_string(n) + (n == 1 ? " entry" : " entries") +
         " the recorder did not write (" + parts + ")";
}

SessionFolderRemoval deleteSessionFolder(const std::string& sessionId, const KeepChunk& keep) {
  SessionFolderRemoval result;
  // An empty id would name audio_raw itself; anything but a well-formed id
  // could name a folder elsewhere.
  const auto dir = session_paths::sessionChunkDir(sessionId);
  if (!dir) {
    logLine("Refusing to delete the chunk folder of a malformed session id \"" + loggedValue(sessionId, 64) + "\"");
    result.outcome = SessionFolderRemoval::Outcome::refused;
    return result;
  }
  result.folder = *dir;
  const QFileInfo info(*dir);
  // Neither an entry nor a dangling link: the outcome stays absent, with folder already set.
  if (!info.exists() && !info.isSymLink()) return result;
  // What a link points to is not ours.
  if (info.isSymLink() || !info.isDir() || !session_paths::isDirectlyInsideAudioRaw(*dir)) {
    logLine("Refusing to delete " + dir->toStdString() + ": not a folder directly inside audio_raw");
    result.outcome = SessionFolderRemoval::Outcome::refused;
    return result;
  }
  // Only the recorder's own files go; the folder with them unless something
  // else is in it.
  auto own = sessionFolderEntries();
  QStringList keptNames;
  // Only "*.raw" names whose stem is a valid chunk id are offered to keep; chopped(4) drops
  // ".raw".
  if (keep) {
    for (const QString& name : QDir(*dir).entryList({"*.raw"}, QDir::Files | QDir::Hidden | QDir::System)) {
      const std::string chunkId = name.chopped(4).toStdString();
      if (session_paths::isValidChunkId(chunkId) && keep(chunkId)) keptNames << name;
    }
  }
  // A copy is narrowed, so the shared static entries stay unchanged; kept chunk files and the
  // owner mark stop counting as the recorder's, and removeOwnFiles leaves them.
  if (!keptNames.isEmpty()) {
    auto narrowed = std::make_shared<OwnEntries>(*own);
    narrowed->file = [base = own->file, keptNames](const QString& name) {
      if (keptNames.contains(name) || name == QLatin1String(session_folder_owner::kMarkName)) return false;
      return base(name);
    };
    own = narrowed;
  }
  const OwnFilesRemoval removal = removeOwnFiles(*dir, *own, true);
  if (!removal.failed.isEmpty()) {
    // Its record goes all the same: what stays must never be taken up.
    session_folder_owner::rememberUndeleted(sessionId);
    throw std::runtime_error("could not delete " + dir->toStdString());
  }
  result.removed = removal.removed;
  // Kept chunk files only add to keptChunks, and the mark is left out of kept when chunks were
  // kept on purpose; everything else left behind is reported.
  for (const QString& path : removal.kept) {
    const QString name = QFileInfo(path).fileName();
    if (keptNames.contains(name)) ++result.keptChunks;
    else if (!(name == QLatin1String(session_folder_owner::kMarkName) && !keptNames.isEmpty())) result.kept << path;
  }
  if (removal.folderRemoved) {
    result.outcome = SessionFolderRemoval::Outcome::deleted;
    logLine(lcStorage(), LogLevel::debug, "Deleted folder: " + dir->toStdString());
  } else {
    // Only what was left in it can keep a real folder of ours.
    result.outcome = SessionFolderRemoval::Outcome::kept;
    logLine("Kept folder " + dir->toStdString() + ": " + result.keptText() + " stay, left as they were; " +
            std::to_string(result.removed) + " chunk files deleted");
  }
  return result;
}

// Built once and shared by every caller; callers that narrow it work on a copy.
std::shared_ptr<const OwnEntries> sessionFolderEntries() {
  static const auto entries = [] {
    auto own = std::make_shared<OwnEntries>();
    own->file = [](const QString& name) {
      const std::string n = name.toStdString();
      // "<chunk id>.raw", ".<session id>.XXXXXX.tmp" while one is written,
      // and the folder's owner mark (with its name while it is written).
      if (name == QLatin1String(session_folder_owner::kMarkName) ||
          name == QLatin1String(session_folder_owner::kMarkName) + QLatin1String(".new"))
        return true;
      // "<chunk id>.raw" counts only when the stem is a valid chunk id.
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".raw") == 0)
        return session_paths::isValidChunkId(std::string_view(n).substr(0, n.size() - 4));
      // A 36-character name of the form '.', a 24-character session id, '.', six characters from
      // mkostemps, then ".tmp".
      if (n.size() == 1 + 24 + 1 + 6 + 4 && n[0] == '.' && n[25] == '.' && n.compare(n.size() - 4, 4, ".tmp") == 0)
        return session_paths::isValidSessionId(std::string_view(n).substr(1, 24));
      return false;
    };
    return std::shared_ptr<const OwnEntries>(own);
  }();
  return entries;
}

// Session folders directly in audio_raw count as the recorder's unless `kept` names them, and
// their contents are judged by sessionFolderEntries.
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
