#include "plugins/deep_link_service.h"

namespace norvo {

namespace {
// Bounds what a flood of hand-offs can pile up while nobody listens.
constexpr std::size_t kMaxPendingLinks = 16;
}

void DeepLinkService::setLinkListener(std::function<void(const std::string&)> listener) {
  listener_ = std::move(listener);
  while (listener_ && !pending_.empty()) {
    std::string link = std::move(pending_.front());
    pending_.pop_front();
    auto copy = listener_;
    copy(link);
  }
}

void DeepLinkService::Deliver(const std::string& link) {
  if (link.empty()) return;
  if (!listener_) {
    if (pending_.size() == kMaxPendingLinks) pending_.pop_front();
    pending_.push_back(link);
    return;
  }
  auto copy = listener_;
  copy(link);
}

}  // namespace norvo
