#pragma once
// Where a web-app path (and a share id) waits until the web shell can show
// it. Process-wide, in memory only; a newer value replaces an older one.

#include <optional>
#include <string>
#include <string_view>

namespace norvo {

class PendingWebPath {
 public:
  PendingWebPath() = delete;

  static const std::optional<std::string>& value();
  static void set(std::optional<std::string> path);
  // Takes the waiting path and clears it. Only a path inside the web app
  // comes back: one that begins with "/" but not "//" (which would name
  // another host); anything else is dropped with a log line.
  static std::optional<std::string> take();
  static bool isWebAppPath(std::string_view path);

  static const std::optional<std::string>& shareId();
  static void setShareId(std::optional<std::string> id);
};

}  // namespace norvo
