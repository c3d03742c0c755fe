#pragma once
// A real norvo process for end-to-end tests, its output (both streams)
// collected as it arrives; killed at the end of the test if still running.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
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
    process_.start();
  }
  ~NorvoProcess() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(kTimeoutMs);
    }
  }

  // Waits (bounded) until the output contains `needle`.
  bool WaitFor(const QByteArray& needle) {
    QDeadlineTimer deadline(kTimeoutMs);
    output_ += process_.readAll();
    while (!output_.contains(needle) && !deadline.hasExpired()) {
      if (!process_.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) break;
      output_ += process_.readAll();
    }
    return output_.contains(needle);
  }
  bool Finish() {
    const bool done = process_.waitForFinished(kTimeoutMs);
    output_ += process_.readAll();
    return done;
  }
  QProcess& process() { return process_; }
  const QByteArray& output() const { return output_; }

 private:
  QProcess process_;
  QByteArray output_;
};

}  // namespace norvo::testing
