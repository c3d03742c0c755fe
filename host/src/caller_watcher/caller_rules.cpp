#include "caller_watcher/caller_rules.h"

#include <QStringList>
#include <map>
#include <optional>
#include <vector>

namespace norvo::caller_watcher {

using platform::AccessibilityTree;
using platform::ControlType;
using platform::ElementPtr;
using platform::TopLevelWindow;
using platform::Utf16;

namespace {

const QStringList& CallWindowTitles() {
  static const QStringList titles{QStringLiteral("Voice call"), QStringLiteral("Video call")};
  return titles;
}

const QStringList& FillerWords() {
  static const QStringList words{"Muted",          "Unmuted",       "Ringing",    "Calling",  "Connecting",
                                 "Reconnecting",   "Voice call",    "Video call", "End call", "WhatsApp"};
  return words;
}

bool IsTrimmed(QChar c) {
  const char16_t u = c.unicode();
  return u == u' ' || u == u'\t' || u == u'\r' || u == u'\n' || u == 0x200E || u == 0x200F;
}

QString NameOf(const ElementPtr& element) { return Utf16(element->Name().value_or("")); }

// The programs the rules look at, by lower-case app id.
bool IsWhatsApp(const QString& id) { return id.startsWith(QStringLiteral("whatsapp")); }
bool IsTeams(const QString& id) { return id == QStringLiteral("ms-teams.exe"); }
bool IsBrowser(const QString& id) { return id == QStringLiteral("chrome.exe") || id == QStringLiteral("msedge.exe"); }
bool IsSlack(const QString& id) { return id == QStringLiteral("slack.exe"); }
bool IsWatchedApp(const QString& id) { return IsWhatsApp(id) || IsTeams(id) || IsBrowser(id) || IsSlack(id); }

// Visible, titled top-level windows whose process's app id passes `match`.
std::vector<TopLevelWindow> WindowsOfApps(AccessibilityTree& tree, const std::function<bool(const QString&)>& match) {
  std::vector<TopLevelWindow> out;
  for (auto& window : tree.Windows()) {
    if (!window.visible || window.title.empty() || !window.element) continue;
    if (match(Utf16(tree.AppIdOf(window.pid)).toLower())) out.push_back(std::move(window));
  }
  return out;
}

bool HasLetter(const QString& text) {
  for (const QChar c : text)
    if (c.isLetter()) return true;
  return false;
}

}  // namespace

QString TrimName(const QString& text) {
  qsizetype begin = 0, end = text.size();
  while (begin < end && IsTrimmed(text[begin])) ++begin;
  while (end > begin && IsTrimmed(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

bool LooksLikePersonName(const QString& text) {
  if (text.isEmpty() || text.size() > 40) return false;
  const QStringList words = text.split(u' ', Qt::SkipEmptyParts);
  if (words.size() < 2 || words.size() > 4) return false;
  for (const QString& word : words) {
    if (!word[0].isUpper()) return false;
    for (const QChar c : word)
      if (c.isDigit()) return false;
  }
  return true;
}

bool IsFillerText(const QString& text) { return FillerWords().contains(text) || !HasLetter(text); }

std::optional<QString> ParseTeamsTileName(const QString& name) {
  static const QString kVideo = QStringLiteral(" video,");
  const bool marked = name.contains(kVideo) || name.contains(QStringLiteral("Has context menu")) ||
                      name.contains(QStringLiteral("Context menu is available"));
  if (!marked || name.startsWith(QStringLiteral("Myself")) || name.contains(QStringLiteral("(You)")))
    return std::nullopt;
  QString candidate = name;
  if (const qsizetype at = name.indexOf(kVideo); at >= 0) {
    candidate = name.left(at);
  } else if (const qsizetype comma = name.indexOf(u','); comma >= 0) {
    candidate = name.left(comma);
  }
  if (const qsizetype guest = candidate.indexOf(QStringLiteral(" (Guest)")); guest >= 0) candidate = candidate.left(guest);
  candidate = TrimName(candidate);
  if (candidate.isEmpty() || IsFillerText(candidate) || candidate == QStringLiteral("Myself")) return std::nullopt;
  return candidate;
}

QString ParseSlackTitleName(const QString& title) {
  static const QString kSeparator = QStringLiteral(" - ");
  const qsizetype at = title.indexOf(kSeparator);
  if (title.contains(QStringLiteral("[Main]")) || at < 0) return {};
  const QString candidate = TrimName(title.left(at));
  return LooksLikePersonName(candidate) ? candidate : QString();
}

QString FindCallWindowCaller(AccessibilityTree& tree) {
  ElementPtr callWindow;
  for (const auto& window : tree.Windows()) {
    if (!window.visible || window.title.empty() || !window.element) continue;
    if (!CallWindowTitles().contains(TrimName(Utf16(window.title)))) continue;
    if (!IsWhatsApp(Utf16(tree.AppIdOf(window.pid)).toLower())) continue;
    callWindow = window.element;
    break;
  }
  if (!callWindow) return {};
  QString found;
  platform::ForEachDescendant(callWindow, kCallWindowElements, [&](const ElementPtr& e) {
    if (e->Type() != ControlType::Text) return true;
    const QString name = TrimName(NameOf(e));
    if (name.isEmpty() || FillerWords().contains(name) || !HasLetter(name)) return true;
    found = name;
    return false;
  });
  return found;
}

QString FindTeamsCaller(AccessibilityTree& tree) {
  const auto windows = WindowsOfApps(tree, IsTeams);
  QStringList names;
  for (const auto& window : windows) {
    platform::ForEachDescendant(window.element, kTeamsElementsPerWindow, [&](const ElementPtr& e) {
      if (const auto name = e->Name()) {
        if (const auto parsed = ParseTeamsTileName(Utf16(*name)); parsed && !names.contains(*parsed))
          names.push_back(*parsed);
      }
      return true;
    });
  }
  return names.size() == 1 ? names.front() : QString();
}

namespace {

struct BrowserWalk {
  const std::atomic<bool>& running;
  int budget = kBrowserElementBudget;
  std::map<QString, bool> participants;  // name -> marked as the local user

  void Walk(const ElementPtr& element, const QString& carried, int depth) {
    if (depth > kBrowserMaxDepth || budget <= 0 || !running.load()) return;
    --budget;
    const QString text = TrimName(NameOf(element));
    QString carry = carried;
    if (element->Type() == ControlType::ListItem && LooksLikePersonName(text)) {
      participants.try_emplace(text, false);
      carry = text;
    }
    if (!carry.isEmpty() && text.size() >= 5 && text.contains(QStringLiteral("(You)"))) participants[carry] = true;
    for (const auto& child : element->Children()) {
      if (budget <= 0 || !running.load()) break;
      if (child) Walk(child, carry, depth + 1);
    }
  }
};

struct HuddleSearch {
  const std::atomic<bool>& running;
  int budget = kSlackElementBudget;

  bool Contains(const ElementPtr& element, int depth) {
    if (depth > kSlackMaxDepth || budget < 1 || !running.load()) return false;
    --budget;
    const QString name = NameOf(element);
    if (name == QStringLiteral("Leave huddle") || name == QStringLiteral("Huddles actions")) return true;
    for (const auto& child : element->Children()) {
      if (budget <= 0 || !running.load()) break;
      if (child && Contains(child, depth + 1)) return true;
    }
    return false;
  }
};

}  // namespace

QString FindBrowserCaller(AccessibilityTree& tree, const std::atomic<bool>& running) {
  const auto windows = WindowsOfApps(tree, IsBrowser);
  if (windows.empty()) return {};
  BrowserWalk walk{running, kBrowserElementBudget, {}};
  for (const auto& window : windows) {
    if (!running.load()) break;
    walk.Walk(window.element, QString(), 0);
  }
  bool anySelf = false;
  QString other;
  int others = 0;
  for (const auto& [name, self] : walk.participants) {
    if (self) {
      anySelf = true;
    } else {
      other = name;
      ++others;
    }
  }
  return anySelf && others == 1 ? other : QString();
}

QString FindSlackHuddleCaller(AccessibilityTree& tree, const std::atomic<bool>& running) {
  const auto windows = WindowsOfApps(tree, IsSlack);
  for (const auto& window : windows) {
    if (!running.load()) break;
    const QString name = ParseSlackTitleName(Utf16(window.title));
    if (name.isEmpty()) continue;
    HuddleSearch search{running, kSlackElementBudget};
    if (search.Contains(window.element, 0)) return name;
  }
  return {};
}

namespace {

// One scan's view of the desktop: the window list is read once for all the
// rules, and only for the programs they look at. Reading a window's title and
// state is a round trip to its program, so every other program (this one
// included) would otherwise be asked about each of its windows once per rule.
class ScanSnapshot final : public AccessibilityTree {
 public:
  explicit ScanSnapshot(AccessibilityTree& tree) : tree_(tree) {}

  std::vector<TopLevelWindow> Windows() override {
    if (!windows_)
      windows_ = tree_.WindowsWhere([this](std::uint32_t pid) { return IsWatchedApp(Utf16(AppIdOf(pid)).toLower()); });
    return *windows_;
  }
  std::string AppIdOf(std::uint32_t pid) override {
    auto it = appIds_.find(pid);
    if (it == appIds_.end()) it = appIds_.emplace(pid, tree_.AppIdOf(pid)).first;
    return it->second;
  }
  std::vector<std::uint32_t> ProcessIdsOf(const std::string& appId) override { return tree_.ProcessIdsOf(appId); }

 private:
  AccessibilityTree& tree_;
  std::optional<std::vector<TopLevelWindow>> windows_;
  std::map<std::uint32_t, std::string> appIds_;
};

}  // namespace

std::string FindRemoteCaller(AccessibilityTree& desktop, const std::atomic<bool>& running) {
  ScanSnapshot tree(desktop);
  QString name = FindCallWindowCaller(tree);
  if (name.isEmpty()) name = FindTeamsCaller(tree);
  if (name.isEmpty()) name = FindBrowserCaller(tree, running);
  if (name.isEmpty()) name = FindSlackHuddleCaller(tree, running);
  return name.toStdString();
}

}  // namespace norvo::caller_watcher
