#include "support/file_links.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/logging.h"

namespace norvo {

bool isSymbolicLink(const QString& path) {
  struct stat info {};
  return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool replaceSymbolicLink(const QString& path, const std::string& tag) {
  if (!isSymbolicLink(path)) return true;
  if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) {
    logLine(tag + " " + path.toStdString() + " is a symbolic link that cannot be removed (" + std::strerror(errno) +
            "); nothing written");
    return false;
  }
  logLine(tag + " " + path.toStdString() + " was a symbolic link; replaced by a real file, its target left as it was");
  return true;
}

bool isSaveFileLeftover(const QString& entry, const QString& name) {
  if (entry.size() != name.size() + 7 || !entry.startsWith(name) || entry[name.size()] != QLatin1Char('.')) return false;
  for (qsizetype i = name.size() + 1; i < entry.size(); ++i) {
    const char16_t c = entry[i].unicode();
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

namespace {

// Empties the open folder `dirFd` (taken over) of what `own` names.
void removeOwnIn(int dirFd, const QString& shownPath, const OwnEntries& own, OwnFilesRemoval& out) {
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    out.failed << shownPath;
    return;
  }
  const uid_t me = ::geteuid();
  // Names first, deletes after: a folder is not changed while it is read.
  QList<QByteArray> names;
  while (dirent* entry = ::readdir(dir)) {
    const QByteArray name(entry->d_name);
    if (name != "." && name != "..") names << name;
  }
  for (const QByteArray& raw : names) {
    const QString name = QFile::decodeName(raw);
    const QString path = shownPath + QLatin1Char('/') + name;
    struct stat info {};
    if (::fstatat(dirFd, raw.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISREG(info.st_mode) && info.st_uid == me && own.file && own.file(name)) {
      if (::unlinkat(dirFd, raw.constData(), 0) == 0 || errno == ENOENT)
        ++out.removed;
      else
        out.failed << path;
    } else if (S_ISDIR(info.st_mode) && info.st_uid == me && own.folder && own.folder(name)) {
      const int child = ::openat(dirFd, raw.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        out.failed << path;
        continue;
      }
      static const OwnEntries nothing;
      removeOwnIn(child, path, own.inside ? *own.inside : nothing, out);
      if (::unlinkat(dirFd, raw.constData(), AT_REMOVEDIR) == 0)
        ++out.removed;
      else if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT)
        out.failed << path;
    } else {
      out.kept << path;
    }
  }
  ::closedir(dir);  // closes dirFd
}

}  // namespace

OwnFilesRemoval removeOwnFiles(const QString& folder, const OwnEntries& own, bool removeFolder) {
  OwnFilesRemoval out;
  const QByteArray native = QFile::encodeName(folder);
  const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) out.failed << folder;
    return out;
  }
  removeOwnIn(fd, folder, own, out);
  struct stat info {};
  if (removeFolder && ::lstat(native.constData(), &info) == 0 && S_ISDIR(info.st_mode) && out.kept.isEmpty() &&
      out.failed.isEmpty())
    out.folderRemoved = ::rmdir(native.constData()) == 0;
  return out;
}

}  // namespace norvo
