#pragma once
// A capture-session source that counts the questions to the server, so a test
// knows a scan has run.

#include <atomic>
#include <memory>

#include "meeting_monitor/meeting_app_monitor.h"

namespace norvo::meeting_monitor {

class CountedSource final : public CaptureSessionSource {
 public:
  explicit CountedSource(std::unique_ptr<CaptureSessionSource> inner) : inner_(std::move(inner)) {}
  std::optional<std::vector<CaptureSession>> List() override {
    auto r = inner_->List();
    ++answered;
    return r;
  }
  std::unique_ptr<audio::DeviceSubscription> Watch(std::function<void()> changed) override {
    return inner_->Watch(std::move(changed));
  }
  std::atomic<int> answered{0};

 private:
  std::unique_ptr<CaptureSessionSource> inner_;
};

}  // namespace norvo::meeting_monitor
