#pragma once
// User-facing texts that more than one part of the app shows.

#include <cstdint>
#include <string>

namespace norvo {

struct AppStrings {
  AppStrings() = delete;

  // Recording disclosure.
  static std::string disclosure_pill_seconds(int64_t n);
  static std::string disclosure_critical_body(const std::string& apps);
  static std::string disclosure_repaired_body(const std::string& apps);
  static std::string disclosure_blocked_unsupported_app(const std::string& app);
};

}  // namespace norvo
