#include "platform_task_queue.h"

#include <QCoreApplication>
#include <QEvent>
#include <atomic>

namespace norvo {

PlatformTaskQueue::PlatformTaskQueue(QObject* target, int eventType) : target_(target), eventType_(eventType) {}

void PlatformTaskQueue::Post(Task task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  // Posted under the lock so DetachTarget cannot race with a post to a target
  // that is being destroyed; postEvent takes only Qt's own queue lock.
  if (target_) QCoreApplication::postEvent(target_, new QEvent(static_cast<QEvent::Type>(eventType_)));
}

bool PlatformTaskQueue::PostIfAttached(Task task) {
  std::lock_guard lock(mutex_);
  if (!target_) return false;
  queue_.push_back(std::move(task));
  QCoreApplication::postEvent(target_, new QEvent(static_cast<QEvent::Type>(eventType_)));
  return true;
}

std::size_t PlatformTaskQueue::Drain() {
  std::deque<Task> local;
  {
    std::lock_guard lock(mutex_);
    local.swap(queue_);
  }
  for (auto& task : local) {
    if (task) task();
  }
  return local.size();
}

void PlatformTaskQueue::DetachTarget() {
  std::lock_guard lock(mutex_);
  target_ = nullptr;
}

void PlatformTaskQueue::AttachTarget(QObject* target) {
  std::lock_guard lock(mutex_);
  target_ = target;
  if (target_ && !queue_.empty()) QCoreApplication::postEvent(target_, new QEvent(static_cast<QEvent::Type>(eventType_)));
}

bool PlatformTaskPump::event(QEvent* e) {
  if (queue_ && e->type() == static_cast<QEvent::Type>(queue_->eventType())) {
    queue_->Drain();
    return true;
  }
  return QObject::event(e);
}

namespace {
std::atomic<PlatformTaskQueue*> g_hostQueue{nullptr};
}

void SetHostTaskQueue(PlatformTaskQueue* queue) { g_hostQueue.store(queue); }
PlatformTaskQueue* HostTaskQueue() { return g_hostQueue.load(); }

void PostPlatformTask(PlatformTaskQueue::Task task) {
  if (auto* queue = g_hostQueue.load()) queue->Post(std::move(task));
  // Without a host queue the callback is destroyed here without running.
}

void DrainPlatformTasks() {
  if (auto* queue = g_hostQueue.load()) queue->Drain();
}

}  // namespace norvo
