#pragma once
// Watches meeting apps for the name of the remote participant of a call while
// a recording runs: about every 2 s a worker thread reads the meeting apps'
// windows from the accessibility tree and hands each name found to the
// owner's callback, on the worker thread.
//
// After RequestStop returns the callback is never called again and has been
// released, so a scan that ends after the stop reaches no owner that may be
// gone; the destructor joins the worker.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/accessibility_tree.h"

namespace norvo::audio {

class CallerSightingWatcher {
 public:
  using Callback = std::function<void(std::int64_t t, const std::string& name)>;

  // Without a `treeFactory` the watcher reads no tree and finds nobody; the
  // host's composition gives it the AT-SPI bus.
  explicit CallerSightingWatcher(Callback callback, platform::AccessibilityTreeFactory treeFactory = {},
                                 std::chrono::milliseconds period = std::chrono::seconds(2));
  ~CallerSightingWatcher();

  void Start();
  // Clears running without waiting for a scan; the thread ends promptly.
  void RequestStop();
  // Clears running and waits for the thread; not on the watcher's own thread.
  void Stop();

 private:
  void Run();

  std::mutex callbackMutex_;
  Callback callback_;  // guarded by callbackMutex_
  platform::AccessibilityTreeFactory treeFactory_;
  const std::chrono::milliseconds period_;
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
};

}  // namespace norvo::audio
