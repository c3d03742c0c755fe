#include "data_folder_lock.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace norvo::dev {

namespace {

// At most `limit` bytes of `fd` from its start.
QByteArray readSome(int fd, qsizetype limit) {
  QByteArray bytes(limit, '\0');
  const ssize_t n = ::pread(fd, bytes.data(), static_cast<size_t>(limit), 0);
  return n > 0 ? bytes.left(n) : QByteArray();
}

// "norvo-dev-service (process 1234)", from the pid the holder wrote and the
// kernel's name of that process; less when either is unknown.
QString describeHolder(int fd) {
  bool ok = false;
  const qint64 pid = readSome(fd, 32).trimmed().toLongLong(&ok);
  if (!ok || pid <= 0) return QStringLiteral("another process");
  // The program's file name from its command line (the kernel's own name
  // for it is cut at 15 characters).
  QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
  QString name;
  if (cmdline.open(QIODevice::ReadOnly)) {
    const QByteArray program = cmdline.read(4096).split('\0').value(0);
    name = QString::fromUtf8(program.mid(program.lastIndexOf('/') + 1).left(64));
  }
  // Only printable text from another process goes to the terminal.
  name.removeIf([](QChar c) { return !c.isPrint(); });
  if (name.isEmpty()) return QStringLiteral("process %1").arg(pid);
  return QStringLiteral("%1 (process %2)").arg(name).arg(pid);
}

}  // namespace

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

DataFolderLock::Result DataFolderLock::acquire(const QString& dir, QString* error) {
  const QString folder = QDir(dir).absolutePath();
  if (!QDir().mkpath(folder)) {
    if (error) *error = QStringLiteral("cannot create data folder %1").arg(folder);
    return Result::failed;
  }
  const QByteArray path = QFile::encodeName(QDir(folder).filePath(QLatin1String(kFileName)));
  // Never through a link: the lock file is the service's own.
  const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error) *error = QStringLiteral("cannot open the lock file in %1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
    return Result::failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    if (why == EWOULDBLOCK) {
      if (error)
        *error = QStringLiteral("the data folder %1 is in use by %2; stop that one or pass another --data-dir")
                     .arg(folder, describeHolder(fd));
      ::close(fd);
      return Result::inUse;
    }
    if (error) *error = QStringLiteral("cannot lock the data folder %1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(why)));
    ::close(fd);
    return Result::failed;
  }
  const QByteArray pid = QByteArray::number(static_cast<qint64>(::getpid())) + '\n';
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.constData(), static_cast<size_t>(pid.size()), 0) != pid.size()) {
    // The lock holds all the same; only the holder's name would be missing.
  }
  fd_ = fd;
  return Result::locked;
}

}  // namespace norvo::dev
