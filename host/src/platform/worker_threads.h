#pragma once
// Threads that the GUI thread starts and never waits for. Each finished
// thread is joined at the next start; whatever still runs is joined when the
// set is destroyed, so no worker outlives the object whose data it uses.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace norvo::platform {

class WorkerThreads {
 public:
  WorkerThreads() = default;
  ~WorkerThreads() { JoinAll(); }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Runs `work` on a new thread; false when the system cannot make one.
  bool Start(std::function<void()> work);
  void JoinAll();
  // Threads started and not yet joined.
  std::size_t size();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void JoinFinished();

  std::mutex mutex_;
  std::list<Worker> workers_;
};

// An interruptible wait of a worker loop: Wait returns early once Stop was
// called, from any thread.
class StopSignal {
 public:
  // False once stopped.
  bool WaitFor(std::chrono::milliseconds period);
  void Stop();
  bool stopped() const { return stopped_.load(); }
  // Wakes a current wait without stopping (an event arrived).
  void Poke();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> stopped_{false};
  bool poked_ = false;
};

}  // namespace norvo::platform
