/*
 * Runs a worker thread that periodically scans an accessibility tree for a remote caller's name
 * and hands each name found, with a millisecond timestamp, to the callback. Start launches Run;
 * RequestStop clears running_ and swaps the callback out under callbackMutex_, so a scan ending
 * later reports nothing; Stop also joins.
 */
#include "audio/caller_sighting_watcher.h"

#include <QDateTime>

#include "caller_watcher/caller_rules.h"

namespace norvo::audio {

CallerSightingWatcher::CallerSightingWatcher(Callback callback, platform::AccessibilityTreeFactory treeFactory,
                                             std::chrono::milliseconds period)
    : callback_(std::move(callback)),
      treeFactory_(std::move(treeFactory)),
      period_(period) {}

CallerSightingWatcher::~CallerSightingWatcher() { Stop(); }

void CallerSightingWatcher::Start() {
  // A second Start while running does nothing; an earlier worker that already ended is joined
  // before the new one starts.
  if (running_.exchange(true)) return;
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread([this] { Run(); });
}

void CallerSightingWatcher::RequestStop() {
  // The old callback is destroyed here at return, outside both locks.
  Callback dropped;
  {
    // Waits only for a callback in progress (which just posts a task), never
    // for a scan.
    std::lock_guard callbackLock(callbackMutex_);
    std::lock_guard lock(mutex_);
    running_.store(false);
    dropped.swap(callback_);
  }
  cv_.notify_all();
}

void CallerSightingWatcher::Stop() {
  RequestStop();
  // Called from the worker itself, joining would deadlock, so it is skipped.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void CallerSightingWatcher::Run() {
  const auto tree = treeFactory_ ? treeFactory_() : nullptr;
  while (running_.load()) {
    const std::string name = tree ? caller_watcher::FindRemoteCaller(*tree, running_) : std::string();
    if (!name.empty()) {
      std::lock_guard lock(callbackMutex_);
      // A scan that finished after the stop request reports nothing.
      if (running_.load() && callback_) callback_(QDateTime::currentMSecsSinceEpoch(), name);
    }
    std::unique_lock lock(mutex_);
    // Sleeps one period, or wakes at once when RequestStop notifies.
    cv_.wait_for(lock, period_, [this] { return !running_.load(); });
  }
}

}  // namespace norvo::audio
