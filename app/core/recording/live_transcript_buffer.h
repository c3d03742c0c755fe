#pragma once
// The live transcript of the session being recorded, kept so the web app can
// fetch it whole when it (re)connects, and the batch of speaker events that
// goes to the service in messages of about thirty.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"

namespace norvo {

class LiveTranscriptBuffer {
 public:
  static constexpr size_t kMaximum = 800;
  // The lines' text in all, at most (the oldest go first): the service's
  // messages may each be as large as the socket takes, and the page fetches
  // the lines whole. Real lines are a few hundred bytes; the newest line is
  // always kept.
  static constexpr size_t kMaximumBytes = 4 * 1024 * 1024;

  // Adds a transcript message as the socket delivered it. A message for
  // another session first drops the lines of the previous one; an interim
  // last line of the same utterance (or, without utterance ids, the same
  // speaker) is replaced by the new message.
  void add(const Json& message, const std::optional<std::string>& sessionId);
  // A copy of the lines, oldest first.
  std::vector<Json> lines() const { return {lines_.begin(), lines_.end()}; }
  const std::optional<std::string>& sessionId() const { return sessionId_; }
  // Drops every line and the session they belong to.
  void clear() {
    lines_.clear();
    bytes_.clear();
    totalBytes_ = 0;
    sessionId_.reset();
  }

 private:
  void popFront();
  void popBack();

  std::deque<Json> lines_;
  std::deque<size_t> bytes_;  // each line's text size, as jsonTextBytes counts it
  size_t totalBytes_ = 0;
  std::optional<std::string> sessionId_;
};

class SpeakerActivityBatch {
 public:
  static constexpr size_t kFlushAt = 30;
  // What is kept while the socket is away, newest first to survive.
  static constexpr size_t kKeepWhenUnsent = 600;

  // Hands the events to the live socket; true when they were sent.
  using SendFn = std::function<bool(const std::vector<Json>&)>;

  // {"t", "mic", "sys"} with both levels rounded to 4 decimals.
  static Json activityEvent(int64_t t, double mic, double sys);
  // {"t", "name"}
  static Json callerEvent(int64_t t, const std::string& name);

  // Appends the event and flushes once the batch holds kFlushAt or more.
  void add(Json event, const SendFn& send);
  // Sends the whole batch; on success it is emptied, otherwise the newest
  // kKeepWhenUnsent are kept for the next attempt.
  void flush(const SendFn& send);
  void clear() { events_.clear(); }
  size_t size() const { return events_.size(); }

 private:
  std::vector<Json> events_;
};

}  // namespace norvo
