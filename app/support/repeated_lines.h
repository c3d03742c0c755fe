#pragma once
// Lines that come again and again while one state lasts (the service out of
// reach, an END waiting for its acknowledgement): each is said the first
// time, then at most once every interval of the app's clock with how many
// times it came since it was last said ("… (12 more times)"), and once more
// with the count still unsaid when the state changes (`settle`). Adding up
// the first line and every count gives how often it happened, so neither the
// console nor a session's log file has to hold each attempt.
//
// A line is known by a key of the caller's (its tag and message, say), so its
// text may carry values that change from one occurrence to the next; the
// latest occurrence's text is the one said.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

class RepeatedLines {
 public:
  static constexpr int64_t kDefaultIntervalMs = 30'000;
  // Writes the line; `repeats` is empty for a first occurrence, otherwise
  // " (N more times)" to go after its message.
  using Say = std::function<void(const std::string& repeats)>;

  explicit RepeatedLines(int64_t intervalMs = kDefaultIntervalMs) : intervalMs_(intervalMs) {}

  // One occurrence of the line `key`: said now, or counted and held back.
  void note(std::string_view key, Say say);
  // The state changed: every line with occurrences not yet said says them
  // now, in the order the lines first came, and all are forgotten, so each
  // one's next occurrence is said at once.
  void settle();

  // Occurrences of `key` counted and not yet said.
  int64_t held(std::string_view key) const;

  // " (N more times)", " (1 more time)".
  static std::string repeatsText(int64_t count);

 private:
  struct Line {
    std::string key;
    Say say;
    int64_t lastSaidMs = 0;  // monotonic
    int64_t held = 0;
  };
  Line* find(std::string_view key);
  const Line* find(std::string_view key) const;

  int64_t intervalMs_;
  std::vector<Line> lines_;  // few at a time: a search is cheaper than a map
};

}  // namespace norvo
