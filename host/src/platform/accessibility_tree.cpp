/*
 * Default behaviour shared by tree backends: window filtering built on Windows(), process facts
 * read through the process table, and a budgeted depth-first walk over element children.
 * CapOutsideText is where outside text is cut to size.
 */
#include "platform/accessibility_tree.h"

#include "platform/process_table.h"

namespace norvo::platform {

std::string CapOutsideText(std::string text) {
  if (text.size() <= kMaxOutsideTextBytes) return text;
  std::size_t cut = kMaxOutsideTextBytes;
  // Step back over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

std::vector<TopLevelWindow> AccessibilityTree::WindowsOf(std::uint32_t pid) {
  return WindowsWhere([pid](std::uint32_t p) { return p == pid; });
}

std::vector<TopLevelWindow> AccessibilityTree::WindowsWhere(const std::function<bool(std::uint32_t pid)>& keep) {
  std::vector<TopLevelWindow> out;
  for (auto& window : Windows())
    if (keep(window.pid)) out.push_back(std::move(window));
  return out;
}

std::string AccessibilityTree::AppIdOf(std::uint32_t pid) {
  const std::string binary = ProcessBinary(pid);
  return binary.empty() ? std::string() : AppIdOfBinary(binary);
}

std::vector<std::uint32_t> AccessibilityTree::ProcessIdsOf(const std::string& appId) { return ProcessIdsOfApp(appId); }

namespace {
bool Visit(const ElementPtr& element, std::size_t& left, std::size_t& visited,
           const std::function<bool(const ElementPtr&)>& visit) {
  for (const auto& child : element->Children()) {
    if (!child) continue;
    // Null children cost nothing, and the budget is checked only before a real child is counted,
    // so a walk never visits more than budget elements.
    if (left == 0) return false;
    --left;
    ++visited;
    if (!visit(child)) return false;
    if (!Visit(child, left, visited, visit)) return false;
  }
  return true;
}
}  // namespace

std::size_t ForEachDescendant(const ElementPtr& root, std::size_t budget,
                              const std::function<bool(const ElementPtr&)>& visit) {
  std::size_t visited = 0;
  if (root) Visit(root, budget, visited, visit);
  return visited;
}

}  // namespace norvo::platform
