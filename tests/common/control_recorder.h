#pragma once
// A control recorder beside the one under test: what a PulseAudio source
// really held, and when.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QStandardPaths>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/time_coded_tone.h"

namespace norvo::testing {

// Seconds of CLOCK_MONOTONIC.
inline double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// `parec` on a source at low latency, its output read on a thread of its own,
// each piece stamped with the clock as it arrives: its samples tell which
// moment of the sound was in the microphone at which moment of the clock.
// Dies with the test.
class ControlRecorder {
 public:
  static constexpr int kRate = 24000;

  ~ControlRecorder() { stop(); }

  bool start(const QString& source) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const std::string program = QStandardPaths::findExecutable("parec").toStdString();
    if (program.empty()) return false;
    const std::string device = "--device=" + source.toStdString();
    startedAt_ = monotonicSeconds();
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(fds[1], 1);
      const char* argv[] = {program.c_str(), device.c_str(), "--raw", "--format=s16le", "--rate=24000",
                            "--channels=1", "--latency-msec=10", nullptr};
      ::execv(program.c_str(), const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { read(); });
    return true;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_), fd_ = -1;
  }

  // The clock's moment at which sample 0 was captured, from the pieces'
  // arrival (each piece's last sample is at most as old as its arrival);
  // nullopt before anything arrived.
  std::optional<double> firstSampleAt() const {
    std::lock_guard lock(mutex_);
    if (samples_.empty()) return std::nullopt;
    return zero_;
  }
  // From the program's start to its first captured sample, in seconds.
  std::optional<double> startToFirstSample() const {
    auto first = firstSampleAt();
    if (!first) return std::nullopt;
    return *first - startedAt_;
  }

  std::vector<std::int16_t> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }

  // The moment of a time-coded sound (seconds) that was in the microphone at
  // the clock's moment `at`; nullopt where nothing decodable was captured.
  std::optional<double> soundAt(double at) const {
    std::vector<std::int16_t> samples;
    double zero = 0;
    {
      std::lock_guard lock(mutex_);
      if (samples_.empty()) return std::nullopt;
      samples = samples_;
      zero = zero_;
    }
    const auto n = static_cast<std::int64_t>((at - zero) * kRate);
    for (const auto& p : TimeCodedTone::decode(samples, kRate))
      if (n >= p.begin - kRate / 10 && n < p.end + kRate / 10) return double(n) / kRate + p.offset;
    return std::nullopt;
  }

 private:
  void read() {
    char buffer[4096];
    std::vector<char> odd;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      const double now = monotonicSeconds();
      odd.insert(odd.end(), buffer, buffer + n);
      std::lock_guard lock(mutex_);
      const size_t whole = odd.size() / 2;
      for (size_t i = 0; i < whole; ++i)
        samples_.push_back(static_cast<std::int16_t>(std::uint8_t(odd[2 * i]) | (std::uint8_t(odd[2 * i + 1]) << 8)));
      odd.erase(odd.begin(), odd.begin() + static_cast<std::ptrdiff_t>(2 * whole));
      zero_ = std::min(zero_, now - double(samples_.size()) / kRate);
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<std::int16_t> samples_;
  double zero_ = 1e300;
  double startedAt_ = 0;
};

}  // namespace norvo::testing
