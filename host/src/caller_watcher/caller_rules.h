#pragma once
// How the name of the person at the other end of a one-to-one call is read
// from meeting apps' windows: one rule per kind of app, tried in order, each
// yielding exactly one remote participant's name or nothing.
//
// Names come from other programs: they are capped where they are read,
// compared and reported, and never used in a path or a command.

#include <QString>
#include <atomic>
#include <optional>
#include <string>

#include "platform/accessibility_tree.h"

namespace norvo::caller_watcher {

// Element budgets that keep a huge or broken tree from stalling a scan.
inline constexpr std::size_t kTeamsElementsPerWindow = 6000;
inline constexpr int kBrowserElementBudget = 12000;
inline constexpr int kBrowserMaxDepth = 60;
inline constexpr int kSlackElementBudget = 3000;
inline constexpr int kSlackMaxDepth = 40;
inline constexpr std::size_t kCallWindowElements = 12000;

QString TrimName(const QString& text);
bool LooksLikePersonName(const QString& text);
bool IsFillerText(const QString& text);
std::optional<QString> ParseTeamsTileName(const QString& elementName);
QString ParseSlackTitleName(const QString& title);

QString FindCallWindowCaller(platform::AccessibilityTree& tree);
QString FindTeamsCaller(platform::AccessibilityTree& tree);
// The browser and Slack rules stop walking once `running` turns false.
QString FindBrowserCaller(platform::AccessibilityTree& tree, const std::atomic<bool>& running);
QString FindSlackHuddleCaller(platform::AccessibilityTree& tree, const std::atomic<bool>& running);

// The four rules in order; the first name found, UTF-8, or empty.
std::string FindRemoteCaller(platform::AccessibilityTree& tree, const std::atomic<bool>& running);

}  // namespace norvo::caller_watcher
