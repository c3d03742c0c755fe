// Mute-button rules over an in-memory tree: which control each app's rule
// takes, how its name reads, and how setting the state presses and polls.

#include <gtest/gtest.h>

#include "call_state/mute_button_rules.h"
#include "platform/memory_accessibility_tree.h"

namespace norvo::call_state {
namespace {

using platform::ControlType;
using platform::MemoryAccessibilityTree;

// Each raw name goes through NormaliseElementName, and the expected normalised text, not the
// function's output, is what MuteStateFromName reads, so each function is checked on its own. The
// cases show surrounding whitespace and the escaped byte sequences removed and letters lowered;
// "Unmute", "Mute on" and "Turn on" names read as muted, "Mute", "Mute off" and "Turn off" names
// as unmuted, and an empty or unrelated name such as "leave" as unknown.
TEST(MuteRules, NormalisedNamesReadAsStates) {
  struct Case {
    std::string raw;
    std::string normalised;
    MuteState state;
  };
  const Case cases[] = {
      {"  Unmute My Audio\xE2\x80\x8F \t", "unmute my audio", MuteState::muted},
      {"Mute my audio (Alt+A)", "mute my audio (alt+a)", MuteState::unmuted},
      {"Mute on", "mute on", MuteState::muted},
      {"Mute off", "mute off", MuteState::unmuted},
      {"Turn on microphone", "turn on microphone", MuteState::muted},
      {"Turn off microphone", "turn off microphone", MuteState::unmuted},
      {"\xE2\x80\x8E   \r\n", "", MuteState::unknown},
      {"Leave", "leave", MuteState::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormaliseElementName(c.raw), c.normalised) << c.raw;
    EXPECT_EQ(MuteStateFromName(c.normalised), c.state) << c.raw;
  }
}

// One program with one window holding the given buttons.
struct Program {
  // Shared so the rule functions and the test read and change the same tree; window is the element
  // that each case's buttons are added under.
  std::shared_ptr<MemoryAccessibilityTree> tree = std::make_shared<MemoryAccessibilityTree>();
  std::shared_ptr<platform::MemoryElement> window;
  // Registers exactly one process under the app id, with pid 100 unless another is given, and one
  // window titled "Meeting" for it.
  explicit Program(const std::string& appId, std::uint32_t pid = 100) {
    tree->AddProcess(pid, appId);
    window = tree->AddWindow(pid, "Meeting");
  }
};

// Within each case only the button whose name the app's rule accepts is taken, even when it comes
// after near misses: for ms-teams.exe "Mute all", "Mute notifications" and "Mutex" are passed over
// for the "Unmute mic" button. An empty expected name means nothing may be found.
TEST(MuteRules, EachAppsRuleTakesOnlyItsButton) {
  struct Case {
    std::string appId;
    std::vector<std::string> names;  // buttons, in tree order
    std::string taken;               // normalised name of the button taken, empty for none
  };
  const Case cases[] = {
      {"zoom.exe", {"Share screen", "UNMUTE MY AUDIO, Alt+A"}, "unmute my audio, alt+a"},
      {"zoom.exe", {"Mute audio"}, ""},
      {"ms-teams.exe", {"Mute all", "Mute notifications", "Mutex", "Unmute mic (Ctrl+Shift+M)"}, "unmute mic (ctrl+shift+m)"},
      {"ms-teams.exe", {"Mutex"}, ""},
      {"slack.exe", {"Mute channel microphone", "Mute microphone"}, "mute microphone"},
      {"whatsapp.exe", {"Mute microphone now", "Mute all", "Mute off"}, "mute off"},
      {"whatsapp.exe", {"Unmute microphone"}, "unmute microphone"},
      {"chrome.exe", {"Turn off microphone for this site", "Tab: turn on microphone", "Turn off microphone (ctrl + d)"},
       "turn off microphone (ctrl + d)"},
      {"brave.exe", {"   ", "Turn on microphone"}, "turn on microphone"},
      {"firefox.exe", {"Turn on microphone"}, ""},
  };
  for (const auto& c : cases) {
    Program p(c.appId);
    // The buttons sit under a toolbar group rather than directly under the window, so a match here
    // shows that the search reaches the window's descendants.
    auto group = p.window->Add(ControlType::Other, "toolbar");
    for (const auto& name : c.names) group->Add(ControlType::Button, name);
    // Filled through the out-pointer with the taken button's normalised name; only read when a
    // button was found.
    std::string name;
    const MuteButtonRule* rule = RuleFor(c.appId);
    // A null RuleFor result skips the search, and the case must then expect an empty name.
    const auto found = rule ? FindMuteButton(*p.tree, c.appId, *rule, &name) : nullptr;
    EXPECT_EQ(found ? name : std::string(), c.taken) << c.appId;
  }
}

// Three processes, two of them zoom.exe. Process 1 has a matching button but belongs to slack.exe,
// process 2 has a matching name only on a Text element, and process 3 holds a CheckBox.
TEST(MuteRules, OnlyButtonsAndCheckBoxesOfTheAppsProcessesCount) {
  MemoryAccessibilityTree tree;
  tree.AddProcess(1, "slack.exe");
  tree.AddProcess(2, "zoom.exe");
  tree.AddProcess(3, "zoom.exe");
  tree.AddWindow(1, "Slack")->Add(ControlType::Button, "Unmute my audio");
  tree.AddWindow(2, "Zoom")->Add(ControlType::Text, "Unmute my audio");
  tree.AddWindow(3, "Zoom meeting")->Add(ControlType::CheckBox, "Mute my audio");
  // Unmuted can only come from process 3's "Mute my audio" checkbox, so both of zoom.exe's
  // processes are searched and the other two controls are ignored.
  EXPECT_EQ(ReadMuteState(tree, "zoom.exe"), MuteState::unmuted);
  // No process in this tree carries either id, so both read unknown.
  EXPECT_EQ(ReadMuteState(tree, "ms-teams.exe"), MuteState::unknown);
  EXPECT_EQ(ReadMuteState(tree, "skype.exe"), MuteState::unknown);
}

// The button renames itself `after` readings that follow a press (never when
// negative); the sleeper counts the waits instead of sleeping.
struct SetMuteCase {
  // The button's name before any press.
  std::string initial;
  bool wantMuted;
  // What the press handler returns, standing for whether the press itself succeeded.
  bool pressWorks;
  // How many waits after the press pass before the button takes the wanted name.
  int renameAfterWaits;
  bool ok;
  MuteState state;
  int presses;
};

// The sleeper never sleeps; it counts the waits that follow the press and renames the button on
// wait number renameAfterWaits. With kSetMutePolls + 1 that rename never comes, because at most
// kSetMutePolls waits occur, so the result is not ok and reports the last state read, unmuted.
TEST(MuteRules, SetMuteStatePressesOnceAndPolls) {
  const SetMuteCase cases[] = {
      // Already as wanted: nothing pressed.
      {"Unmute my audio", true, true, 0, true, MuteState::muted, 0},
      // Renamed at the first poll.
      {"Mute my audio", true, true, 1, true, MuteState::muted, 1},
      // Renamed at the last poll.
      {"Unmute my audio", false, true, kSetMutePolls, true, MuteState::unmuted, 1},
      // Renamed too late: the press happened, the answer is the state last read.
      {"Mute my audio", true, true, kSetMutePolls + 1, false, MuteState::unmuted, 1},
      // The press fails.
      {"Mute my audio", true, false, -1, false, MuteState::unmuted, 1},
  };
  for (const auto& c : cases) {
    Program p("zoom.exe");
    auto button = p.window->Add(ControlType::Button, c.initial);
    int waits = 0;
    bool pressed = false;
    // Marks that a press happened, so waits before it are not counted, and returns pressWorks as
    // the press's outcome.
    button->SetOnPress([&](platform::MemoryElement&) {
      pressed = true;
      return c.pressWorks;
    });
    // Every wait must use kSetMutePollInterval; after a press the button is renamed, on the chosen
    // wait, to the name that reads as the wanted state, "Unmute my audio" for muted.
    const auto result = SetMuteState(*p.tree, "zoom.exe", c.wantMuted, [&](std::chrono::milliseconds d) {
      EXPECT_EQ(d, kSetMutePollInterval);
      if (pressed && ++waits == c.renameAfterWaits) button->SetName(c.wantMuted ? "Unmute my audio" : "Mute my audio");
    });
    EXPECT_EQ(result.ok, c.ok) << c.initial << " after " << c.renameAfterWaits;
    EXPECT_EQ(result.state, c.state) << c.initial << " after " << c.renameAfterWaits;
    // Zero presses when the button already shows the wanted state, otherwise exactly one, even
    // when polling runs out or the press fails.
    EXPECT_EQ(button->presses(), c.presses);
    EXPECT_LE(waits, kSetMutePolls);
  }
}

// None of the three app ids finds a mute button here, and the sleeper fails the test if it is ever
// called, so without a button no wait happens.
TEST(MuteRules, SetMuteStateWithoutRuleOrButtonPressesNothing) {
  Program p("zoom.exe");
  auto button = p.window->Add(ControlType::Button, "Share screen");
  const auto sleeper = [](std::chrono::milliseconds) { ADD_FAILURE() << "no wait expected"; };
  for (const char* app : {"zoom.exe", "notepad.exe", "slack.exe"}) {
    const auto r = SetMuteState(*p.tree, app, true, sleeper);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.state, MuteState::unknown);
  }
  EXPECT_EQ(button->presses(), 0);
}

}  // namespace
}  // namespace norvo::call_state
