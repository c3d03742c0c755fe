#include "data/services/recording_log_service.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/app_model.h"
#include "data/datasource/local/box_store.h"
#include "data/models/session_metadata.h"
#include "data/services/connectivity_monitor.h"
#include "network_core/http_transport.h"
#include "support/file_links.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/logging.h"
#include "toolkit/callback_awaitable.h"
#include "toolkit/session_paths.h"

namespace norvo {

namespace {

std::shared_ptr<TextBox> g_pendingBox;

RecordingLogBackend& backendSlot() {
  static RecordingLogBackend b = [] {
    RecordingLogBackend d;
    const QString host = QStringLiteral(NORVO_API_HOST);
    const bool local = host.startsWith("localhost") || host.startsWith("127.");
    d.apiBase = (local ? "http://" : "https://") + host;
    d.accessToken = []() -> std::optional<std::string> {
      const auto token = AppModel::getAppToken();
      return token ? token->accessToken : std::nullopt;
    };
    return d;
  }();
  return b;
}

std::string repeat(const char* unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}
const std::string kRule = repeat("═", 59);
const std::string kUploadRule = repeat("─", 59);

std::string nowText() { return isoLocal(appClock().nowLocal()); }

// Session ids become file names: only plain id characters are accepted.
void requireValidSessionId(const std::string& id) {
  static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
  if (!re.match(QString::fromStdString(id)).hasMatch()) throw std::runtime_error("invalid session id");
}

// The names the log files get: a session id as `requireValidSessionId`
// takes it, and ".txt".
bool isLogFileName(const QString& name) {
  static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]{1,64}\\.txt$"));
  return re.match(name).hasMatch();
}

// The name of a recording session's log: the session's id (24 lower-case
// hexadecimal digits) and ".txt". Other names in the folder are not the
// app's (unless the pending uploads list them).
bool isSessionLogFileName(const QString& name) {
  return name.size() == 28 && name.endsWith(QLatin1String(".txt")) &&
         session_paths::isValidSessionId(name.left(24).toStdString());
}

bool pendingBoxUsable() { return g_pendingBox && g_pendingBox->isOpen(); }

void makePrivateDir(const QString& dir) {
  if (!QDir().mkpath(dir)) throw std::runtime_error("cannot create " + dir.toStdString());
  // A folder the user linked elsewhere keeps the permissions they gave it.
  if (!isSymbolicLink(dir))
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

}  // namespace

// One long-lived thread that runs jobs in the order they were posted.
class LogSyncThread {
 public:
  LogSyncThread() : thread_([this] { run(); }) {}
  ~LogSyncThread() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();  // jobs already posted still run
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(m_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

RecordingLogService::RecordingLogService() : alive_(std::make_shared<bool>(true)) {}

RecordingLogService::~RecordingLogService() {
  *alive_ = false;
  syncThread_.reset();
  if (sink_) {
    if (!buffer_.isEmpty()) sink_->write(buffer_);
    sink_->close();
  }
}

// Beside the chunk files, in the one documents folder the app writes to.
QString RecordingLogService::logsDir() {
  return QDir(session_paths::documentsDir()).filePath(QStringLiteral("recording_logs"));
}

void RecordingLogService::setBackend(RecordingLogBackend backend) { backendSlot() = std::move(backend); }
const RecordingLogBackend& RecordingLogService::backend() { return backendSlot(); }

QCoro::Task<QString> RecordingLogService::getLogFilePath(std::string sessionId) {
  requireValidSessionId(sessionId);
  co_return QDir(logsDir()).filePath(QString::fromStdString(sessionId) + ".txt");
}

// ---- Opening and closing ---------------------------------------------------

QCoro::Task<> RecordingLogService::startSession(std::string sessionId) { return open(std::move(sessionId), false); }

QCoro::Task<> RecordingLogService::resumeSession(std::string sessionId) { return open(std::move(sessionId), true); }

// The file's header and footer frame the session for whoever reads the file;
// the console has its own start and end lines, so they are debug there.
void RecordingLogService::headerLines(const char* title, const char* timeLabel, const QDateTime& time) {
  constexpr auto quiet = LogLevel::debug;
  log("SESSION", kRule, quiet);
  log("SESSION", title, quiet);
  log("SESSION", "Session ID: " + *sessionId_, quiet);
  log("SESSION", std::string(timeLabel) + isoLocal(time), quiet);
  log("SESSION", "Platform: windows", quiet);
  log("SESSION", kRule, quiet);
}

QCoro::Task<> RecordingLogService::open(std::string id, bool resume) {
  const auto alive = alive_;
  if (open_) {
    co_await endSession();
    if (!*alive) co_return;
  }
  sessionId_ = id;
  startTime_ = appClock().nowLocal();
  try {
    const QString path = co_await getLogFilePath(id);
    makePrivateDir(QFileInfo(path).absolutePath());
    // Appended to, then uploaded: only a file of ours with one name. A link
    // would write into (and later send) a file of the user's, and a FIFO
    // would hold this thread; either is set aside for a fresh file.
    const int fd = openOwnFileForAppend(path, "[RecordingLog]");
    auto file = std::make_unique<QFile>(path);
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
      ::close(fd);
      throw std::runtime_error(file->errorString().toStdString());
    }
    sink_ = std::move(file);
    logFile_ = path;
    open_ = true;
    if (pendingBoxUsable()) g_pendingBox->put(id, path.toStdString());
    if (resume)
      headerLines("Pending Upload Log Resumed", "Resume Time: ", startTime_);
    else
      headerLines("Recording Log Started", "Start Time: ", startTime_);
  } catch (const std::exception& e) {
    logLine(std::string(resume ? "[RecordingLog] Error resuming session: " : "[RecordingLog] Error starting session: ") +
            e.what());
    open_ = false;
  }
}

QCoro::Task<> RecordingLogService::endSession() {
  if (!open_ || !sessionId_) co_return;
  const auto alive = alive_;
  const QDateTime end = appClock().nowLocal();
  constexpr auto quiet = LogLevel::debug;
  log("SESSION", kRule, quiet);
  log("SESSION", "Recording Log Ended", quiet);
  log("SESSION", "End Time: " + isoLocal(end), quiet);
  if (startTime_.isValid()) {
    const int64_t seconds = startTime_.msecsTo(end) / 1000;
    log("SESSION", "Total Duration: " + std::to_string(seconds / 60) + "m " + std::to_string(seconds % 60) + "s", quiet);
  }
  log("SESSION", kRule, quiet);
  try {
    co_await waitForBackgroundFlush();
    if (!*alive) co_return;
    if (!buffer_.isEmpty() && sink_) {
      writeToSink(buffer_);
      buffer_.clear();
    }
    if (sink_) {
      if (!sink_->flush()) throw std::runtime_error(sink_->errorString().toStdString());
      ::fsync(sink_->handle());
      sink_->close();
    }
  } catch (const std::exception& e) {
    logLine(std::string("[RecordingLog] Error closing log file: ") + e.what());
  }
  sink_.reset();
  open_ = false;
  const std::string id = *sessionId_;
  co_await uploadLogFile(id);
  if (!*alive) co_return;
  sessionId_.reset();
  startTime_ = {};
  logFile_.clear();
}

// ---- Writing ---------------------------------------------------------------

void RecordingLogService::writeToSink(const QByteArray& bytes) {
  if (sink_->write(bytes) != bytes.size()) throw std::runtime_error(sink_->errorString().toStdString());
}

void RecordingLogService::log(const std::string& tag, const std::string& message, LogLevel level) {
  if (!open_ || !sink_) {
    logLine(lcRecording(), level, "[" + tag + "] " + message);
    return;
  }
  // One entry, one line, written as the console writes it: what the message
  // quotes (titles, service texts, error reasons) cannot start a line of its
  // own, nor carry a token, in the file that is uploaded.
  const QByteArray line =
      QByteArray::fromStdString("[" + nowText() + "] " + loggableLine("[" + tag + "] " + message) + "\n");
  try {
    if (flushing_) {
      buffer_.append(line);
    } else {
      writeToSink(line);
      if (++lineCounter_ >= 5) {
        lineCounter_ = 0;
        startBackgroundFlush();
      }
    }
    logLine(lcRecording(), level, "[" + tag + "] " + message);
  } catch (const std::exception& e) {
    logLine(std::string("[RecordingLog] Error writing log: ") + e.what());
  }
}

void RecordingLogService::logData(const std::string& tag, const std::string& message,
                                  const std::vector<std::pair<std::string, std::string>>& data, LogLevel level) {
  std::string text = message + " | ";
  bool first = true;
  for (const auto& [k, v] : data) {
    if (!first) text += ", ";
    first = false;
    text += k + "=" + v;
  }
  log(tag, text, level);
}

// Hands the written lines to the kernel now and syncs them to disk on the
// service's sync thread; lines logged meanwhile wait in `buffer_`.
void RecordingLogService::startBackgroundFlush() {
  if (!sink_) return;
  flushing_ = true;
  const bool handedOver = sink_->flush();
  const int fd = handedOver ? ::dup(sink_->handle()) : -1;
  std::weak_ptr<bool> alive = alive_;
  auto finish = [this, alive] {
    auto guard = alive.lock();
    if (!guard || !*guard) return;
    flushing_ = false;
    try {
      if (!buffer_.isEmpty() && sink_) {
        writeToSink(buffer_);
        buffer_.clear();
      }
    } catch (const std::exception& e) {
      logLine(std::string("[RecordingLog] Error writing log: ") + e.what());
    }
    auto waiters = std::move(flushWaiters_);
    for (auto& w : waiters) w();
  };
  if (!syncThread_) syncThread_ = std::make_unique<LogSyncThread>();
  syncThread_->post([fd, finish] {
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
    QMetaObject::invokeMethod(QCoreApplication::instance(), finish, Qt::QueuedConnection);
  });
}

QCoro::Task<> RecordingLogService::waitForBackgroundFlush() {
  if (!flushing_) co_return;
  co_await CallbackAwaitable<bool>(
      [this](std::function<void(bool)> done) { flushWaiters_.push_back([done] { done(true); }); });
}

QCoro::Task<> RecordingLogService::flush() {
  const auto alive = alive_;
  try {
    if (open_ && sink_) {
      co_await waitForBackgroundFlush();
      if (!*alive || !sink_) co_return;
      startBackgroundFlush();
      co_await waitForBackgroundFlush();
      if (!*alive) co_return;
    }
    lineCounter_ = 0;
  } catch (const std::exception& e) {
    logLine(std::string("[RecordingLog] Error flushing log: ") + e.what());
  }
}

// ---- Uploading -------------------------------------------------------------

QCoro::Task<bool> RecordingLogService::uploadCurrentLogs() {
  const auto alive = alive_;
  if (!open_ || !sessionId_) {
    logLine("[RecordingLog] Cannot upload current logs - session not active");
    co_return false;
  }
  const bool online = co_await ConnectivityMonitor::checkOnline();
  if (!*alive) co_return false;
  if (!online) {
    log("UPLOAD", "Offline - skipping intermediate log upload (will upload at end)");
    co_return false;
  }
  log("UPLOAD", kUploadRule, LogLevel::debug);
  log("UPLOAD", "Uploading intermediate logs (END button pressed)", LogLevel::debug);
  co_await flush();
  if (!*alive) co_return false;
  const bool ok = co_await upload(*sessionId_, UploadKind::intermediate);
  if (!*alive) co_return ok;
  // The upload's own console line said how it went.
  log("UPLOAD", std::string("Intermediate upload ") + (ok ? "✅ succeeded" : "❌ failed"), LogLevel::debug);
  log("UPLOAD", kUploadRule, LogLevel::debug);
  co_return ok;
}

QCoro::Task<bool> RecordingLogService::uploadLogFile(std::string sessionId) {
  return upload(std::move(sessionId), UploadKind::final);
}

QCoro::Task<bool> RecordingLogService::upload(std::string id, UploadKind kind) {
  const bool final = kind == UploadKind::final;
  try {
    const QString path = co_await getLogFilePath(id);
    // Only the log this app wrote is sent: never what a link names, and
    // never a FIFO that would hold the upload (and the event loop).
    std::string why;
    const int probe = openOwnFileForReading(path, why);
    if (probe >= 0) ::close(probe);
    if (probe < 0 && why == "missing") {
      if (final) {
        logLine("[RecordingLog] Log file not found: " + path.toStdString());
        if (pendingBoxUsable()) g_pendingBox->remove(id);
      } else {
        logLine("[RecordingLog] Log file not found for intermediate upload: " + path.toStdString());
      }
      co_return false;
    }
    if (probe < 0) {
      logLine("[RecordingLog] Log file " + path.toStdString() + " is " + why + ", not a log of the app; not uploaded");
      // Not retried at the next start either: the entry names no log of ours.
      if (final && pendingBoxUsable()) g_pendingBox->remove(id);
      co_return false;
    }
    // The steps of an upload that goes through are debug; retries, failures
    // and the outcome are not.
    logLine(lcRecording(), LogLevel::debug,
            (final ? "[RecordingLog] Uploading log file for session: " : "[RecordingLog] Intermediate upload for session: ") +
                id);

    std::optional<QUrl> url;
    for (int i = 1; i <= 3; ++i) {
      logLine(lcRecording(), LogLevel::debug, "[RecordingLog] Getting signed URL (attempt " + std::to_string(i) + "/3)");
      url = co_await _getSignedUrl(id);
      if (url) {
        logLine(lcRecording(), LogLevel::debug, "[RecordingLog] Got signed URL on attempt " + std::to_string(i));
        break;
      }
      if (i < 3) {
        logLine("[RecordingLog] Signed URL failed, retrying in " + std::to_string(2 * i) + "s...");
        co_await appClock().delay(2000 * i);
      }
    }
    if (!url) {
      logLine("[RecordingLog] Failed to get signed URL after 3 attempts");
      co_return false;
    }

    for (int i = 1; i <= 3; ++i) {
      logLine(lcRecording(), LogLevel::debug, "[RecordingLog] Uploading to GCS (attempt " + std::to_string(i) + "/3)");
      if (co_await _uploadToGcs(path, *url)) {
        if (final) {
          logLine("[RecordingLog] Log uploaded successfully on attempt " + std::to_string(i));
          if (pendingBoxUsable()) g_pendingBox->remove(id);
          QFile::remove(path);
        } else {
          logLine(lcRecording(), LogLevel::debug,
                  "[RecordingLog] Intermediate log uploaded successfully on attempt " + std::to_string(i));
        }
        co_return true;
      }
      if (i < 3) {
        logLine("[RecordingLog] GCS upload failed, retrying in " + std::to_string(2 * i) + "s...");
        co_await appClock().delay(2000 * i);
      }
    }
    logLine(final ? "[RecordingLog] GCS upload failed after 3 attempts"
                  : "[RecordingLog] Intermediate GCS upload failed after 3 attempts");
    co_return false;
  } catch (const std::exception& e) {
    logLine(std::string(final ? "[RecordingLog] Error uploading log: " : "[RecordingLog] Error in intermediate upload: ") +
            e.what());
    co_return false;
  }
}

QCoro::Task<std::optional<QUrl>> RecordingLogService::_getSignedUrl(std::string sessionId) {
  try {
    const RecordingLogBackend b = backend();
    if (b.refreshIfExpired) co_await b.refreshIfExpired();
    const std::optional<std::string> token = b.accessToken ? b.accessToken() : std::nullopt;
    if (!token || token->empty()) {
      logLine("[RecordingLog] No access token available");
      co_return std::nullopt;
    }
    QUrl url(b.apiBase + "/audio/signed-url");
    QUrlQuery query;
    query.addQueryItem("id", QString::fromStdString(sessionId));
    url.setQuery(query);
    HttpRequest req;
    req.url = url;
    req.headers = {{"accept", "application/json"}, {"Authorization", QByteArray::fromStdString("Bearer " + *token)}};
    req.timeoutMs = 30'000;
    // The API's answer chooses where the log goes: only the API's own origin
    // may give it, and only a small one.
    req.sameOriginRedirectsOnly = true;
    req.maxBodyBytes = kMaxSignedUrlAnswerBytes;
    auto transport = b.transport ? b.transport : QtHttpTransport::shared();
    const HttpResponse res = co_await transport->send(std::move(req));
    if (!res.completed()) throw std::runtime_error("request " + toString(res.error));
    if (*res.status != 200) {
      logLine("[RecordingLog] Signed URL request failed: " + std::to_string(*res.status));
      co_return std::nullopt;
    }
    const QByteArray type = res.header("Content-Type").toLower();
    std::string text;
    if (type.contains("charset=iso-8859-1") || type.contains("charset=latin1") || type.contains("charset=latin-1"))
      text = QString::fromLatin1(res.body).toStdString();
    else
      text = QString::fromUtf8(res.body).toStdString();
    const auto parsed = parseJson(text);
    if (!parsed || !parsed->is_object()) throw std::runtime_error("answer is not a JSON object");
    const Json& body = *parsed;
    if (!body.contains("upload_url")) co_return std::nullopt;
    const Json& u = body["upload_url"];
    if (!u.is_string()) throw std::runtime_error("upload_url is not text");
    if (u.get_ref<const std::string&>().size() > kMaxUploadUrlBytes) throw std::runtime_error("upload_url is too long");
    const QUrl uploadUrl(QString::fromStdString(u.get<std::string>()), QUrl::StrictMode);
    // Only a web URL may receive the log; anything else (a local file URL)
    // would let the answer write to this machine.
    if (!uploadUrl.isValid() || (uploadUrl.scheme() != "https" && uploadUrl.scheme() != "http") ||
        uploadUrl.host().isEmpty())
      throw std::runtime_error("upload_url is not an http(s) URL");
    co_return uploadUrl;
  } catch (const std::exception& e) {
    logLine(std::string("[RecordingLog] Error getting signed URL: ") + e.what());
    co_return std::nullopt;
  }
}

QCoro::Task<bool> RecordingLogService::_uploadToGcs(QString filePath, QUrl url) {
  try {
    std::string why;
    const int fd = openOwnFileForReading(filePath, why);
    if (fd < 0) throw std::runtime_error("the log file is " + why);
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
      ::close(fd);
      throw std::runtime_error(file.errorString().toStdString());
    }
    HttpRequest req;
    req.method = "PUT";
    req.url = std::move(url);
    // The signed URL carries its own authorisation: no token goes along.
    req.headers = {{"Content-Type", "text/plain"}};
    req.body = file.readAll();
    req.timeoutMs = 300'000;
    // A 307/308 repeats the PUT with its body: never to another origin than
    // the one the signed URL names.
    req.sameOriginRedirectsOnly = true;
    req.maxBodyBytes = kMaxSignedUrlAnswerBytes;
    auto transport = backend().transport ? backend().transport : QtHttpTransport::shared();
    const HttpResponse res = co_await transport->send(std::move(req));
    // Only the error kind is logged: transport texts can quote the signed URL.
    if (!res.completed()) throw std::runtime_error("request " + toString(res.error));
    if (*res.status < 200 || *res.status > 299) {
      logLine("[RecordingLog] GCS upload failed: " + std::to_string(*res.status));
      co_return false;
    }
    co_return true;
  } catch (const std::exception& e) {
    logLine(std::string("[RecordingLog] Error uploading to GCS: ") + e.what());
    co_return false;
  }
}

// ---- Start-up and wipe -----------------------------------------------------

QCoro::Task<> RecordingLogService::initializeStorage() {
  try {
    if (!pendingBoxUsable()) {
      g_pendingBox = BoxStore::openTextBox("pending_log_uploads");
      logLine("[RecordingLog] Storage initialized (" + std::to_string(g_pendingBox->length()) + " pending uploads)");
    }
  } catch (const std::exception& e) {
    logLine(std::string("[RecordingLog] Error initializing storage: ") + e.what());
  }
  co_return;
}

QCoro::Task<> RecordingLogService::uploadPendingLogs() {
  try {
    co_await initializeStorage();
    if (!pendingBoxUsable() || g_pendingBox->length() == 0) {
      logLine("[RecordingLog] No pending log uploads");
      co_return;
    }
    const std::vector<std::string> ids = g_pendingBox->keys();
    logLine("[RecordingLog] Found " + std::to_string(ids.size()) + " pending log uploads");
    RecordingLogService service;
    for (const std::string& id : ids) {
      const auto chunks = UploadQueueStorage::getChunksForSession(id);
      if (!chunks.empty()) {
        logLine("[RecordingLog] Skipping " + id + " - has " + std::to_string(chunks.size()) + " pending chunks");
        continue;
      }
      const auto session = SessionMetadataStorage::getSession(id);
      if (!session || session->endEventAckReceived) {
        logLine("[RecordingLog] Uploading completed session log: " + id);
        co_await service.uploadLogFile(id);
      } else {
        logLine("[RecordingLog] Skipping " + id + " - END event ACK not received yet");
      }
    }
  } catch (const std::exception& e) {
    logLine(std::string("[RecordingLog] Error uploading pending logs: ") + e.what());
  }
}

QCoro::Task<> RecordingLogService::clearAllLogs() {
  // The logs still listed were written here under their session's name.
  QSet<QString> listed;
  try {
    if (!pendingBoxUsable()) g_pendingBox = BoxStore::openTextBox("pending_log_uploads");
    for (const std::string& id : g_pendingBox->keys())
      if (isLogFileName(QString::fromStdString(id) + ".txt")) listed.insert(QString::fromStdString(id) + ".txt");
    g_pendingBox->clear();
    logLine("[RecordingLog] Cleared pending log uploads");
  } catch (const std::exception& e) {
    logLine(std::string("[RecordingLog] Error clearing pending uploads: ") + e.what());
  }
  try {
    const QString dir = logsDir();
    if (QFileInfo::exists(dir)) {
      // Only the logs this service wrote: the folder may be a link the user
      // made to a folder of their own, whose other files are theirs.
      OwnEntries logs;
      logs.file = [&listed](const QString& name) { return listed.contains(name) || isSessionLogFileName(name); };
      const OwnFilesRemoval removal = removeOwnFiles(dir, logs, true);
      if (!removal.failed.isEmpty()) throw std::runtime_error("could not delete every file");
      if (removal.kept.isEmpty())
        logLine("[RecordingLog] Deleted recording_logs directory");
      else
        logLine("[RecordingLog] Deleted the logs in recording_logs; " + std::to_string(removal.kept.size()) +
                " entries that are not logs of the app stay");
    }
  } catch (const std::exception& e) {
    logLine(std::string("[RecordingLog] Error deleting recording logs: ") + e.what());
  }
  co_return;
}

}  // namespace norvo
