#pragma once
// A real norvo process for end-to-end tests, its output (both streams)
// collected as it arrives; killed at the end of the test if still running,
// and by the kernel when the test process dies first.

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <csignal>
#include <initializer_list>
#include <sys/prctl.h>
#include <unistd.h>

namespace norvo::testing {

// The client as installed in `dir`: the program `norvo` with its app module in
// "data" beside it. Returns the program's path, or an empty text when a copy
// failed.
inline QString installNorvo(const QDir& dir, const QString& builtProgram, const QString& appModule) {
  if (!dir.mkpath("data")) return {};
  const QString program = dir.filePath("norvo");
  if (!QFile::copy(builtProgram, program) || !QFile::copy(appModule, dir.filePath("data/app.so"))) return {};
  return program;
}

// The caller's environment with the home, the XDG folders and a private
// runtime folder (0700, as a session's is) all inside `home`, on the X display.
inline QProcessEnvironment throwAwayHomeEnvironment(const QDir& home) {
  const QString runtime = home.filePath("run");
  home.mkpath("run");
  home.mkpath("Documents");
  QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home.path());
  env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
  env.insert("XDG_DATA_HOME", home.filePath(".local/share"));
  env.insert("XDG_CACHE_HOME", home.filePath(".cache"));
  env.insert("XDG_RUNTIME_DIR", runtime);
  env.insert("QT_QPA_PLATFORM", "xcb");
  // The browser engine's sandbox cannot start as root.
  if (::geteuid() == 0) env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
  return env;
}

class NorvoProcess {
 public:
  static constexpr int kTimeoutMs = 20000;

  NorvoProcess(const QString& program, const QProcessEnvironment& env, const QStringList& args = {}) {
    process_.setProgram(program);
    process_.setArguments(args);
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process_.start();
  }
  ~NorvoProcess() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(kTimeoutMs);
    }
  }

  // Waits (bounded) until the output contains `needle`. The test's own
  // event loop keeps running meanwhile (its bus objects answer the program).
  bool WaitFor(const QByteArray& needle, int timeoutMs = kTimeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    Read();
    while (!output_.contains(needle) && !deadline.hasExpired() && process_.state() != QProcess::NotRunning) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      process_.waitForReadyRead(50);
      Read();
    }
    Read();
    return output_.contains(needle);
  }
  // Waits (bounded, event loop running) for the process to end; false when
  // it is still running.
  bool WaitForExit(int timeoutMs = kTimeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (process_.state() != QProcess::NotRunning && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      process_.waitForFinished(50);
      Read();
    }
    Read();
    return process_.state() == QProcess::NotRunning;
  }
  bool Finish() { return WaitForExit(kTimeoutMs); }
  // Sends `signal` (SIGTERM, SIGINT, ...) as a desktop session would.
  bool Signal(int signal) {
    const qint64 pid = process_.processId();
    return pid > 0 && ::kill(static_cast<pid_t>(pid), signal) == 0;
  }
  // True when the process ended by itself (no signal killed it) with `code`.
  bool ExitedWith(int code) const {
    return process_.state() == QProcess::NotRunning && process_.exitStatus() == QProcess::NormalExit &&
           process_.exitCode() == code;
  }
  // What the process reported when it ended, for failure messages.
  QString Ending() const {
    if (process_.state() != QProcess::NotRunning) return QStringLiteral("still running");
    return process_.exitStatus() == QProcess::CrashExit ? QStringLiteral("killed by a signal")
                                                        : QStringLiteral("exit code %1").arg(process_.exitCode());
  }
  uint32_t Pid() const { return static_cast<uint32_t>(process_.processId()); }
  QProcess& process() { return process_; }
  const QByteArray& output() {
    Read();
    return output_;
  }

  // The first line of `output` that tells of an abort, a C++ termination or a
  // sanitizer report; empty when there is none.
  static QByteArray AbortLine(const QByteArray& output) {
    static const std::initializer_list<const char*> kMarks = {
        "pure virtual", "terminate called", "Aborted", "abort()", "AddressSanitizer", "LeakSanitizer",
        "UndefinedBehaviorSanitizer", "runtime error:", "Segmentation fault", "SIGSEGV", "SIGABRT"};
    for (const QByteArray& line : output.split('\n'))
      for (const char* mark : kMarks)
        if (line.contains(mark)) return line;
    return {};
  }

 private:
  void Read() { output_ += process_.readAll(); }

  QProcess process_;
  QByteArray output_;
};

}  // namespace norvo::testing
