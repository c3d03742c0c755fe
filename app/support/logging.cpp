#include "support/logging.h"

#include <QMessageLogger>
#include <algorithm>
#include <mutex>

#include "support/input_limits.h"
#include "support/log_scrubber.h"
#include "support/text.h"

// Info and above show by default; debug only when a logging rule asks.
Q_LOGGING_CATEGORY(lcNorvo, "norvo", QtInfoMsg)
Q_LOGGING_CATEGORY(lcRecording, "norvo.recording", QtInfoMsg)
Q_LOGGING_CATEGORY(lcRecordingSocket, "norvo.recording.socket", QtInfoMsg)
Q_LOGGING_CATEGORY(lcStorage, "norvo.storage", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMeetings, "norvo.meetings", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCache, "norvo.cache", QtInfoMsg)

namespace norvo {
namespace {
LogCapture* g_capture = nullptr;
std::mutex g_logMutex;

QtMsgType messageType(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return QtDebugMsg;
    case LogLevel::info:
      return QtInfoMsg;
    case LogLevel::warning:
      break;
  }
  return QtWarningMsg;
}
}  // namespace

bool logShown(const QLoggingCategory& category, LogLevel level) { return category.isEnabled(messageType(level)); }

void logLine(std::string_view line) { logLine(lcNorvo(), LogLevel::info, line); }

void logLine(const QLoggingCategory& category, LogLevel level, std::string_view rawLine) {
  const bool shown = logShown(category, level);
  const std::string written = loggableLine(rawLine);
  const std::string_view line = written;
  {
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_capture) {
      g_capture->lines_.emplace_back(line);
      if (shown) g_capture->printed_.emplace_back(line);
    }
  }
  if (!shown) return;
  // "%s" so that a "%" in the line is printed as it stands.
  const std::string text(line);
  QMessageLogger logger(nullptr, 0, nullptr, category.categoryName());
  switch (level) {
    case LogLevel::debug:
      logger.debug("%s", text.c_str());
      break;
    case LogLevel::info:
      logger.info("%s", text.c_str());
      break;
    case LogLevel::warning:
      logger.warning("%s", text.c_str());
      break;
  }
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

std::string loggedValue(std::string_view value, size_t limitBytes) {
  // Masked whole before any cut: a secret across the cut is not left half
  // visible.
  const std::string scrubbed = scrubSecrets(value);
  if (value.size() <= limitBytes) return scrubbed;
  std::string shown(input_limits::utf8Prefix(scrubbed, std::min(limitBytes, input_limits::kLogExcerptBytes)));
  return shown + "\u2026 (" + std::to_string(value.size()) + " bytes)";
}

std::string loggableLine(std::string_view line) {
  // Lines carry outside text (page requests, links, service answers, error
  // reasons): a secret quoted there is masked, and a control character must
  // neither start a line of its own nor reach the terminal as an escape
  // sequence.
  std::string scrubbed = scrubSecrets(line);
  if (!needsEscape(scrubbed)) return scrubbed;
  return escapeControls(scrubbed);
}

}  // namespace norvo
