#include "call_state/mute_button_rules.h"

#include "platform/process_table.h"

namespace norvo::call_state {

using platform::ControlType;
using platform::ElementPtr;

const char* MuteStateText(MuteState state) {
  switch (state) {
    case MuteState::muted:
      return "muted";
    case MuteState::unmuted:
      return "unmuted";
    case MuteState::unknown:
      break;
  }
  return "unknown";
}

const std::map<std::string, MuteButtonRule>& MuteButtonRules() {
  static const auto* table = [] {
    constexpr auto kFlags = std::regex::ECMAScript | std::regex::icase;
    auto* t = new std::map<std::string, MuteButtonRule>;
    const MuteButtonRule browser{std::regex("^turn (on|off) microphone", kFlags), {"site", "tab"}};
    (*t)["zoom.exe"] = {std::regex("^(un)?mute my audio", kFlags), {}};
    (*t)["ms-teams.exe"] = {std::regex("^(un)?mute( mic| microphone)?\\b", kFlags), {"all", "notification"}};
    (*t)["slack.exe"] = {std::regex("^(un)?mute microphone", kFlags), {"channel", "conversation", "notification"}};
    (*t)["whatsapp.exe"] = {std::regex("^((un)?mute( microphone)?|mute (on|off))$", kFlags), {}};
    (*t)["chrome.exe"] = browser;
    (*t)["msedge.exe"] = browser;
    (*t)["brave.exe"] = browser;
    return t;
  }();
  return *table;
}

const MuteButtonRule* RuleFor(const std::string& appId) {
  const auto& rules = MuteButtonRules();
  const auto it = rules.find(appId);
  return it == rules.end() ? nullptr : &it->second;
}

std::string NormaliseElementName(const std::string& name) {
  // U+200E and U+200F in UTF-8.
  static const std::string kLrm = "\xE2\x80\x8E", kRlm = "\xE2\x80\x8F";
  std::string text;
  text.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    if (name.compare(i, 3, kLrm) == 0 || name.compare(i, 3, kRlm) == 0) {
      i += 3;
      continue;
    }
    text.push_back(name[i++]);
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t begin = 0, end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return platform::AsciiLower(text.substr(begin, end - begin));
}

MuteState MuteStateFromName(const std::string& name) {
  if (name == "mute on") return MuteState::muted;
  if (name == "mute off") return MuteState::unmuted;
  if (name.starts_with("turn on")) return MuteState::muted;
  if (name.starts_with("turn off")) return MuteState::unmuted;
  if (name.find("unmute") != std::string::npos) return MuteState::muted;
  if (name.find("mute") != std::string::npos) return MuteState::unmuted;
  return MuteState::unknown;
}

ElementPtr FindMuteButton(platform::AccessibilityTree& tree, const std::string& appId, const MuteButtonRule& rule,
                          std::string* outName) {
  ElementPtr found;
  for (const std::uint32_t pid : tree.ProcessIdsOf(appId)) {
    for (const auto& window : tree.WindowsOf(pid)) {
      platform::ForEachDescendant(window.element, std::numeric_limits<std::size_t>::max(), [&](const ElementPtr& e) {
        const ControlType type = e->Type();
        if (type != ControlType::Button && type != ControlType::CheckBox) return true;
        const std::string name = NormaliseElementName(e->Name().value_or(""));
        if (name.empty()) return true;
        for (const auto& word : rule.excludedWords)
          if (name.find(word) != std::string::npos) return true;
        if (!std::regex_search(name, rule.buttonPattern)) return true;
        if (outName) *outName = name;
        found = e;
        return false;
      });
      if (found) return found;
    }
  }
  return nullptr;
}

MuteState ReadMuteState(platform::AccessibilityTree& tree, const std::string& appId) {
  const MuteButtonRule* rule = RuleFor(appId);
  if (!rule) return MuteState::unknown;
  std::string name;
  if (!FindMuteButton(tree, appId, *rule, &name)) return MuteState::unknown;
  return MuteStateFromName(name);
}

SetMuteResult SetMuteState(platform::AccessibilityTree& tree, const std::string& appId, bool muted,
                           const Sleeper& sleep) {
  const MuteState wanted = muted ? MuteState::muted : MuteState::unmuted;
  const MuteButtonRule* rule = RuleFor(appId);
  if (!rule) return {false, MuteState::unknown};
  const MuteState before = ReadMuteState(tree, appId);
  if (before == MuteState::unknown) return {false, MuteState::unknown};
  if (before == wanted) return {true, before};
  const ElementPtr button = FindMuteButton(tree, appId, *rule);
  if (!button || !button->Press()) return {false, before};
  for (int i = 0; i < kSetMutePolls; ++i) {
    sleep(kSetMutePollInterval);
    if (const MuteState now = ReadMuteState(tree, appId); now == wanted) return {true, now};
  }
  return {false, ReadMuteState(tree, appId)};
}

}  // namespace norvo::call_state
