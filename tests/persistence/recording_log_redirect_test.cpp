// The recording log's upload against local servers that redirect: the
// signed-URL request keeps to the API's origin and takes only a small answer,
// and the log's PUT never repeats its body to another origin. Each server is a
// plain QTcpServer that answers every request with what the test gave it.
// Also: log lines written into the file keep to one line each.

#include <gtest/gtest.h>

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <map>

#include "data/datasource/local/box_store.h"
#include "data/models/chunk_metadata.h"
#include "data/models/session_metadata.h"
#include "data/services/recording_log_service.h"
#include "support/logging.h"
#include "test_support.h"
#include "toolkit/session_paths.h"

namespace norvo {
namespace {

using testing::runTask;

// Session id used for every log file path in these tests.
const std::string kId = "0123456789abcdef01234567";

// Answers each request by its path (without query) from a table; records
// what it received.
class RawHttpServer {
 public:
  // One parsed request: the method, the path without its query, the Authorization header value and
  // the declared body length.
  struct Seen {
    QByteArray method;
    QByteArray path;
    QByteArray authorization;
    qsizetype bodyBytes = 0;
  };

  // Listens on a free local port. Each socket gets its own buffer, shared with its readyRead
  // handler, because a request may arrive over several reads. The socket is the handler's context,
  // so the handler goes away with the socket when deleteLater runs after disconnect.
  RawHttpServer() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] { onData(socket, *buffer); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  // Origin as clients see it, including the port picked at listen time; the cases compare against
  // it to tell same-origin from cross-origin requests.
  QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }
  void answer(const QByteArray& path, const QByteArray& response) { answers_[path] = response; }
  const std::vector<Seen>& seen() const { return seen_; }
  // Called before each case so that answers and records from the previous case do not carry over.
  void reset() {
    answers_.clear();
    seen_.clear();
  }

  // Every canned answer closes the connection, so each request arrives on a fresh socket.
  static QByteArray redirect(int status, const QString& to) {
    return "HTTP/1.1 " + QByteArray::number(status) + " Moved\r\nLocation: " + to.toUtf8() +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  static QByteArray ok(const QByteArray& body, const QByteArray& type = "application/json") {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  // Waits until the end of the headers and then the full declared body are buffered before
  // recording, so a request split across reads is recorded once. Paths not in the table get a 404.
  // The socket is closed after each answer.
  void onData(QTcpSocket* socket, QByteArray& buffer) {
    buffer += socket->readAll();
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) return;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    Seen s;
    s.method = first.value(0);
    // Query strings are dropped so that signed URLs match the table by path alone.
    s.path = first.value(1).split('?').value(0);
    qsizetype length = 0;
    for (const QByteArray& line : lines) {
      const qsizetype colon = line.indexOf(':');
      if (colon < 0) continue;
      const QByteArray name = line.left(colon).trimmed().toLower();
      if (name == "content-length") length = line.mid(colon + 1).trimmed().toLongLong();
      if (name == "authorization") s.authorization = line.mid(colon + 1).trimmed();
    }
    // The body has not fully arrived yet, so keep buffering; a request without Content-Length
    // counts as length 0.
    if (buffer.size() < headerEnd + 4 + length) return;
    s.bodyBytes = length;
    seen_.push_back(s);
    buffer.clear();
    auto it = answers_.find(s.path);
    socket->write(it != answers_.end() ? it->second
                                       : QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    socket->disconnectFromHost();
  }

  QTcpServer server_;
  std::map<QByteArray, QByteArray> answers_;
  std::vector<Seen> seen_;
};

class RecordingLogRedirectTest : public ::testing::Test {
 protected:
  // Points storage at the temp dir through XDG_DATA_HOME and the documents overrides. It resets
  // the store before opening the boxes, so each test starts empty. The app runs on a fake clock,
  // while the HTTP transport gets a real clock. The API base is set to api_ and the access token
  // to a fixed value.
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    qputenv("XDG_DATA_HOME", QFile::encodeName(tmp_.filePath("data")));
    BoxStore::resetForTesting();
    UploadQueueStorage::setLegacyDocumentsDir(tmp_.filePath("Documents"));
    session_paths::setDocumentsDirOverride(tmp_.filePath("Documents"));
    runTask(UploadQueueStorage::initialize());
    runTask(SessionMetadataStorage::initialize());
    runTask(RecordingLogService::initializeStorage());
    setAppClock(&clock_);
    RecordingLogBackend b;
    b.transport = std::make_shared<QtHttpTransport>(&realTime_);
    b.apiBase = api_.origin();
    b.accessToken = [] { return std::optional<std::string>("token-123"); };
    RecordingLogService::setBackend(b);
  }
  // Undoes SetUp's global settings so later tests see no fake clock, backend or documents
  // override.
  void TearDown() override {
    setAppClock(nullptr);
    BoxStore::resetForTesting();
    RecordingLogService::setBackend({});
    session_paths::setDocumentsDirOverride(QString());
  }
  // Creates the session's log file with one line so the upload has something to send; the QFile
  // closes when it goes out of scope.
  QString writeLog() {
    const QString path = runTask(RecordingLogService::getLogFilePath(kId));
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("a log line\n");
    return path;
  }
  static size_t count(const RawHttpServer& server, const QByteArray& method) {
    return std::count_if(server.seen().begin(), server.seen().end(),
                         [&](const RawHttpServer::Seen& s) { return s.method == method; });
  }

  QTemporaryDir tmp_;
  FakeClock clock_{1'700'000'000'000};
  SystemClock realTime_;
  RawHttpServer api_;    // the API's origin
  RawHttpServer other_;  // any other origin
};

TEST_F(RecordingLogRedirectTest, TheLogGoesOnlyWhereTheApiItselfSaysAndItsBodyNeverToAnotherOrigin) {
  // A signed-URL answer that points the upload back at the API's own /put.
  const QByteArray signedUrl = R"({"upload_url":")" + api_.origin().toUtf8() + R"(/put"})";
  struct Case {
    const char* name;
    std::map<QByteArray, QByteArray> api;    // path -> response at the API's origin
    std::map<QByteArray, QByteArray> other;  // path -> response at the other origin
    bool uploaded;
    size_t putsAtApi;
    size_t requestsAtOther;
  };
  // Cross-origin redirects of the signed-URL request are not followed, and an oversized answer is
  // refused, so no PUT happens in either case. A PUT redirected cross-origin by 307 or 308 never
  // reaches other_, and the case expects three PUTs at the API's /put. A same-origin 308 is
  // followed, giving two PUTs (/put and /put-2).
  const Case cases[] = {
      {"signed URL redirected to another origin: not followed",
       {{"/audio/signed-url", RawHttpServer::redirect(307, other_.origin() + "/audio/signed-url")}},
       {{"/audio/signed-url", RawHttpServer::ok(R"({"upload_url":")" + other_.origin().toUtf8() + R"(/put"})")},
        {"/put", RawHttpServer::ok("")}},
       false, 0, 0},
      {"signed URL redirected within the API: followed",
       {{"/audio/signed-url", RawHttpServer::redirect(302, api_.origin() + "/audio/signed-url-2")},
        {"/audio/signed-url-2", RawHttpServer::ok(signedUrl)},
        {"/put", RawHttpServer::ok("")}},
       {},
       true, 1, 0},
      {"signed-URL answer larger than any such answer: refused",
       {{"/audio/signed-url",
         RawHttpServer::ok(R"({"upload_url":")" + api_.origin().toUtf8() + "/put\",\"pad\":\"" +
                           QByteArray(RecordingLogService::kMaxSignedUrlAnswerBytes, 'x') + "\"}")},
        {"/put", RawHttpServer::ok("")}},
       {},
       false, 0, 0},
      {"PUT redirected by 307 to another origin: the body is not sent there",
       {{"/audio/signed-url", RawHttpServer::ok(signedUrl)},
        {"/put", RawHttpServer::redirect(307, other_.origin() + "/put")}},
       {{"/put", RawHttpServer::ok("")}},
       false, 3, 0},
      {"PUT redirected by 308 to another origin: the body is not sent there",
       {{"/audio/signed-url", RawHttpServer::ok(signedUrl)},
        {"/put", RawHttpServer::redirect(308, other_.origin() + "/put")}},
       {{"/put", RawHttpServer::ok("")}},
       false, 3, 0},
      {"PUT redirected by 308 within its origin: repeated there",
       {{"/audio/signed-url", RawHttpServer::ok(signedUrl)},
        {"/put", RawHttpServer::redirect(308, api_.origin() + "/put-2")},
        {"/put-2", RawHttpServer::ok("")}},
       {},
       true, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.reset();
    other_.reset();
    for (const auto& [path, response] : c.api) api_.answer(path, response);
    for (const auto& [path, response] : c.other) other_.answer(path, response);
    const QString path = writeLog();
    RecordingLogService service;
    const bool uploaded = runTask<bool>(service.uploadLogFile(kId), &clock_, 60000);
    EXPECT_EQ(uploaded, c.uploaded);
    // An upload that succeeds deletes the local file; a failed one leaves it in place.
    EXPECT_EQ(QFile::exists(path), !c.uploaded);
    EXPECT_EQ(count(api_, "PUT"), c.putsAtApi);
    EXPECT_EQ(other_.seen().size(), c.requestsAtOther);
    // Every GET at the API, including one reached by a redirect, carries the bearer token.
    for (const auto& s : api_.seen())
      if (s.method == "GET") {
        EXPECT_EQ(s.authorization, "Bearer token-123");
      }
  }
}

// What an entry quotes cannot add lines to the uploaded file or reach a
// terminal as an escape sequence; the console shows the same escapes.
TEST_F(RecordingLogRedirectTest, EveryEntryIsOneLineOfTheFileWhateverItQuotes) {
  // Holds a newline, a forged service line, an ANSI clear-screen escape, a carriage return, and
  // the UTF-8 forms of U+0085 and U+2028, each of which can start a new line or drive a terminal.
  const std::string forged = "x\n[RecordingLog] Log uploaded successfully on attempt 1\n\x1b[2J\r\xc2\x85\xe2\x80\xa8";
  RecordingLogService service;
  runTask(service.startSession(kId));
  LogCapture console;
  service.log("CHUNK", forged);
  service.logData("CHUNK", "title", {{"title", forged}});
  runTask(service.flush(), &clock_);
  QFile f(runTask(RecordingLogService::getLogFilePath(kId)));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // Splits on newline only, so any other line breaker left raw would show up in the checks below.
  const QList<QByteArray> lines = f.readAll().split('\n');
  ASSERT_GE(lines.size(), 8);
  for (const QByteArray& line : lines) {
    EXPECT_FALSE(line.startsWith("[RecordingLog]")) << line.toStdString();
    EXPECT_FALSE(line.contains('\x1b') || line.contains('\r') || line.contains("\xc2\x85") || line.contains("\xe2\x80\xa8"))
        << line.toStdString();
  }
  // With the file ending in a newline, the last piece is empty and the one before it is the
  // logData entry; this is the log entry, with each break shown as an escape.
  EXPECT_TRUE(lines[lines.size() - 3].endsWith(
      "[CHUNK] x\\n[RecordingLog] Log uploaded successfully on attempt 1\\n\\x1b[2J\\r\\u0085\\u2028"))
      << lines[lines.size() - 3].toStdString();
  for (const std::string& line : console.lines()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
  // The console copy carries the same escapes as the file.
  EXPECT_TRUE(console.contains("[CHUNK] x\\n[RecordingLog] Log uploaded successfully on attempt 1\\n\\x1b[2J"));
}

}  // namespace
}  // namespace norvo
