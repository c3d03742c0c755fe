#pragma once
// Small text helpers.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "toolkit/escape_controls.h"

namespace norvo {

// Lower case for ASCII letters; other bytes stay as they are.
inline std::string asciiLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace norvo
