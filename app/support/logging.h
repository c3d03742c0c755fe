#pragma once
// Console lines as the app words them. Structured lines append " | " and
// key=value pairs joined by ", ". Never pass a token to any of these.

#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvo {

void logLine(std::string_view line);
// The text of a caught exception ("unknown error" for one that is not a
// std::exception), for log lines written inside catch (...).
std::string exceptionText(const std::exception_ptr& error);
// "message | k1=v1, k2=v2"
std::string structuredLine(std::string_view message,
                           std::initializer_list<std::pair<std::string_view, std::string>> fields);
void logFields(std::string_view message, std::initializer_list<std::pair<std::string_view, std::string>> fields);

// Captures every logged line while alive (tests); lines still reach the console.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  const std::vector<std::string>& lines() const { return lines_; }
  bool contains(std::string_view fragment) const;
  size_t count(std::string_view fragment) const;
  void clear() { lines_.clear(); }

 private:
  friend void logLine(std::string_view line);
// The text of a caught exception ("unknown error" for one that is not a
// std::exception), for log lines written inside catch (...).
std::string exceptionText(const std::exception_ptr& error);
  std::vector<std::string> lines_;
  LogCapture* previous_;
};

}  // namespace norvo
