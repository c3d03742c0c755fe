/*
 * Runs threads the caller never waits on, plus an interruptible sleep for worker loops. Start
 * first joins every worker whose done flag is set and then appends the new thread with its own
 * flag, so finished threads are reaped lazily. JoinAll takes the whole list under the lock and
 * joins outside it. StopSignal pairs a mutex and condition variable with a stopped flag and a
 * one-shot poke.
 */
#include "platform/worker_threads.h"

#include <system_error>

namespace norvo::platform {

bool WorkerThreads::Start(std::function<void()> work) {
  JoinFinished();
  // Shared by the thread and its list entry, and set only after work returns, so a true flag means
  // the join below returns promptly.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread([work = std::move(work), done] {
      work();
      done->store(true);
    });
  } catch (const std::system_error&) {
    return false;
  }
  std::lock_guard lock(mutex_);
  workers_.push_back({std::move(thread), std::move(done)});
  return true;
}

void WorkerThreads::JoinFinished() {
  std::list<Worker> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        finished.splice(finished.end(), workers_, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : finished) w.thread.join();
}

void WorkerThreads::JoinAll() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(workers_);
  }
  for (auto& w : all)
    if (w.thread.joinable()) w.thread.join();
}

std::size_t WorkerThreads::size() {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

bool StopSignal::WaitFor(std::chrono::milliseconds period) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, period, [this] { return stopped_.load() || poked_; });
  // A poke is used up by one wait; a poke made while nobody waits makes the next wait return at
  // once.
  poked_ = false;
  return !stopped_.load();
}

void StopSignal::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_.store(true);
  }
  cv_.notify_all();
}

void StopSignal::Poke() {
  {
    std::lock_guard lock(mutex_);
    poked_ = true;
  }
  cv_.notify_all();
}

}  // namespace norvo::platform
