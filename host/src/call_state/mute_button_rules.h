#pragma once
// How each supported meeting program's microphone mute button is found among
// the controls of its windows, how its state is read from the button's name,
// and how it is changed by pressing it. Nothing is kept between calls: every
// read searches the program's windows anew. Runs on worker threads only.

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/accessibility_tree.h"

namespace norvo::call_state {

struct MuteButtonRule {
  std::regex buttonPattern;  // searched (not fully matched) in the normalised name
  std::vector<std::string> excludedWords;
};

enum class MuteState { muted, unmuted, unknown };

const char* MuteStateText(MuteState state);

// App id (lower-case, e.g. "zoom.exe") -> rule, in byte order of the ids.
// Built once and never destroyed, so a worker still searching at exit never
// reads a destroyed table.
const std::map<std::string, MuteButtonRule>& MuteButtonRules();
const MuteButtonRule* RuleFor(const std::string& appId);

// Drops left-to-right and right-to-left marks, trims space, tab, CR and LF,
// lower-cases ASCII letters.
std::string NormaliseElementName(const std::string& name);
MuteState MuteStateFromName(const std::string& normalisedName);

// The first element of `appId`'s windows (processes in order, windows in
// order, descendants depth first) of kind button or check box whose
// normalised name passes the rule. `name` receives that name.
platform::ElementPtr FindMuteButton(platform::AccessibilityTree& tree, const std::string& appId,
                                    const MuteButtonRule& rule, std::string* name = nullptr);
MuteState ReadMuteState(platform::AccessibilityTree& tree, const std::string& appId);

struct SetMuteResult {
  bool ok = false;
  MuteState state = MuteState::unknown;
};
// `sleep` replaces the 100 ms waits between the readings after a press.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
SetMuteResult SetMuteState(platform::AccessibilityTree& tree, const std::string& appId, bool muted,
                           const Sleeper& sleep);

inline constexpr int kSetMutePolls = 15;
inline constexpr std::chrono::milliseconds kSetMutePollInterval{100};

}  // namespace norvo::call_state
