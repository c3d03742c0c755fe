#include "support/repeated_lines.h"

#include <algorithm>
#include <utility>

#include "support/clock.h"

namespace norvo {

std::string RepeatedLines::repeatsText(int64_t count) {
  return " (" + std::to_string(count) + (count == 1 ? " more time)" : " more times)");
}

RepeatedLines::Line* RepeatedLines::find(std::string_view key) {
  auto it = std::find_if(lines_.begin(), lines_.end(), [&](const Line& l) { return l.key == key; });
  return it == lines_.end() ? nullptr : &*it;
}

const RepeatedLines::Line* RepeatedLines::find(std::string_view key) const {
  return const_cast<RepeatedLines*>(this)->find(key);
}

void RepeatedLines::note(std::string_view key, Say say) {
  const int64_t now = appClock().monotonicMs();
  Line* line = find(key);
  if (!line) {
    lines_.push_back(Line{std::string(key), say, now, 0});
    // A copy is called: saying may note or settle lines of this object again.
    if (say) say(std::string());
    return;
  }
  line->say = std::move(say);
  ++line->held;
  if (now - line->lastSaidMs < intervalMs_) return;
  const int64_t count = std::exchange(line->held, 0);
  line->lastSaidMs = now;
  Say sayNow = line->say;
  if (sayNow) sayNow(repeatsText(count));
}

void RepeatedLines::settle() {
  // Taken out first: a line said here may itself note or settle again.
  std::vector<Line> lines = std::exchange(lines_, {});
  for (Line& line : lines)
    if (line.held > 0 && line.say) line.say(repeatsText(line.held));
}

int64_t RepeatedLines::held(std::string_view key) const {
  const Line* line = find(key);
  return line ? line->held : 0;
}

}  // namespace norvo
