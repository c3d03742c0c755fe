/*
 * Exercises the recording log service against a real loopback HTTP server. It covers the header
 * and footer lines, buffered flushing on one writer thread, private file modes, uploads through a
 * signed URL with retries, start-up uploads of pending logs, and what happens when something other
 * than the app's own file stands at a log path. SetUp points the data and documents folders into a
 * temporary dir, resets the box store, initializes the three storages, installs a fake clock and
 * serves the upload routes on a free port. TearDown undoes each static hook so no test sees
 * another's clock, backend, network state or folders. The helpers read a log back and check each
 * line's timestamped form.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QRegularExpression>

#include "audio_upload_routes.h"
#include "data/datasource/local/box_store.h"
#include "data/models/chunk_metadata.h"
#include "data/models/session_metadata.h"
#include "data/services/recording_log_service.h"
#include "support/file_links.h"
#include "support/logging.h"
#include "test_support.h"
#include "toolkit/session_paths.h"

namespace norvo {
namespace {

using testing::runTask;

// Session id shared by most tests; its log file path always comes from getLogFilePath, never built
// by hand.
const std::string kId = "0123456789abcdef01234567";

class RecordingLogTest : public ::testing::Test {
 protected:
  // The data-home variable and both documents overrides are set before the storages initialize, so
  // every store opens under the temporary dir. The fake clock is installed last, so log timestamps
  // and retry waits read clock_.
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    QCoreApplication::setApplicationName(QStringLiteral("norvo-persistence-test"));
    qputenv("XDG_DATA_HOME", QFile::encodeName(tmp_.filePath("data")));
    BoxStore::resetForTesting();
    UploadQueueStorage::setLegacyDocumentsDir(tmp_.filePath("Documents"));
    session_paths::setDocumentsDirOverride(tmp_.filePath("Documents"));
    runTask(UploadQueueStorage::initialize());
    runTask(SessionMetadataStorage::initialize());
    runTask(RecordingLogService::initializeStorage());
    setAppClock(&clock_);

    // Port 0 lets the OS pick a free port; listen answers 0 when it fails, hence the assert.
    port_ = server_.listen(QHostAddress::LocalHost, 0);
    ASSERT_NE(port_, 0);
    // Received logs land under tmp/service, which is where uploaded() reads them back.
    registerAudioUploadRoutes(server_, tmp_.filePath("service"), port_);
    useBackend(port_, "token-123");
  }
  // The clock is unset before clock_ is destroyed with the fixture, and the backend and network
  // state are cleared because they are static and would leak into the next test.
  void TearDown() override {
    setAppClock(nullptr);
    BoxStore::resetForTesting();
    RecordingLogService::setBackend({});
    ConnectivityMonitor::setSharedNetworkState(nullptr);
    session_paths::setDocumentsDirOverride(QString());
  }
  // The transport runs on the real clock, while waits the service makes through runTask(...,
  // &clock_) advance the fake one. The token is captured by value; nullopt hands the service no
  // token at all.
  void useBackend(quint16 port, std::optional<std::string> token) {
    RecordingLogBackend b;
    b.transport = std::make_shared<QtHttpTransport>(&realTime_);
    b.apiBase = QStringLiteral("http://127.0.0.1:%1").arg(port);
    b.accessToken = [token] { return token; };
    RecordingLogService::setBackend(b);
  }
  // Runs the coroutine to completion on the calling thread.
  static QString logPath(const std::string& id) { return runTask(RecordingLogService::getLogFilePath(id)); }
  // A missing file reads as no lines. The empty element after the final newline is dropped, so
  // "a\nb\n" gives ["a", "b"].
  static QStringList fileLines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    return lines;
  }
  // The messages of a log's lines, after checking the line form.
  static QStringList messages(const QStringList& lines) {
    // Capture 1 is the optional extra three microsecond digits, 2 the upper-case tag and 3 the
    // message. For example, "[2024-01-01T00:00:00.000] [CHUNK] earlier" becomes "CHUNK earlier".
    static const QRegularExpression form(
        QStringLiteral(R"(^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(\d{3})?\] \[([A-Z]+)\] (.*)$)"));
    QStringList out;
    for (const QString& l : lines) {
      const auto m = form.match(l);
      // A line that fails the form still adds an entry (an empty tag and message), so positions in
      // the result stay aligned with the file's lines.
      EXPECT_TRUE(m.hasMatch()) << l.toStdString();
      out << m.captured(2) + " " + m.captured(3);
    }
    return out;
  }
  // Empty when the server never received a log for this id.
  QString uploaded(const std::string& id) const {
    QFile f(tmp_.filePath("service/uploaded_logs/" + QString::fromStdString(id) + ".txt"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  QTemporaryDir tmp_;
  // Start time in milliseconds; the header's start time and the duration are derived from it.
  FakeClock clock_{1'700'000'000'000};
  SystemClock realTime_;
  QHttpServer server_;
  quint16 port_ = 0;
};

// Before startSession there is no file: the line reaches only the console, and the logs folder is
// not even created.
TEST_F(RecordingLogTest, WithoutAnOpenLogLinesGoOnlyToTheConsole) {
  RecordingLogService service;
  LogCapture log;
  service.log("CHUNK", "sent 3");
  // Console lines carry the tag and message without the timestamp.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[CHUNK] sent 3"});
  EXPECT_FALSE(QDir(RecordingLogService::logsDir()).exists());
}

TEST_F(RecordingLogTest, HeaderFooterAndDurationFormat) {
  // The rule that frames both the header and the footer: 59 copies of one character.
  const QString rule = QString(59, QChar(0x2550));
  {
    RecordingLogService service;
    runTask(service.startSession(kId));
    // Pairs follow " | " in the order given, joined by ", ".
    service.logData("CHUNK", "Queued", {{"chunkId", "c1"}, {"size", "16000"}});
    // 125,000 ms = 125 s = 2 min 5 s, which the footer shows as "2m 5s".
    clock_.advance(125'000);
    useBackend(port_, std::nullopt);  // upload fails: the file stays to be read
    runTask(service.endSession(), &clock_);
    EXPECT_FALSE(service.isOpen());
  }
  // Six header lines, one data line and five footer lines give twelve messages.
  const QStringList m = messages(fileLines(logPath(kId)));
  const QString start = QString::fromStdString(isoLocal(QDateTime::fromMSecsSinceEpoch(1'700'000'000'000)));
  const QString end = QString::fromStdString(isoLocal(QDateTime::fromMSecsSinceEpoch(1'700'000'125'000)));
  EXPECT_EQ(m, (QStringList{"SESSION " + rule, "SESSION Recording Log Started", "SESSION Session ID: " +
                                QString::fromStdString(kId),
                            "SESSION Start Time: " + start, "SESSION Platform: windows", "SESSION " + rule,
                            "CHUNK Queued | chunkId=c1, size=16000", "SESSION " + rule,
                            "SESSION Recording Log Ended", "SESSION End Time: " + end,
                            "SESSION Total Duration: 2m 5s", "SESSION " + rule}));
  EXPECT_EQ(QFile::permissions(RecordingLogService::logsDir()) & 0x0077, 0);  // no group/other access

  // Starting the same session again appends a fresh header to the old content.
  RecordingLogService again;
  // The resume header is six lines added after the old twelve, so the file grows to 18 with the
  // old content unchanged at the front.
  runTask(again.resumeSession(kId));
  // Lines written after the first flush wait in memory, so this flush is what puts the new header
  // on disk.
  runTask(again.flush());
  const QStringList m2 = messages(fileLines(logPath(kId)));
  ASSERT_EQ(m2.size(), m.size() + 6);
  EXPECT_EQ(m2.mid(0, m.size()), m);
  EXPECT_EQ(m2[m.size() + 1], "SESSION Pending Upload Log Resumed");
}

TEST_F(RecordingLogTest, LinesWrittenDuringAFlushFollowItInOrder) {
  RecordingLogService service;
  runTask(service.startSession(kId));
  // The fifth header line started a flush; everything since waits for it.
  EXPECT_EQ(fileLines(logPath(kId)).size(), 5);
  for (int i = 0; i < 12; ++i) service.log("CHUNK", "line " + std::to_string(i));
  // While that flush runs, new lines stay buffered rather than racing it to the file.
  EXPECT_EQ(fileLines(logPath(kId)).size(), 5);
  runTask(service.flush());
  const QStringList m = messages(fileLines(logPath(kId)));
  // The header's six lines plus the twelve logged ones; the logged lines start at index 6, in the
  // order they were written.
  ASSERT_EQ(m.size(), 18);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(m[6 + i], QStringLiteral("CHUNK line %1").arg(i));
}

// The threads of this process, by id.
std::set<QString> threadIds() {
  const auto list = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  return {list.begin(), list.end()};
}

// Flushing once before taking `before` ensures the writer thread already exists. Sampling after
// every line catches threads that start and end between samples.
TEST_F(RecordingLogTest, OneLongLivedThreadSyncsEveryFlush) {
  RecordingLogService service;
  runTask(service.startSession(kId));
  runTask(service.flush());
  const auto before = threadIds();
  std::set<QString> seen;
  for (int i = 0; i < 60; ++i) {
    service.log("CHUNK", "line " + std::to_string(i));
    const auto now = threadIds();
    seen.insert(now.begin(), now.end());
    // Fires at i = 4, 9, …, 59: twelve event drains, each letting one flush run.
    if (i % 5 == 4) testing::drainEvents(2);
  }
  runTask(service.flush());
  std::vector<QString> added;
  std::set_difference(seen.begin(), seen.end(), before.begin(), before.end(), std::back_inserter(added));
  EXPECT_TRUE(added.empty()) << added.size() << " threads came and went for 12 flushes";
  const QStringList m = messages(fileLines(logPath(kId)));
  // 6 header lines + 60 logged = 66.
  ASSERT_EQ(m.size(), 66);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(m[6 + i], QStringLiteral("CHUNK line %1").arg(i));
}

TEST_F(RecordingLogTest, EndSessionUploadsThroughTheSignedUrlWithoutTheToken) {
  LogCapture log;
  RecordingLogService service;
  runTask(service.startSession(kId));
  service.log("END", "ack received");
  const QString path = logPath(kId);
  // With the token set, the footer is written, the file is uploaded, and on success the file is
  // removed.
  runTask(service.endSession(), &clock_);

  // The storage target refuses requests that carry a token, so this upload
  // went without one.
  EXPECT_TRUE(uploaded(kId).contains("[END] ack received"));
  EXPECT_TRUE(uploaded(kId).contains("Recording Log Ended"));
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_TRUE(log.contains("[RecordingLog] Log uploaded successfully on attempt 1"));
  // No console line may leak the signed URL's signature or the access token.
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.find("sig="), std::string::npos) << l;
    EXPECT_EQ(l.find("token-123"), std::string::npos) << l;
  }
  // Its pending entry is gone: nothing is left for the next start.
  log.clear();
  // A successful upload also drops the pending entry, so start-up finds nothing to send.
  runTask(RecordingLogService::uploadPendingLogs(), &clock_);
  EXPECT_TRUE(log.contains("[RecordingLog] No pending log uploads"));
}

// A fake server counts signed-URL GETs and PUTs and answers each with a status the current case
// sets. It also records whether any PUT carried an authorization header.
TEST_F(RecordingLogTest, UploadStatusesDecideSuccess) {
  QHttpServer fake;
  int signedStatus = 200, putStatus = 200, gets = 0, puts = 0;
  bool putHadAuth = false;
  const quint16 port = fake.listen(QHostAddress::LocalHost, 0);
  ASSERT_NE(port, 0);
  fake.route(QStringLiteral("/audio/signed-url"), QHttpServerRequest::Method::Get, [&](const QHttpServerRequest&) {
    ++gets;
    // The signed URL points back at this same server's /put route.
    const QByteArray body = QStringLiteral(R"({"upload_url":"http://127.0.0.1:%1/put"})").arg(port).toUtf8();
    return QHttpServerResponse(QByteArrayLiteral("application/json"), body,
                               static_cast<QHttpServerResponse::StatusCode>(signedStatus));
  });
  fake.route(QStringLiteral("/put"), QHttpServerRequest::Method::Put, [&](const QHttpServerRequest& req) {
    ++puts;
    // HTTP header names are case-insensitive, so any spelling of authorization counts.
    for (const auto& [k, v] : req.headers()) putHadAuth |= k.compare("authorization", Qt::CaseInsensitive) == 0;
    return QHttpServerResponse(static_cast<QHttpServerResponse::StatusCode>(putStatus));
  });
  useBackend(port, "token-123");

  struct Case {
    int signedStatus, putStatus;
    bool ok;
    int gets, puts;
    int64_t waitedMs;
  };
  // Traces: 200/204 succeeds with one GET and one PUT and no wait. A 201 from the signed-URL route
  // fails: three GETs, no PUT, 6000 ms of fake waiting. 200/500 fetches the URL once, tries the
  // PUT three times and also waits 6000 ms. The final 200/200 shows an earlier failure leaves
  // nothing that blocks a later success.
  for (const Case& c : {Case{200, 204, true, 1, 1, 0}, Case{201, 200, false, 3, 0, 6000},
                        Case{200, 500, false, 1, 3, 6000}, Case{200, 200, true, 1, 1, 0}}) {
    SCOPED_TRACE(std::to_string(c.signedStatus) + "/" + std::to_string(c.putStatus));
    // No session ran here, so the folder and the file are made directly.
    QDir().mkpath(RecordingLogService::logsDir());
    QFile f(logPath(kId));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("a line\n");
    f.close();
    signedStatus = c.signedStatus;
    putStatus = c.putStatus;
    gets = puts = 0;
    // Waits pass on the fake clock, so the difference is exactly the retry delay taken.
    const int64_t before = clock_.nowMs();
    RecordingLogService service;
    EXPECT_EQ(runTask(service.uploadLogFile(kId), &clock_), c.ok);
    EXPECT_EQ(gets, c.gets);
    EXPECT_EQ(puts, c.puts);
    EXPECT_EQ(clock_.nowMs() - before, c.waitedMs);
    // The file is kept only when the upload failed.
    EXPECT_EQ(QFile::exists(logPath(kId)), !c.ok);
  }
  EXPECT_FALSE(putHadAuth);
}

// A file URL, a non-HTTP scheme and an HTTP URL without a host are each refused before anything is
// sent.
TEST_F(RecordingLogTest, OnlyAWebAddressMayReceiveTheLog) {
  QHttpServer fake;
  const quint16 port = fake.listen(QHostAddress::LocalHost, 0);
  ASSERT_NE(port, 0);
  const QString target = tmp_.filePath("written-by-the-answer.txt");
  QString uploadUrl;
  fake.route(QStringLiteral("/audio/signed-url"), QHttpServerRequest::Method::Get, [&](const QHttpServerRequest&) {
    // uploadUrl is captured by reference, so each loop pass changes what the route answers.
    return QHttpServerResponse(QByteArrayLiteral("application/json"),
                               (R"({"upload_url":")" + uploadUrl + R"("})").toUtf8());
  });
  useBackend(port, "token-123");
  for (const QString& url : {QUrl::fromLocalFile(target).toString(), QStringLiteral("ftp://127.0.0.1/log"),
                             QStringLiteral("http:///no-host")}) {
    SCOPED_TRACE(url.toStdString());
    uploadUrl = url;
    QDir().mkpath(RecordingLogService::logsDir());
    QFile f(logPath(kId));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("a line\n");
    f.close();
    LogCapture log;
    RecordingLogService service;
    EXPECT_FALSE(runTask(service.uploadLogFile(kId), &clock_));
    EXPECT_TRUE(log.contains("upload_url is not an http(s) URL"));
    // The file URL's target must never be created by the upload.
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_TRUE(QFile::exists(logPath(kId)));
  }
}

// With the network kind set to none, the intermediate upload returns false. Instead of sending
// anything, it writes its reason into the log itself.
TEST_F(RecordingLogTest, IntermediateUploadOfflineWritesItsLineAndSendsNothing) {
  auto state = std::make_shared<testing::FakeNetworkState>();
  state->kinds = {ConnectionKind::none};
  ConnectivityMonitor::setSharedNetworkState(state);
  RecordingLogService service;
  runTask(service.startSession(kId));
  EXPECT_FALSE(runTask(service.uploadCurrentLogs()));
  // The skip line is buffered like any other, so it reaches the file only after this flush.
  runTask(service.flush());
  EXPECT_EQ(messages(fileLines(logPath(kId))).back(),
            "UPLOAD Offline - skipping intermediate log upload (will upload at end)");
  EXPECT_TRUE(uploaded(kId).isEmpty());
}

// Of four leftover logs, the one with a queued chunk and the one whose END acknowledgement is
// missing are skipped. The one with no session record and the acknowledged one are uploaded.
TEST_F(RecordingLogTest, StartUpUploadsOnlyLogsOfFinishedSessions) {
  const std::string withChunks = "aaaaaaaaaaaaaaaaaaaaaaaa", noRecord = "bbbbbbbbbbbbbbbbbbbbbbbb",
                    notAcked = "cccccccccccccccccccccccc", acked = "dddddddddddddddddddddddd";
  // Each start records a pending upload, and the flush writes its header; without endSession, the
  // entry stays.
  for (const auto& id : {withChunks, noRecord, notAcked, acked}) {
    RecordingLogService s;
    runTask(s.startSession(id));
    runTask(s.flush());
  }  // closed without endSession, as after a crash: the entries stay
  // The chunk's session id ties it to withChunks, giving that session one pending chunk.
  runTask(UploadQueueStorage::addChunk(
      std::make_shared<ChunkMetadata>(withChunks + "_1", withChunks, "/x.raw", 1, QDateTime::currentDateTime())));
  auto session = [](const std::string& id, bool ackReceived) {
    // ackReceived fills the record's END acknowledgement flag.
    return std::make_shared<SessionMetadata>(id, "t", QDateTime::currentDateTime(), 1, true, ackReceived, 1);
  };
  runTask(SessionMetadataStorage::saveSession(session(notAcked, false)));
  runTask(SessionMetadataStorage::saveSession(session(acked, true)));

  LogCapture log;
  runTask(RecordingLogService::uploadPendingLogs(), &clock_);
  EXPECT_TRUE(log.contains("[RecordingLog] Found 4 pending log uploads"));
  EXPECT_TRUE(log.contains("[RecordingLog] Skipping " + withChunks + " - has 1 pending chunks"));
  EXPECT_TRUE(log.contains("[RecordingLog] Skipping " + notAcked + " - END event ACK not received yet"));
  for (const auto& id : {noRecord, acked}) {
    EXPECT_TRUE(log.contains("[RecordingLog] Uploading completed session log: " + id));
    EXPECT_TRUE(uploaded(id).contains("Recording Log Started"));
    EXPECT_FALSE(QFile::exists(logPath(id)));
  }
  for (const auto& id : {withChunks, notAcked}) {
    EXPECT_TRUE(uploaded(id).isEmpty());
    EXPECT_TRUE(QFile::exists(logPath(id)));
  }
  log.clear();
  // The two skipped logs remain pending for the next run.
  runTask(RecordingLogService::uploadPendingLogs(), &clock_);
  EXPECT_TRUE(log.contains("[RecordingLog] Found 2 pending log uploads"));

  log.clear();
  // Clearing removes the pending entries and the whole logs folder.
  runTask(RecordingLogService::clearAllLogs());
  EXPECT_TRUE(log.contains("[RecordingLog] Cleared pending log uploads"));
  EXPECT_FALSE(QDir(RecordingLogService::logsDir()).exists());
}

// Ends the test program instead of letting a blocked step (an open or a read
// of a FIFO) hang the run.
class Watchdog {
 public:
  // The thread waits up to `limit` for done_. The predicate covers spurious wakeups and a notify
  // that comes before the wait starts. On timeout it aborts the whole process, since the blocked
  // test thread cannot be unwound from here.
  Watchdog(std::chrono::seconds limit, std::string what)
      : thread_([this, limit, what] {
          std::unique_lock lock(m_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: %s did not finish within %lld s\n", what.c_str(),
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  // done_ is set under the mutex before notifying, so the waiting thread cannot miss it. The join
  // keeps the members alive until that thread has left.
  ~Watchdog() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last, so the mutex, condition variable and flag are constructed before the thread
  // starts using them.
  std::thread thread_;
};

// lstat does not follow symbolic links, so a link is reported as itself. On failure the mode is 0,
// which matches no S_IS* test.
struct stat lstatOf(const QString& path) {
  struct stat info {};
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) info.st_mode = 0;
  return info;
}

// Empty when the path cannot be opened.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// What can stand at a session's log path instead of a log of the app's,
// planted beside a file of the user's (`user`, "mine", 0644).
struct Planted {
  const char* name;
  std::function<void(const QString& at, const QString& user)> plant;
  const char* why;                            // how the set-aside line names it
  std::function<bool(const struct stat&)> is;  // what the set-aside entry still is
};

// Built once, on first use. Each plant needs the name free: link, mkfifo and bind all fail on an
// existing path. The hard link shows two names for the user's inode. The dangling link points at
// user + ".new", which must never be created.
const std::vector<Planted>& plantedEntries() {
  static const std::vector<Planted> rows = {
      {"hard link to the user's file",
       [](const QString& at, const QString& user) { ASSERT_EQ(::link(QFile::encodeName(user), QFile::encodeName(at)), 0); },
       "a hard link (2 names for one file)", [](const struct stat& s) { return S_ISREG(s.st_mode) && s.st_nlink == 2; }},
      {"FIFO", [](const QString& at, const QString&) { ASSERT_EQ(::mkfifo(QFile::encodeName(at), 0600), 0); }, "a FIFO",
       [](const struct stat& s) { return S_ISFIFO(s.st_mode); }},
      {"symbolic link to the user's file",
       [](const QString& at, const QString& user) { ASSERT_TRUE(QFile::link(user, at)); }, "a symbolic link",
       [](const struct stat& s) { return S_ISLNK(s.st_mode); }},
      {"dangling symbolic link",
       [](const QString& at, const QString& user) { ASSERT_TRUE(QFile::link(user + ".new", at)); }, "a symbolic link",
       [](const struct stat& s) { return S_ISLNK(s.st_mode); }},
      {"folder",
       [](const QString& at, const QString&) {
         ASSERT_TRUE(QDir().mkpath(at));
         QFile f(at + "/inside.txt");
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         f.write("mine");
       },
       "a folder", [](const struct stat& s) { return S_ISDIR(s.st_mode); }},
      {"socket",
       [](const QString& at, const QString&) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr {};
         addr.sun_family = AF_UNIX;
         const QByteArray native = QFile::encodeName(at);
         // The path must fit in sun_path with room for the terminating zero that the zeroed
         // address supplies.
         ASSERT_LT(static_cast<size_t>(native.size()), sizeof(addr.sun_path));
         std::memcpy(addr.sun_path, native.constData(), static_cast<size_t>(native.size()));
         // bind leaves a socket file at the path, and it remains after the descriptor is closed.
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
         ::close(fd);
       },
       "a socket", [](const struct stat& s) { return S_ISSOCK(s.st_mode); }},
  };
  return rows;
}

// For each planted entry, opening the log must move it to the next free ".aside-N" name untouched,
// then create a fresh private file.
TEST_F(RecordingLogTest, OnlyAFileOfTheAppWithOneNameIsAppendedToAnythingElseIsSetAside) {
  const QString user = tmp_.filePath("user/notes.txt");
  for (const Planted& row : plantedEntries()) {
    SCOPED_TRACE(row.name);
    QDir(tmp_.filePath("user")).removeRecursively();
    QDir(RecordingLogService::logsDir()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(tmp_.filePath("user")));
    ASSERT_TRUE(QDir().mkpath(RecordingLogService::logsDir()));
    {
      QFile f(user);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("mine");
    }
    // The user's file starts at 0644, so a change made through a link would show in its mode.
    ASSERT_TRUE(QFile::setPermissions(user, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                                QFileDevice::ReadOther));
    const QString path = logPath(kId);
    // The first free name beside it is taken by a file of the user's too.
    {
      QFile taken(path + ".aside-1");
      ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
      taken.write("taken");
    }
    row.plant(path, user);
    // An ASSERT inside the plant lambda returns only from the lambda, so the test stops here
    // itself.
    if (::testing::Test::HasFatalFailure()) return;

    LogCapture log;
    {
      // Opening a FIFO for writing blocks until a reader opens it, which is why the start runs
      // under a watchdog.
      Watchdog watchdog(std::chrono::seconds(20), std::string("opening the log over a ") + row.name);
      RecordingLogService service;
      runTask(service.startSession(kId));
      EXPECT_TRUE(service.isOpen());
      service.log("CHUNK", "written");
      runTask(service.flush());
    }
    // A fresh file of ours took the name.
    const struct stat fresh = lstatOf(path);
    EXPECT_TRUE(S_ISREG(fresh.st_mode));
    EXPECT_EQ(fresh.st_nlink, 1u);
    // 07777 keeps the permission and special bits, so the fresh file must be exactly owner
    // read/write.
    EXPECT_EQ(fresh.st_mode & 07777, 0600u);
    EXPECT_TRUE(messages(fileLines(path)).contains("CHUNK written"));
    // What stood there went to the next free name, as it was.
    const QString aside = path + ".aside-2";
    // On failure, the mode prints in octal so the file type bits are readable.
    EXPECT_TRUE(row.is(lstatOf(aside))) << std::oct << lstatOf(aside).st_mode;
    EXPECT_EQ(readAll(path + ".aside-1"), "taken");
    EXPECT_TRUE(log.contains("[RecordingLog] " + path.toStdString() + " was " + row.why + ": set aside as " +
                             aside.toStdString() + ", left as it was; a fresh file takes its place"));
    // The user's file is untouched, and nothing was made where a link pointed.
    EXPECT_EQ(readAll(user), "mine");
    EXPECT_EQ(lstatOf(user).st_mode & 07777, 0644u);
    EXPECT_FALSE(QFile::exists(user + ".new"));
    if (S_ISDIR(lstatOf(aside).st_mode)) {
      EXPECT_EQ(readAll(aside + "/inside.txt"), "mine");
    }
  }

  // A log of ours keeps its content, and its mode becomes private.
  QDir(RecordingLogService::logsDir()).removeRecursively();
  ASSERT_TRUE(QDir().mkpath(RecordingLogService::logsDir()));
  {
    QFile f(logPath(kId));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[2024-01-01T00:00:00.000] [CHUNK] earlier\n");
  }
  ASSERT_TRUE(QFile::setPermissions(logPath(kId), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ReadGroup | QFileDevice::ReadOther));
  LogCapture log;
  RecordingLogService service;
  runTask(service.resumeSession(kId));
  runTask(service.flush());
  // Resuming appends, so the earlier line stays first.
  EXPECT_EQ(messages(fileLines(logPath(kId))).first(), "CHUNK earlier");
  EXPECT_EQ(lstatOf(logPath(kId)).st_mode & 07777, 0600u);
  EXPECT_FALSE(QFile::exists(logPath(kId) + ".aside-1"));
  EXPECT_FALSE(log.contains("set aside"));
}

// Upload must refuse any entry that is not the app's own log and leave it as found. It must also
// drop the pending entry so start-up does not retry it.
TEST_F(RecordingLogTest, TheUploadReadsOnlyALogOfTheApp) {
  const QString user = tmp_.filePath("user/notes.txt");
  for (const Planted& row : plantedEntries()) {
    SCOPED_TRACE(row.name);
    QDir(tmp_.filePath("user")).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(tmp_.filePath("user")));
    {
      QFile f(user);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("mine");
    }
    // A log was started (so its upload is listed), then its file replaced.
    {
      RecordingLogService s;
      runTask(s.startSession(kId));
      runTask(s.flush());
    }
    const QString path = logPath(kId);
    // Removed so the plant can take the name.
    ASSERT_TRUE(QFile::remove(path));
    row.plant(path, user);
    if (::testing::Test::HasFatalFailure()) return;

    LogCapture log;
    {
      Watchdog watchdog(std::chrono::seconds(20), std::string("uploading a log that is a ") + row.name);
      RecordingLogService service;
      EXPECT_FALSE(runTask(service.uploadLogFile(kId), &clock_));
    }
    EXPECT_TRUE(uploaded(kId).isEmpty());
    EXPECT_TRUE(log.contains("[RecordingLog] Log file " + path.toStdString() + " is " + row.why +
                             ", not a log of the app; not uploaded"));
    EXPECT_TRUE(row.is(lstatOf(path))) << "left as it was";
    EXPECT_EQ(readAll(user), "mine");
    // Not tried again at the next start.
    log.clear();
    runTask(RecordingLogService::uploadPendingLogs(), &clock_);
    EXPECT_TRUE(log.contains("[RecordingLog] No pending log uploads"));
    // Cleared so the next row starts with no logs and no leftover folder.
    QDir(RecordingLogService::logsDir()).removeRecursively();
  }
}

}  // namespace
}  // namespace norvo
