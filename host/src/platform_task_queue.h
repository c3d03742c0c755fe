#pragma once
// Callbacks that worker threads hand to the GUI thread.
//
// Post appends under the lock and posts one wake-up event per callback to the
// target object; the target's event handler calls Drain, which takes the whole
// queue under the lock and runs it without the lock, in posting order. A
// callback posted while a drain runs waits for the next wake-up.

#include <QObject>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "host_events.h"

namespace norvo {

class PlatformTaskQueue {
 public:
  using Task = std::function<void()>;

  // `target` receives the wake-up events (of type `eventType`); it must live
  // on the GUI thread.
  explicit PlatformTaskQueue(QObject* target, int eventType = kPlatformTaskEvent);
  PlatformTaskQueue(const PlatformTaskQueue&) = delete;
  PlatformTaskQueue& operator=(const PlatformTaskQueue&) = delete;

  // Any thread.
  void Post(Task task);
  // Any thread. Like Post, but only while a target will run the task: false
  // (and the task dropped) while detached.
  bool PostIfAttached(Task task);
  // GUI thread only. Returns how many callbacks ran.
  std::size_t Drain();
  // Stops further wake-ups, e.g. before the target goes away. Queued
  // callbacks stay queued and run only if someone drains again.
  void DetachTarget();
  // Wakes `target` from now on; callbacks already queued get their wake-up.
  void AttachTarget(QObject* target);

  static int MessageId() { return kPlatformTaskEvent; }
  int eventType() const { return eventType_; }

 private:
  std::mutex mutex_;
  std::deque<Task> queue_;
  QObject* target_;  // guarded by mutex_
  const int eventType_;
};

// Drains a queue on its wake-up events, for a queue whose owner runs without
// the main window (tests, tools).
class PlatformTaskPump final : public QObject {
 public:
  void SetQueue(PlatformTaskQueue* queue) { queue_ = queue; }
  bool event(QEvent* e) override;

 private:
  PlatformTaskQueue* queue_ = nullptr;
};

// The process-wide queue of the audio host. Until one is set, PostPlatformTask
// drops its callback and DrainPlatformTasks does nothing.
void SetHostTaskQueue(PlatformTaskQueue* queue);
PlatformTaskQueue* HostTaskQueue();
void PostPlatformTask(PlatformTaskQueue::Task task);
void DrainPlatformTasks();

}  // namespace norvo
