#pragma once
// One question of the onboarding questionnaire.

#include <cstdint>
#include <string>
#include <vector>

namespace norvo {

struct OnBoardingOptions {
  std::string title;
  // 1: single choice; a positive limit; -1: no limit.
  int64_t maxSelections = 1;
  bool skippable = false;
  std::string hint;
  std::vector<std::string> options;
  std::string iconName;
  bool operator==(const OnBoardingOptions&) const = default;
};

}  // namespace norvo
