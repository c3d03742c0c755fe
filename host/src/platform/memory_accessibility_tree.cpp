/*
 * A tree kept in memory whose elements and windows are built by hand. Every read and every builder
 * takes the owning object's mutex, so worker threads may read while a test edits.
 * SharedTreeFactory gives each worker a forwarding tree, so all of them see one
 * MemoryAccessibilityTree.
 */
#include "platform/memory_accessibility_tree.h"

#include "platform/process_table.h"

namespace norvo::platform {

std::shared_ptr<MemoryElement> MemoryElement::Add(ControlType type, std::optional<std::string> name) {
  auto child = std::make_shared<MemoryElement>(type, std::move(name));
  std::lock_guard lock(mutex_);
  children_.push_back(child);
  return child;
}

void MemoryElement::SetName(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

void MemoryElement::SetOnPress(std::function<bool(MemoryElement&)> onPress) {
  std::lock_guard lock(mutex_);
  onPress_ = std::move(onPress);
}

int MemoryElement::presses() const {
  std::lock_guard lock(mutex_);
  return presses_;
}

std::optional<std::string> MemoryElement::Name() {
  std::lock_guard lock(mutex_);
  if (!name_) return std::nullopt;
  // Names are stored as given and capped on each read, so a test can set an over-long name and see
  // what readers get.
  return CapOutsideText(*name_);
}

std::vector<ElementPtr> MemoryElement::Children() {
  std::lock_guard lock(mutex_);
  return {children_.begin(), children_.end()};
}

bool MemoryElement::Press() {
  std::function<bool(MemoryElement&)> hook;
  {
    std::lock_guard lock(mutex_);
    // The press is counted even when there is no hook. The hook is copied here and called after
    // the lock is released, so it may call SetName or Add on this element without deadlocking on
    // the non-recursive mutex.
    ++presses_;
    hook = onPress_;
  }
  return hook ? hook(*this) : false;
}

void MemoryAccessibilityTree::AddProcess(std::uint32_t pid, std::string appId) {
  std::lock_guard lock(mutex_);
  processes_[pid] = std::move(appId);
}

std::shared_ptr<MemoryElement> MemoryAccessibilityTree::AddWindow(std::uint32_t pid, std::string title, bool visible) {
  // The element keeps the uncapped title and caps it in Name(), while the window record stores it
  // capped at once.
  auto element = std::make_shared<MemoryElement>(ControlType::Window, title);
  std::lock_guard lock(mutex_);
  windows_.push_back({pid, CapOutsideText(std::move(title)), visible, element});
  return element;
}

std::vector<TopLevelWindow> MemoryAccessibilityTree::Windows() {
  std::lock_guard lock(mutex_);
  return windows_;
}

std::string MemoryAccessibilityTree::AppIdOf(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  const auto it = processes_.find(pid);
  return it == processes_.end() ? std::string() : it->second;
}

std::vector<std::uint32_t> MemoryAccessibilityTree::ProcessIdsOf(const std::string& appId) {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> pids;
  for (const auto& [pid, id] : processes_)
    if (AsciiLower(id) == appId) pids.push_back(pid);
  return pids;
}

namespace {
// Forwards to a shared tree, so every worker's "own" tree is the same one.
class SharedTree final : public AccessibilityTree {
 public:
  explicit SharedTree(std::shared_ptr<AccessibilityTree> tree) : tree_(std::move(tree)) {}
  // WindowsWhere is not forwarded: the base version filters what this Windows() returns.
  std::vector<TopLevelWindow> Windows() override { return tree_->Windows(); }
  std::vector<TopLevelWindow> WindowsOf(std::uint32_t pid) override { return tree_->WindowsOf(pid); }
  std::string AppIdOf(std::uint32_t pid) override { return tree_->AppIdOf(pid); }
  std::vector<std::uint32_t> ProcessIdsOf(const std::string& appId) override { return tree_->ProcessIdsOf(appId); }

 private:
  std::shared_ptr<AccessibilityTree> tree_;
};
}  // namespace

AccessibilityTreeFactory SharedTreeFactory(std::shared_ptr<AccessibilityTree> tree) {
  return [tree] { return std::make_unique<SharedTree>(tree); };
}

}  // namespace norvo::platform
