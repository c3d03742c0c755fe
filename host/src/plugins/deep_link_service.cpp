/*
 * Brings outside links to the app. An acceptable first launch argument becomes the initial link.
 * Each later Deliver goes straight to the listener, or into a queue of at most 16 that drops the
 * oldest; setLinkListener flushes that queue in order.
 */
#include "plugins/deep_link_service.h"

#include <algorithm>

namespace norvo {

namespace {
// Bounds what a flood of hand-offs can pile up while nobody listens.
constexpr std::size_t kMaxPendingLinks = 16;
}  // namespace

DeepLinkService::DeepLinkService(const std::vector<std::string>& launchArguments) {
  if (!launchArguments.empty() && Acceptable(launchArguments.front())) initial_ = launchArguments.front();
}

bool DeepLinkService::Acceptable(const std::string& link) {
  return !link.empty() && std::none_of(link.begin(), link.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

void DeepLinkService::setLinkListener(std::function<void(const std::string&)> listener) {
  listener_ = std::move(listener);
  while (listener_ && !pending_.empty()) {
    std::string link = std::move(pending_.front());
    pending_.pop_front();
    // Called through a copy so a listener that replaces itself is not destroyed mid-call; the loop
    // rechecks listener_, so a callback that clears it stops the flush.
    auto copy = listener_;
    copy(link);
  }
}

void DeepLinkService::Deliver(const std::string& link) {
  if (!Acceptable(link)) return;
  if (!listener_) {
    if (pending_.size() == kMaxPendingLinks) pending_.pop_front();
    pending_.push_back(link);
    return;
  }
  auto copy = listener_;
  copy(link);
}

}  // namespace norvo
