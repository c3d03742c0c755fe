#pragma once
// The real dev service for end-to-end tests: started on a port the system
// picks, and the app's live socket and log upload pointed at it.

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>
#include <QUrl>
#include <csignal>
#include <sys/prctl.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "data/datasource/remote/voice_note_websocket_controller.h"
#include "data/services/recording_log_service.h"

namespace norvo::testing {

// The access token the tests' service accepts for its development account.
inline constexpr const char* kDevToken = "dev-token";

// Killed (and waited for) with the object, and by the kernel when the test
// process dies without running destructors (a crash, a ctest time-out), so
// no service outlives its test.
class DevServiceProcess {
 public:
  DevServiceProcess() {
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  }
  ~DevServiceProcess() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(5000);
    }
  }
  // Starts it and reads its address; false when it did not come up in time.
  bool start(const QString& dataDir, int timeoutMs = 20000) { return startOn(0, dataDir, timeoutMs); }
  // On `port` (0: one the system picks). The built client expects it on
  // NORVO_DEV_PORT; tests that start it there take the "dev_service_port" lock.
  bool startOn(quint16 port, const QString& dataDir, int timeoutMs = 20000) {
    // Its log goes to a file: a pipe that nobody reads while the test waits
    // on something else fills up, and the service stops mid-write.
    logFile_ = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/norvo-dev-service-XXXXXX.log"));
    if (!logFile_->open()) return false;
    process.setStandardErrorFile(logFile_->fileName());
    process.start(QStringLiteral(NORVO_BUILD_DIR "/norvo-dev-service"),
                  QStringList{"--port", QString::number(port), "--data-dir", dataDir, "--accept-token", kDevToken} +
                      extraArgs);
    if (!process.waitForStarted(timeoutMs)) return false;
    while (!process.canReadLine() && process.waitForReadyRead(timeoutMs)) {
    }
    if (!process.canReadLine()) return false;
    address = QString::fromUtf8(process.readLine()).trimmed();
    return true;
  }

  // What the service has logged so far (its standard error).
  QString log() const {
    QFile file(logFile_ ? logFile_->fileName() : QString());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

  QProcess process;
  QString address;  // "http://127.0.0.1:PORT"
  // More settings for the next start (its seed and fault options).
  QStringList extraArgs;

 private:
  std::unique_ptr<QTemporaryFile> logFile_;
};

// Every new live socket and the log upload talk to `address` with a fixed
// token; `internetAvailable` answers the socket's online check (always yes
// when empty).
inline void useDevService(const QString& address, std::function<QCoro::Task<bool>()> internetAvailable = {}) {
  LiveSocketEnvironment socket = defaultLiveSocketEnvironment();
  socket.apiHost = QUrl(address).authority().toStdString();
  socket.accessToken = []() -> QCoro::Task<std::string> { co_return kDevToken; };
  socket.isInternetAvailable = internetAvailable ? std::move(internetAvailable)
                                                 : []() -> QCoro::Task<bool> { co_return true; };
  setDefaultLiveSocketEnvironment(socket);
  RecordingLogBackend backend;
  backend.apiBase = address;
  backend.accessToken = [] { return std::optional<std::string>(kDevToken); };
  RecordingLogService::setBackend(backend);
}

}  // namespace norvo::testing
