#pragma once
// The desktop's accessibility tree over the AT-SPI2 bus (libatspi). Programs
// built on Qt, GTK, Chromium and Electron publish their windows and controls
// there.
//
// libatspi is not thread-safe: every call into it, from any thread, is made
// under one process-wide lock, so worker threads take turns. Calls time out
// after kAtspiCallTimeoutMs; an absent or silent bus gives an empty tree.

#include <memory>

#include "platform/accessibility_tree.h"

namespace norvo::platform {

inline constexpr int kAtspiCallTimeoutMs = 2000;

// One AT-SPI role as the rules see it (see the role table in the source).
ControlType ControlTypeOfAtspiRole(int role);

class AtspiAccessibilityTree final : public AccessibilityTree {
 public:
  AtspiAccessibilityTree();
  ~AtspiAccessibilityTree() override;

  std::vector<TopLevelWindow> Windows() override;
  std::vector<TopLevelWindow> WindowsWhere(const std::function<bool(std::uint32_t pid)>& keep) override;

  // False when the bus could not be reached.
  static bool Available();

 private:
  std::vector<TopLevelWindow> List(const std::function<bool(std::uint32_t pid)>* keep);
};

AccessibilityTreeFactory AtspiTreeFactory();

}  // namespace norvo::platform
