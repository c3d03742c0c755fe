#pragma once
// An accessibility tree held in memory: windows and elements built by hand,
// with the process table they belong to. Presses run a hook, so a test plays
// the program's answer (a button that renames itself, late or never).

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/accessibility_tree.h"

namespace norvo::platform {

class MemoryElement final : public AccessibleElement {
 public:
  MemoryElement(ControlType type, std::optional<std::string> name) : type_(type), name_(std::move(name)) {}

  // Builders; return the new child.
  std::shared_ptr<MemoryElement> Add(ControlType type, std::optional<std::string> name);

  void SetName(std::optional<std::string> name);
  // Without a hook a press fails.
  void SetOnPress(std::function<bool(MemoryElement&)> onPress);
  int presses() const;

  ControlType Type() override { return type_; }
  std::optional<std::string> Name() override;
  std::vector<ElementPtr> Children() override;
  bool Press() override;

 private:
  mutable std::mutex mutex_;
  const ControlType type_;
  std::optional<std::string> name_;
  std::vector<std::shared_ptr<MemoryElement>> children_;
  std::function<bool(MemoryElement&)> onPress_;
  int presses_ = 0;
};

class MemoryAccessibilityTree final : public AccessibilityTree {
 public:
  // A process with its app id (e.g. "zoom.exe").
  void AddProcess(std::uint32_t pid, std::string appId);
  // A top-level window of `pid`; its element is returned for building.
  std::shared_ptr<MemoryElement> AddWindow(std::uint32_t pid, std::string title, bool visible = true);

  std::vector<TopLevelWindow> Windows() override;
  std::string AppIdOf(std::uint32_t pid) override;
  std::vector<std::uint32_t> ProcessIdsOf(const std::string& appId) override;

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, std::string> processes_;
  std::vector<TopLevelWindow> windows_;
};

// A factory whose trees all show `tree` (shared by the worker threads).
AccessibilityTreeFactory SharedTreeFactory(std::shared_ptr<AccessibilityTree> tree);

}  // namespace norvo::platform
