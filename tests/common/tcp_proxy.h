#pragma once
// A loopback TCP relay in front of a server, for network faults a server
// cannot stage itself: a connection that stalls after its HTTP upgrade, as
// on a path that fails one way. The client's bytes are no longer taken in,
// so once the small buffers on the way are full (the client runs in this
// process: its end gets a small send buffer too) its own socket keeps the
// rest, and a close it begins cannot complete; the server's bytes still
// arrive.

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace norvo::testing {

class TcpProxy {
 public:
  explicit TcpProxy(quint16 upstreamPort) : _upstreamPort(upstreamPort) {
    QObject::connect(&_server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* down = _server.nextPendingConnection()) _accept(down);
    });
    _server.listen(QHostAddress::LocalHost, 0);
    // Accepted connections take the listener's receive buffer, and with it
    // the window they offer: small, so a stalled one fills up soon.
    const int bytes = 4096;
    ::setsockopt(static_cast<int>(_server.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  ~TcpProxy() {
    for (auto& pair : _pairs) {
      if (pair->down) pair->down->abort();
      if (pair->up) pair->up->abort();
    }
  }

  quint16 port() const { return _server.serverPort(); }
  // While set, each new connection passes the client's bytes up to the end
  // of its request head, then takes in no more.
  void stallNew(bool stall) { _stallNew = stall; }

 private:
  struct Pair {
    QPointer<QTcpSocket> down;
    QPointer<QTcpSocket> up;
    QByteArray pendingUp;  // client bytes before the upstream connected
    QByteArray head;  // a stalling connection's request head so far
    bool stall = false;
    bool stalled = false;
  };

  void _accept(QTcpSocket* down) {
    auto pair = std::make_shared<Pair>();
    pair->down = down;
    pair->stall = _stallNew;
    auto* up = new QTcpSocket(down);
    pair->up = up;
    _pairs.push_back(pair);
    QObject::connect(up, &QTcpSocket::connected, [pair] {
      if (pair->up && !pair->pendingUp.isEmpty()) pair->up->write(std::exchange(pair->pendingUp, {}));
    });
    QObject::connect(down, &QTcpSocket::readyRead, [this, pair] { _fromClient(*pair); });
    QObject::connect(up, &QTcpSocket::readyRead, [pair] {
      if (pair->down && pair->up) pair->down->write(pair->up->readAll());
    });
    QObject::connect(down, &QTcpSocket::disconnected, [pair] {
      if (pair->up && !pair->stall) pair->up->disconnectFromHost();
    });
    QObject::connect(up, &QTcpSocket::disconnected, [pair] {
      if (pair->down) pair->down->disconnectFromHost();
    });
    up->connectToHost(QHostAddress::LocalHost, _upstreamPort);
  }

  void _fromClient(Pair& pair) {
    if (!pair.down || pair.stalled) return;
    QByteArray bytes;
    if (pair.stall) {
      // Only the request head, byte by byte: what follows it stays unread.
      while (!pair.head.endsWith("\r\n\r\n")) {
        char c;
        if (pair.down->read(&c, 1) != 1) return;
        pair.head += c;
      }
      bytes = pair.head;
      pair.stalled = true;
      // Little is taken in from here: the client's socket keeps the rest.
      pair.down->setReadBufferSize(4096);
      pair.down->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
      _shrinkClientSendBuffer(pair.down->peerPort());
    } else {
      bytes = pair.down->readAll();
    }
    if (pair.up && pair.up->state() == QAbstractSocket::ConnectedState) pair.up->write(bytes);
    else pair.pendingUp += bytes;
  }

  // The client runs in this process: its end of the connection gets a small
  // send buffer too, so it is full after a few messages.
  static void _shrinkClientSendBuffer(quint16 clientPort) {
    for (int fd = 3; fd < 4096; ++fd) {
      sockaddr_in local {};
      socklen_t length = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
          ntohs(local.sin_port) != clientPort)
        continue;
      const int bytes = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
  }

  quint16 _upstreamPort;
  QTcpServer _server;
  std::vector<std::shared_ptr<Pair>> _pairs;
  bool _stallNew = false;
};

}  // namespace norvo::testing
