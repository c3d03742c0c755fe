#pragma once
// One agenda item of a meeting.

#include <optional>
#include <string>
#include <vector>

#include "support/json.h"

namespace norvo {

struct Agenda {
  std::string title;
  std::optional<std::string> outcomeGoal;
  std::optional<std::string> whyItMatters;
  std::optional<std::string> leadOwner;
  std::optional<int64_t> time;
  std::vector<std::string> discussionPrompts;
  std::optional<std::string> description;

  // "title" and "discussion_prompts" are required.
  static Agenda fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const Agenda&) const = default;
};

}  // namespace norvo
