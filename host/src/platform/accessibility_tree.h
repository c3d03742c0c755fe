#pragma once
// The accessible user-interface tree of other programs on the desktop: their
// top-level windows per process, and for every element its kind, its name,
// its children and a way to press it. The AT-SPI2 backend reads the real
// desktop; the in-memory tree serves the rule tables' tests.
//
// Everything read here comes from other programs and is untrusted: names and
// titles are cut to kMaxOutsideTextBytes and are only ever compared and
// reported, never used to build a path or a command.

#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace norvo::platform {

// The kinds of control the meeting-app rules look for. Every backend maps its
// own roles onto these through one table (see RoleTable in the AT-SPI
// backend).
enum class ControlType { Other, Window, Button, CheckBox, Text, ListItem };

inline constexpr std::size_t kMaxOutsideTextBytes = 512;

// Cuts UTF-8 text read from another program to kMaxOutsideTextBytes, at a
// character boundary.
std::string CapOutsideText(std::string text);

class AccessibleElement {
 public:
  virtual ~AccessibleElement() = default;
  virtual ControlType Type() = 0;
  // UTF-8, capped; nullopt when the name cannot be read.
  virtual std::optional<std::string> Name() = 0;
  // In the program's own order; empty when they cannot be read.
  virtual std::vector<std::shared_ptr<AccessibleElement>> Children() = 0;
  // The element's press, toggle or default action; false when it has none or
  // the call fails.
  virtual bool Press() = 0;
  // Where the element is on the screen (x, y, width, height in pixels);
  // nullopt when the program does not say.
  virtual std::optional<std::array<int, 4>> ScreenExtents() { return std::nullopt; }
};
using ElementPtr = std::shared_ptr<AccessibleElement>;

struct TopLevelWindow {
  std::uint32_t pid = 0;
  std::string title;  // UTF-8, capped
  bool visible = false;
  ElementPtr element;
};

class AccessibilityTree {
 public:
  virtual ~AccessibilityTree() = default;

  // Every top-level window of every program, in the desktop's order; empty
  // when the accessibility bus is absent or does not answer.
  virtual std::vector<TopLevelWindow> Windows() = 0;
  // The top-level windows of one process.
  virtual std::vector<TopLevelWindow> WindowsOf(std::uint32_t pid);
  // The top-level windows of the processes `keep` accepts. A backend that
  // pays per window (AT-SPI: a round trip to the program for each name and
  // state) asks `keep` before it reads a program's windows.
  virtual std::vector<TopLevelWindow> WindowsWhere(const std::function<bool(std::uint32_t pid)>& keep);

  // Process facts behind the tree: the meeting-app id of a process (see
  // process_table.h) and the processes of an id, in process-id order. The
  // defaults read /proc.
  virtual std::string AppIdOf(std::uint32_t pid);
  virtual std::vector<std::uint32_t> ProcessIdsOf(const std::string& appId);
};

// Makes a tree for the calling thread. Each worker thread builds its own.
using AccessibilityTreeFactory = std::function<std::unique_ptr<AccessibilityTree>()>;

// Visits `root`'s descendants depth first in document order (not `root`
// itself) until `visit` returns false or `budget` elements were visited.
// Returns how many were visited.
std::size_t ForEachDescendant(const ElementPtr& root, std::size_t budget,
                              const std::function<bool(const ElementPtr&)>& visit);

// UTF-16 view of outside text for the rules that work on characters.
inline QString Utf16(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

}  // namespace norvo::platform
