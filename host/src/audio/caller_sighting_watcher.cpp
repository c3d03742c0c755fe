#include "audio/caller_sighting_watcher.h"

#include <QDateTime>
#include <chrono>

namespace norvo::audio {

CallerSightingWatcher::CallerSightingWatcher(Callback callback) : callback_(std::move(callback)) {}

CallerSightingWatcher::~CallerSightingWatcher() { Stop(); }

void CallerSightingWatcher::Start() {
  if (running_.exchange(true)) return;
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread([this] { Run(); });
}

void CallerSightingWatcher::RequestStop() {
  {
    std::lock_guard lock(mutex_);
    running_.store(false);
  }
  cv_.notify_all();
}

void CallerSightingWatcher::Stop() {
  RequestStop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  callback_ = nullptr;
}

std::string CallerSightingWatcher::ScanOnce() { return {}; }

void CallerSightingWatcher::Run() {
  using namespace std::chrono_literals;
  while (running_.load()) {
    const std::string name = ScanOnce();
    if (!name.empty() && callback_) callback_(QDateTime::currentMSecsSinceEpoch(), name);
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 2s, [this] { return !running_.load(); });
  }
}

}  // namespace norvo::audio
