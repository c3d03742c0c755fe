#pragma once
// A tree that forwards to another and counts its window lookups, so a test
// knows when a worker's reading has begun.

#include <atomic>
#include <memory>

#include "platform/accessibility_tree.h"

namespace norvo::platform::testing {

class CountingTree final : public AccessibilityTree {
 public:
  CountingTree(std::shared_ptr<AccessibilityTree> inner, std::shared_ptr<std::atomic<int>> lookups)
      : inner_(std::move(inner)), lookups_(std::move(lookups)) {}
  std::vector<TopLevelWindow> Windows() override { return inner_->Windows(); }
  std::vector<TopLevelWindow> WindowsOf(std::uint32_t pid) override {
    ++*lookups_;
    return inner_->WindowsOf(pid);
  }
  std::string AppIdOf(std::uint32_t pid) override { return inner_->AppIdOf(pid); }
  std::vector<std::uint32_t> ProcessIdsOf(const std::string& appId) override { return inner_->ProcessIdsOf(appId); }

 private:
  std::shared_ptr<AccessibilityTree> inner_;
  std::shared_ptr<std::atomic<int>> lookups_;
};

}  // namespace norvo::platform::testing
