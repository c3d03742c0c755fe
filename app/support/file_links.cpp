#include "support/file_links.h"

#include <QFile>
#include <cerrno>
#include <cstdio>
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

namespace {

// What stands at a path, in words, when it is not a file the app may write
// or read as its own; empty when it is one.
std::string notOwnFile(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "a symbolic link";
  if (S_ISFIFO(info.st_mode)) return "a FIFO";
  if (S_ISSOCK(info.st_mode)) return "a socket";
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return "a device";
  if (S_ISDIR(info.st_mode)) return "a folder";
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (info.st_uid != ::geteuid()) return "a file of another user";
  if (info.st_nlink != 1) return "a hard link (" + std::to_string(info.st_nlink) + " names for one file)";
  return {};
}

constexpr const char* kMissing = "missing";

// Opens `native` only when it is a file of ours: what is there is examined
// first without following it (so nothing else is ever opened: a device may
// act on open), then opened without following links or waiting, and the
// descriptor must be that same file. -1 with `why` otherwise.
int openChecked(const QByteArray& native, int flags, std::string& why) {
  struct stat before {};
  if (::lstat(native.constData(), &before) != 0) {
    why = errno == ENOENT ? kMissing : std::string("not examinable (") + std::strerror(errno) + ")";
    return -1;
  }
  why = notOwnFile(before);
  if (!why.empty()) return -1;
  const int fd = ::open(native.constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT)
      why = kMissing;  // gone meanwhile
    else if (err == ELOOP)
      why = "a symbolic link";
    else if (err == ENXIO)
      why = "a FIFO or socket";
    else
      why = std::string("not openable (") + std::strerror(err) + ")";
    return -1;
  }
  struct stat now {};
  if (::fstat(fd, &now) != 0) {
    why = std::string("not examinable (") + std::strerror(errno) + ")";
  } else {
    why = notOwnFile(now);
    if (why.empty() && (now.st_dev != before.st_dev || now.st_ino != before.st_ino))
      why = "replaced while it was opened";
  }
  if (!why.empty()) {
    ::close(fd);
    return -1;
  }
  // A regular file never blocks: writes and reads go on in the usual mode.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Renames whatever is at `native` (never following it) to the first free
// "<name>.aside-<n>" beside it; returns that path.
QString setAside(const QByteArray& native, const QString& path) {
  for (int n = 1; n <= 1000; ++n) {
    const QString candidate = path + QStringLiteral(".aside-") + QString::number(n);
    const QByteArray to = QFile::encodeName(candidate);
    if (::renameat2(AT_FDCWD, native.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) return candidate;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without the flag: look first, then rename.
      struct stat info {};
      if (::lstat(to.constData(), &info) == 0) continue;
      if (::rename(native.constData(), to.constData()) == 0) return candidate;
      err = errno;
    }
    if (err == EEXIST || err == ENOTEMPTY) continue;
    throw std::runtime_error("cannot set " + path.toStdString() + " aside: " + std::strerror(err));
  }
  throw std::runtime_error("no free name to set " + path.toStdString() + " aside");
}

}  // namespace

int openOwnFileForAppend(const QString& path, const std::string& tag) {
  const QByteArray native = QFile::encodeName(path);
  // Something planted again between our steps sends us round once more.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string why;
    int fd = openChecked(native, O_WRONLY | O_APPEND, why);
    if (fd >= 0) {
      struct stat info {};
      if (::fstat(fd, &info) == 0 && (info.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
      return fd;
    }
    if (why != kMissing) {
      if (why.rfind("not examinable", 0) == 0) throw std::runtime_error(path.toStdString() + " is " + why);
      const QString aside = setAside(native, path);
      logLine(tag + " " + path.toStdString() + " was " + why + ": set aside as " + aside.toStdString() +
              ", left as it was; a fresh file takes its place");
    }
    fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      return fd;
    }
    if (errno != EEXIST) throw std::runtime_error("cannot create " + path.toStdString() + ": " + std::strerror(errno));
  }
  throw std::runtime_error(path.toStdString() + " keeps being replaced; nothing written");
}

int openOwnFileForReading(const QString& path, std::string& why) {
  return openChecked(QFile::encodeName(path), O_RDONLY, why);
}

}  // namespace norvo
