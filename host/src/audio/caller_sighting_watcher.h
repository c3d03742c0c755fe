#pragma once
// Watches meeting apps for the names of remote participants while a recording
// runs. On Linux the accessibility tree of meeting apps is not reachable, so
// the scan finds nobody; the thread and its stop protocol stay so the recorder
// treats every platform alike.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace norvo::audio {

class CallerSightingWatcher {
 public:
  using Callback = std::function<void(std::int64_t t, const std::string& name)>;

  explicit CallerSightingWatcher(Callback callback);
  ~CallerSightingWatcher();

  void Start();
  // Clears running without waiting; the thread ends promptly.
  void RequestStop();
  // Clears running and waits for the thread; not on the watcher's own thread.
  void Stop();

 private:
  void Run();
  // Names of remote participants visible right now; none on this platform.
  std::string ScanOnce();

  Callback callback_;
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
};

}  // namespace norvo::audio
