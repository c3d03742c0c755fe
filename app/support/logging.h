#pragma once
// Console lines as the app words them. Structured lines append " | " and
// key=value pairs joined by ", ". Never pass a token to any of these; what
// outside text quotes of one is masked where the line is written.
//
// Every line goes through Qt's logging: a category and a level decide
// whether it is shown, and the process's message handler writes it. Lines
// people need (what happened to a recording, its start, stop, drops and
// errors) are at info level in "norvo" and show by default; the chatter of a
// running recording (one line per frame, chunk or acknowledgement) and of
// each meetings refresh (lines per meeting and per cached answer) is at
// debug level in the categories below and shows only when asked for, e.g.
//   QT_LOGGING_RULES="norvo.recording*.debug=true;norvo.meetings.debug=true"
// The per-session recording log file keeps every line whatever its level.

#include <QLoggingCategory>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The app's lines that name no category of their own.
Q_DECLARE_LOGGING_CATEGORY(lcNorvo)            // "norvo"
// A recording's frames, chunk files and their upload, and its log file.
Q_DECLARE_LOGGING_CATEGORY(lcRecording)        // "norvo.recording"
// The live audio socket: each message that comes in.
Q_DECLARE_LOGGING_CATEGORY(lcRecordingSocket)  // "norvo.recording.socket"
// The record stores: each chunk and session record written.
Q_DECLARE_LOGGING_CATEGORY(lcStorage)          // "norvo.storage"
// The meetings the service lists: what each one decoded to, at every refresh.
Q_DECLARE_LOGGING_CATEGORY(lcMeetings)         // "norvo.meetings"
// The offline answer cache: each answer saved, served or missed.
Q_DECLARE_LOGGING_CATEGORY(lcCache)            // "norvo.cache"

namespace norvo {

enum class LogLevel { debug, info, warning };

// One line at info level in "norvo".
void logLine(std::string_view line);
// One line at `level` in `category`; nothing when the category does not
// show that level (LogCapture still sees it).
void logLine(const QLoggingCategory& category, LogLevel level, std::string_view line);
inline void logDebug(const QLoggingCategory& category, std::string_view line) {
  logLine(category, LogLevel::debug, line);
}
// Whether `category` shows `level` (to skip building a costly line).
bool logShown(const QLoggingCategory& category, LogLevel level);

// The text of a caught exception ("unknown error" for one that is not a
// std::exception), for log lines written inside catch (...).
std::string exceptionText(const std::exception_ptr& error);
// "message | k1=v1, k2=v2"
std::string structuredLine(std::string_view message,
                           std::initializer_list<std::pair<std::string_view, std::string>> fields);
void logFields(std::string_view message, std::initializer_list<std::pair<std::string_view, std::string>> fields);

// An outside value as a log line shows it: the app's secrets masked
// (log_scrubber.h), then whole when it is within `limitBytes` (the limit it
// is held to where it comes in); longer, only its first
// input_limits::kLogExcerptBytes bytes, cut on a character boundary, then
// "… (N bytes)" with its whole length. A refused value thus never floods the
// console or the session's log file, and a cut never leaves part of a
// secret: the mask comes first.
std::string loggedValue(std::string_view value, size_t limitBytes);

// A line as the console and the session's log file write it: the app's
// secrets masked, then control characters escaped (escapeControls). Every
// line goes through it where it is written.
std::string loggableLine(std::string_view line);

// Captures every logged line while alive (tests), whatever its level; lines
// still go to the console as their level allows.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Every line, shown or not.
  const std::vector<std::string>& lines() const { return lines_; }
  // The lines the console showed: those whose category showed their level.
  const std::vector<std::string>& printedLines() const { return printed_; }
  bool contains(std::string_view fragment) const;
  size_t count(std::string_view fragment) const;
  void clear() {
    lines_.clear();
    printed_.clear();
  }

 private:
  friend void logLine(const QLoggingCategory& category, LogLevel level, std::string_view line);
  std::vector<std::string> lines_;
  std::vector<std::string> printed_;
  LogCapture* previous_;
};

}  // namespace norvo
