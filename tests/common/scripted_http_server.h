#pragma once
// A loopback HTTP/1.1 server over a plain QTcpServer that answers each
// request as the test's handler says, including the ways a real answer goes
// wrong after its headers: a body shorter than its Content-Length, a reset
// mid-body, a body that does not decompress, a compressed stream cut inside
// whole framing. Bodies may go out compressed (gzip, deflate) and framed by
// Content-Length or in chunks. An answer may be held: it is
// not sent until the test releases it, so a test can act while a request is
// on the wire.

#include <sys/socket.h>
#include <zlib.h>

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <memory>
#include <vector>

namespace norvo::testing {

class ScriptedHttpServer {
 public:
  struct Request {
    QByteArray method;
    QByteArray target;  // path and query as sent
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray header(const QByteArray& name) const {
      for (const auto& [k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
      return {};
    }
    QByteArray path() const { return target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?')); }
  };
  enum class Ending {
    whole,              // the announced body, then the connection closes
    cutShort,           // half of the announced body, then an orderly close
    resetAfterHeaders,  // the headers and a few bytes, then a reset
    badCompression,     // "Content-Encoding: gzip" over bytes that are not gzip
    streamCut,          // the compressed stream stops early (see `cutStreamAt`), inside
                        // whole framing: a Content-Length of the cut, or chunks
                        // ending in the final one; then an orderly close
  };
  enum class Compression {
    none,
    gzip,
    deflate,      // "deflate" as a zlib stream
    bareDeflate,  // "deflate" as the bare deflate data some servers send
  };
  struct Answer {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    Ending ending = Ending::whole;
    Compression compression = Compression::none;
    bool chunked = false;  // chunks (and the final one) instead of a Content-Length
    // For `streamCut`: how many compressed bytes go out; half when negative,
    // counted from the end when below -1 (-9: all but the last 8 bytes).
    qsizetype cutStreamAt = -1;
    bool hold = false;  // sent only when the test calls release()
  };

  static QByteArray compress(const QByteArray& plain, Compression c) {
    if (c == Compression::none) return plain;
    const int windowBits = c == Compression::gzip ? 16 + MAX_WBITS : c == Compression::deflate ? MAX_WBITS : -MAX_WBITS;
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(qsizetype(deflateBound(&zs, uLong(plain.size()))) + 32, Qt::Uninitialized);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.constData()));
    zs.avail_in = uInt(plain.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(qsizetype(zs.total_out));
    deflateEnd(&zs);
    return out;
  }
  using Handler = std::function<Answer(const Request&)>;

  explicit ScriptedHttpServer(Handler handler) : handler_(std::move(handler)) {
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) accept(s);
    });
  }
  ~ScriptedHttpServer() {
    for (auto& c : connections_)
      if (c->socket) c->socket->abort();
  }

  quint16 listen() { return server_.listen(QHostAddress::LocalHost, 0) ? server_.serverPort() : 0; }
  quint16 port() const { return server_.serverPort(); }
  // Requests seen so far, in order of arrival.
  const std::vector<Request>& requests() const { return requests_; }
  int held() const {
    int n = 0;
    for (const auto& c : connections_) n += c->held && c->socket ? 1 : 0;
    return n;
  }
  // Sends every held answer.
  void release() {
    for (auto& c : connections_)
      if (c->held && c->socket) {
        c->held = false;
        send(*c);
      }
  }

 private:
  struct Connection {
    QPointer<QTcpSocket> socket;
    QByteArray buffer;
    Answer answer;
    bool held = false;
    bool answered = false;
  };

  void accept(QTcpSocket* socket) {
    auto c = std::make_shared<Connection>();
    c->socket = socket;
    connections_.push_back(c);
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, c] {
      c->buffer += c->socket->readAll();
      const qsizetype end = c->buffer.indexOf("\r\n\r\n");
      if (end < 0 || c->answered) return;
      Request r;
      const QList<QByteArray> lines = c->buffer.left(end).split('\n');
      const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
      r.method = first.value(0);
      r.target = first.value(1);
      qsizetype length = 0;
      for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon < 0) continue;
        r.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
      }
      length = r.header("Content-Length").toLongLong();
      if (c->buffer.size() < end + 4 + length) return;  // the body is still coming
      c->answered = true;
      r.body = c->buffer.mid(end + 4, length);
      requests_.push_back(r);
      c->answer = handler_(r);
      if (c->answer.hold) {
        c->held = true;
        return;
      }
      send(*c);
    });
  }

  static QByteArray reason(int status) { return status < 400 ? "OK" : "Error"; }

  void send(Connection& c) {
    QTcpSocket* s = c.socket;
    if (!s) return;
    const Answer& a = c.answer;
    QByteArray body = compress(a.body, a.compression);
    if (a.ending == Ending::streamCut)
      body = body.left(a.cutStreamAt >= 0 ? a.cutStreamAt
                                          : a.cutStreamAt == -1 ? body.size() / 2 : body.size() + a.cutStreamAt + 1);
    QByteArray head = "HTTP/1.1 " + QByteArray::number(a.status) + " " + reason(a.status) + "\r\n";
    head += "Content-Type: " + a.contentType + "\r\n";
    if (a.ending == Ending::badCompression || a.compression == Compression::gzip) head += "Content-Encoding: gzip\r\n";
    if (a.compression == Compression::deflate || a.compression == Compression::bareDeflate)
      head += "Content-Encoding: deflate\r\n";
    if (a.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
      body = QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n0\r\n\r\n";
    } else {
      head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    switch (a.ending) {
      case Ending::whole:
      case Ending::badCompression:
      case Ending::streamCut:
        s->write(head + body);
        s->disconnectFromHost();
        break;
      case Ending::cutShort:
        s->write(head + body.left(body.size() / 2));
        s->disconnectFromHost();
        break;
      case Ending::resetAfterHeaders: {
        s->write(head + body.left(8));
        s->flush();
        s->waitForBytesWritten(1000);
        // A zero linger turns the close into a reset.
        const linger noLinger{1, 0};
        ::setsockopt(int(s->socketDescriptor()), SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
        s->abort();
        break;
      }
    }
  }

  Handler handler_;
  QTcpServer server_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<Request> requests_;
};

}  // namespace norvo::testing
