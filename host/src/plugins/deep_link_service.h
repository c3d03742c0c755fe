#pragma once
// Links that reach the app from outside: the one the process was started with
// (its first launch argument, as the desktop's scheme handler entry passes
// it) and later ones from a second process handing its launch over.

#include <deque>
#include <vector>

#include "toolkit/plugins.h"

namespace norvo {

class DeepLinkService final : public DeepLinkPlugin {
 public:
  explicit DeepLinkService(const std::vector<std::string>& launchArguments = {});

  std::optional<std::string> initialLink() const override { return initial_; }
  void setLinkListener(std::function<void(const std::string&)> listener) override;

  // A link handed over by a second process. Links that arrive before the app
  // listens are kept, in order, and delivered when it starts listening.
  void Deliver(const std::string& link);

  // Whether `link` may reach the app at all: not empty, and free of control
  // characters, which no URL carries and which would forge lines in the log.
  static bool Acceptable(const std::string& link);

 private:
  std::optional<std::string> initial_;
  std::function<void(const std::string&)> listener_;
  std::deque<std::string> pending_;
};

}  // namespace norvo
