#pragma once
// A real norvo process for end-to-end tests, its output (both streams)
// collected as it arrives; killed at the end of the test if still running.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>

namespace norvo::testing {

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
