#include "quit_signals.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace norvo {

namespace {
// The write end the handler reaches; a plain number, set while a QuitSignals
// is installed.
volatile sig_atomic_t g_write_fd = -1;

void OnSignal(int signal) {
  const int saved = errno;
  const int fd = g_write_fd;
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a request: dropping this one loses nothing.
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}
}  // namespace

QuitSignals::QuitSignals(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), on_signal_(std::move(onSignal)) {
  if (g_write_fd >= 0) return;  // one at a time per process
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { Drain(); });
  g_write_fd = fds_[1];
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  installed_ = ::sigaction(SIGTERM, &action, &previous_term_) == 0 && ::sigaction(SIGINT, &action, &previous_int_) == 0;
}

QuitSignals::~QuitSignals() {
  if (fds_[1] < 0) return;
  ::sigaction(SIGTERM, &previous_term_, nullptr);
  ::sigaction(SIGINT, &previous_int_, nullptr);
  g_write_fd = -1;
  notifier_.reset();
  ::close(fds_[0]);
  ::close(fds_[1]);
}

void QuitSignals::Drain() {
  unsigned char bytes[16];
  ssize_t n;
  while ((n = ::read(fds_[0], bytes, sizeof bytes)) > 0)
    for (ssize_t i = 0; i < n; ++i)
      if (on_signal_) on_signal_(bytes[i]);
}

}  // namespace norvo
