#pragma once
// Serves "com.norvoai/call_state" on the main engine: which meeting apps are
// supported, the mute state of a running call in one of them, muting and
// unmuting it, and following its changes. Finding and pressing the app's mute
// button blocks, so each request runs on a worker thread of its own and its
// answer comes back to the GUI thread through the dispatch queue (its own
// wake-up event type), where it is sent.

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "call_state/mute_button_rules.h"
#include "platform/accessibility_tree.h"
#include "platform/worker_threads.h"
#include "platform_task_queue.h"
#include "toolkit/method_channel.h"

namespace norvo::call_state {

inline constexpr const char* kCallStateChannel = "com.norvoai/call_state";
inline constexpr std::chrono::milliseconds kWatchInterval{250};

class CallStateHost {
 public:
  struct Options {
    // Each worker builds its own tree; the default reads the AT-SPI bus.
    platform::AccessibilityTreeFactory treeFactory;
    // The waits between readings after a press; the default sleeps.
    Sleeper sleep;
    std::chrono::milliseconds watchInterval = kWatchInterval;
  };

  // `dispatchTarget` receives the dispatch wake-ups and calls DrainDispatch
  // (the main window); without one the host drains its queue itself.
  CallStateHost(BinaryMessenger* messenger, QObject* dispatchTarget, Options options);
  // Stops the watcher and joins every worker, so none outlives the host.
  ~CallStateHost();
  CallStateHost(const CallStateHost&) = delete;
  CallStateHost& operator=(const CallStateHost&) = delete;

  // The process-wide host over the accessibility bus; made on the first call,
  // never destroyed.
  static CallStateHost* Create(BinaryMessenger* messenger, QObject* window);
  // Runs the process-wide host's queued results; GUI thread.
  static void DrainDispatch();

  // Any thread: queues `callback` for the GUI thread.
  void Dispatch(std::function<void()> callback);

 private:
  struct Watch;

  void HandleMethodCall(const MethodCall& call, MethodReply reply);
  // Runs `work` on a worker with its own tree and sends its value from the
  // GUI thread; `fallback` is sent when no worker can be started.
  void RunJob(std::function<EncodableValue(platform::AccessibilityTree&)> work, EncodableValue fallback,
              MethodReply reply);
  void StartWatching(const std::string& appId);
  void StopWatching();

  platform::AccessibilityTreeFactory treeFactory_;
  Sleeper sleep_;
  std::chrono::milliseconds watchInterval_;
  PlatformTaskPump pump_;
  PlatformTaskQueue queue_;
  MethodChannel channel_;
  std::shared_ptr<Watch> watch_;  // GUI thread
  // Declared last: destroyed (joined) first, while everything above exists.
  platform::WorkerThreads workers_;
};

}  // namespace norvo::call_state
