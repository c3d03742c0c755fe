/*
 * Holds one pending web-app path and one share id in function-local statics that last for the
 * process. set() refuses an oversized path, and take() hands the path out once and only if
 * isWebAppPath accepts it.
 */
#include "core/pending_web_path.h"

#include "support/input_limits.h"
#include "support/logging.h"

namespace norvo {

namespace {
std::optional<std::string>& pathSlot() {
  static std::optional<std::string> path;
  return path;
}
std::optional<std::string>& shareSlot() {
  static std::optional<std::string> id;
  return id;
}
}  // namespace

const std::optional<std::string>& PendingWebPath::value() { return pathSlot(); }
void PendingWebPath::set(std::optional<std::string> path) {
  // An oversized path is dropped and the one already waiting stays.
  if (path && path->size() > input_limits::kWebPathBytes) {
    logLine("[DeepLink] Dropping pending path longer than " + std::to_string(input_limits::kWebPathBytes) + " bytes");
    return;
  }
  pathSlot() = std::move(path);
}

// Rejects "//" and "/\" starts as well as anything not beginning with "/" or longer than the byte
// limit.
bool PendingWebPath::isWebAppPath(std::string_view path) {
  return !path.empty() && path.size() <= input_limits::kWebPathBytes && path.front() == '/' &&
         path.substr(0, 2) != "//" && path.substr(0, 2) != "/\\";
}

std::optional<std::string> PendingWebPath::take() {
  // Moving leaves the optional engaged, so it is reset explicitly to make the path one-shot.
  auto path = std::move(pathSlot());
  pathSlot().reset();
  if (!path || path->empty()) return std::nullopt;
  if (!isWebAppPath(*path)) {
    logLine("[DeepLink] Dropping pending path outside the web app");
    return std::nullopt;
  }
  return path;
}

const std::optional<std::string>& PendingWebPath::shareId() { return shareSlot(); }
void PendingWebPath::setShareId(std::optional<std::string> id) { shareSlot() = std::move(id); }

}  // namespace norvo
