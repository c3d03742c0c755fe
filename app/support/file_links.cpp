#include "support/file_links.h"

#include <QFile>
#include <cerrno>
#include <cstring>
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

}  // namespace norvo
