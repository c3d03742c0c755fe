#pragma once
// The plain-text log of one recording session, written by the recorder and
// the upload path, and its upload to the service through a signed URL.
// Lines are written behind: the file is flushed (and synced) after every
// fifth line; lines that arrive while a flush runs wait in memory and follow
// it, in order.

#include <QCoroTask>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <QUrl>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/logging.h"

namespace norvo {

class HttpTransport;
class LogSyncThread;

// What the upload needs of the backend side. The defaults use the build's
// API host and the shared transport; `accessToken` and `refreshIfExpired`
// are hooks that the app's session store wires at start-up.
struct RecordingLogBackend {
  std::shared_ptr<HttpTransport> transport;
  QString apiBase;  // "http(s)://host[:port]" without a trailing slash
  std::function<std::optional<std::string>()> accessToken;
  std::function<QCoro::Task<>()> refreshIfExpired;
};

class RecordingLogService {
 public:
  // The signed-URL answer is one small JSON object, and the storage's answer
  // to the PUT is not read: larger bodies end the request.
  static constexpr int64_t kMaxSignedUrlAnswerBytes = 64 * 1024;
  // An upload URL longer than this is refused (signed URLs run to about 2 KB).
  static constexpr size_t kMaxUploadUrlBytes = 8 * 1024;

  RecordingLogService();
  ~RecordingLogService();
  RecordingLogService(const RecordingLogService&) = delete;
  RecordingLogService& operator=(const RecordingLogService&) = delete;

  QCoro::Task<> startSession(std::string sessionId);
  QCoro::Task<> resumeSession(std::string sessionId);
  // Every line goes to the file whatever its level; `level` only decides
  // whether the console shows it too (debug: the chatter of each frame and
  // chunk, shown when "norvo.recording" debug lines are asked for).
  void log(const std::string& tag, const std::string& message, LogLevel level = LogLevel::info);
  void logData(const std::string& tag, const std::string& message,
               const std::vector<std::pair<std::string, std::string>>& data, LogLevel level = LogLevel::info);
  QCoro::Task<> flush();
  QCoro::Task<> endSession();
  QCoro::Task<bool> uploadCurrentLogs();
  QCoro::Task<bool> uploadLogFile(std::string sessionId);

  bool isOpen() const { return open_; }
  const std::optional<std::string>& sessionId() const { return sessionId_; }

  static QCoro::Task<QString> getLogFilePath(std::string sessionId);
  static QCoro::Task<> initializeStorage();
  static QCoro::Task<> uploadPendingLogs();
  static QCoro::Task<> clearAllLogs();

  // "<documents>/recording_logs", in the folder session_paths names.
  static QString logsDir();
  static void setBackend(RecordingLogBackend backend);
  static const RecordingLogBackend& backend();

 private:
  enum class UploadKind { final, intermediate };
  QCoro::Task<> open(std::string sessionId, bool resume);
  QCoro::Task<bool> upload(std::string sessionId, UploadKind kind);
  QCoro::Task<std::optional<QUrl>> _getSignedUrl(std::string sessionId);
  QCoro::Task<bool> _uploadToGcs(QString filePath, QUrl url);
  void writeToSink(const QByteArray& bytes);
  void startBackgroundFlush();
  QCoro::Task<> waitForBackgroundFlush();
  void headerLines(const char* title, const char* timeLabel, const QDateTime& time);

  std::optional<std::string> sessionId_;
  std::unique_ptr<QFile> sink_;
  QString logFile_;
  bool open_ = false;
  QDateTime startTime_;
  int lineCounter_ = 0;
  bool flushing_ = false;
  QByteArray buffer_;
  std::vector<std::function<void()>> flushWaiters_;
  std::shared_ptr<bool> alive_;
  // Syncs the file to disk, one flush after another, for the life of this
  // service; started at the first flush.
  std::unique_ptr<LogSyncThread> syncThread_;
};

}  // namespace norvo
