#pragma once
// The records meeting detection hands to the tray: an app in a call, and a
// calendar meeting that may be that call.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvo {

// An application that is in a call.
struct ActiveCallApp {
  std::string id;
  std::string name;
  std::optional<std::vector<uint8_t>> iconPng;
  bool operator==(const ActiveCallApp&) const = default;
};

// A meeting offered when a call app is detected.
struct MeetingCandidate {
  std::string meetingId;
  std::optional<std::string> title;
  bool operator==(const MeetingCandidate&) const = default;
};

}  // namespace norvo
