#pragma once
// Links that reach the app from outside. The launch itself carries none; later
// links come from a second process handing its launch over.

#include <deque>

#include "toolkit/plugins.h"

namespace norvo {

class DeepLinkService final : public DeepLinkPlugin {
 public:
  std::optional<std::string> initialLink() const override { return std::nullopt; }
  void setLinkListener(std::function<void(const std::string&)> listener) override;

  // A link handed over by a second process. Links that arrive before the app
  // listens are kept, in order, and delivered when it starts listening.
  void Deliver(const std::string& link);

 private:
  std::function<void(const std::string&)> listener_;
  std::deque<std::string> pending_;
};

}  // namespace norvo
