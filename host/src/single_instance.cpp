#include "single_instance.h"

#include <QDebug>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>
#include <QFile>
#include <sys/stat.h>
#include <unistd.h>
#include "platform/diagnostics.h"

namespace norvo {

namespace {
// A launch link is a URL; anything longer is not one of ours.
constexpr qint64 kMaxLinkBytes = 64 * 1024;
constexpr int kConnectTimeoutMs = 1000;
constexpr int kWriteTimeoutMs = 2000;
// A client that neither finishes nor disconnects is dropped after this.
constexpr int kReceiveTimeoutMs = 5000;
}  // namespace

bool SingleInstance::IsPrivateFolder(const QString& dir) {
  struct stat st {};
  if (dir.isEmpty() || ::lstat(QFile::encodeName(dir).constData(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::optional<QString> SingleInstance::ServerName() {
  // Never the shared temp folder: another user could create the socket path
  // first and receive every launch link.
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (!IsPrivateFolder(dir)) return std::nullopt;
  return QDir(dir).filePath(QStringLiteral("norvo-%1").arg(::getuid()));
}

SingleInstance::SingleInstance(std::optional<QString> serverName, QObject* parent)
    : QObject(parent), name_(serverName.value_or(QString())) {
  // No socket options: with them Qt binds elsewhere and renames the socket
  // over the path, which would silently replace a running instance's socket.
  // The per-user runtime folder (0700) keeps other users out.
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::OnNewConnection);
}

SingleInstance::~SingleInstance() { server_.close(); }

SingleInstance::Role SingleInstance::Claim(const std::string& link) {
  if (name_.isEmpty()) {
    qCWarning(lcHost).noquote() << "[host] single-instance hand-off off: no private runtime folder";
    return Role::Primary;
  }
  if (server_.listen(name_)) return Role::Primary;
  if (server_.serverError() == QAbstractSocket::AddressInUseError) {
    if (HandOffTo(link)) return Role::HandedOff;
    // Nobody answers on the socket: a crashed instance left it behind.
    QLocalServer::removeServer(name_);
    if (server_.listen(name_)) return Role::Primary;
  }
  qCWarning(lcHost).noquote() << "[host] single-instance socket unavailable:" << server_.errorString();
  return Role::Primary;
}

bool SingleInstance::HandOffOnly(const std::string& message) {
  if (name_.isEmpty()) return false;
  return HandOffTo(message);
}

bool SingleInstance::HandOffTo(const std::string& link) {
  QLocalSocket socket;
  socket.connectToServer(name_);
  if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
  socket.write(link.data(), static_cast<qint64>(link.size()));
  socket.flush();
  while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(kWriteTimeoutMs)) {
  }
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kWriteTimeoutMs);
  // The write is the whole protocol: the running instance answers nothing.
  return true;
}

void SingleInstance::OnNewConnection() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    struct Incoming {
      QByteArray bytes;
      bool finished = false;
      bool rejected = false;
    };
    auto in = std::make_shared<Incoming>();
    auto take = [socket, in] {
      if (in->rejected) return;
      in->bytes.append(socket->readAll());
      if (in->bytes.size() > kMaxLinkBytes) {
        in->rejected = true;
        qCWarning(lcHost).noquote() << "[host] hand-off from a second instance ignored: too long";
        socket->abort();
      }
    };
    // The sender closes its end after writing: end of stream ends the link.
    auto finish = [this, socket, in, take] {
      if (in->finished) return;
      in->finished = true;
      take();
      socket->deleteLater();
      if (in->rejected) return;
      qCInfo(lcHost).noquote() << "[host] launch handed over by a second instance";
      Q_EMIT handOff(in->bytes.toStdString());
    };
    connect(socket, &QLocalSocket::readyRead, this, take);
    connect(socket, &QLocalSocket::disconnected, this, finish);
    QTimer::singleShot(kReceiveTimeoutMs, socket, [socket, in] {
      if (in->finished) return;
      in->rejected = true;
      qCWarning(lcHost).noquote() << "[host] hand-off from a second instance ignored: incomplete";
      socket->abort();
    });
    if (socket->state() != QLocalSocket::ConnectedState) finish();
  }
}

}  // namespace norvo
