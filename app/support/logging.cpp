#include "support/logging.h"

#include <cstdio>
#include <mutex>

namespace norvo {
namespace {
LogCapture* g_capture = nullptr;
std::mutex g_logMutex;
}  // namespace

void logLine(std::string_view line) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (g_capture) g_capture->lines_.emplace_back(line);
}

std::string exceptionText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string structuredLine(std::string_view message,
                           std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(message);
  if (fields.size() == 0) return out;
  out += " | ";
  bool first = true;
  for (const auto& [k, v] : fields) {
    if (!first) out += ", ";
    first = false;
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

void logFields(std::string_view message, std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  logLine(structuredLine(message, fields));
}

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  previous_ = g_capture;
  g_capture = this;
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_capture = previous_;
}

bool LogCapture::contains(std::string_view fragment) const { return count(fragment) > 0; }

size_t LogCapture::count(std::string_view fragment) const {
  size_t n = 0;
  for (const auto& l : lines_)
    if (l.find(fragment) != std::string::npos) ++n;
  return n;
}

}  // namespace norvo
