#pragma once
// SIGTERM and SIGINT (what a desktop session sends at log-out, and Ctrl+C in
// a terminal) as a request to quit, delivered on the GUI thread so the
// program can take its ordinary quit path instead of dying where it stands.
//
// The signal handler only writes the signal's number to a pipe; a socket
// notifier on the other end runs `onSignal` from the event loop. The
// handlers are installed while the object lives and the previous ones
// restored after.

#include <QObject>
#include <QSocketNotifier>
#include <csignal>
#include <functional>
#include <memory>

namespace norvo {

class QuitSignals final : public QObject {
  Q_OBJECT
 public:
  explicit QuitSignals(std::function<void(int)> onSignal, QObject* parent = nullptr);
  ~QuitSignals() override;
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // False when the pipe or a handler could not be set up (the signals then
  // keep their default action).
  bool Installed() const { return installed_; }

 private:
  void Drain();

  std::function<void(int)> on_signal_;
  int fds_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
  struct sigaction previous_term_ = {};
  struct sigaction previous_int_ = {};
  bool installed_ = false;
};

}  // namespace norvo
