/*
 * Keeps the recent live transcript lines of one session, bounded by count and by total serialized
 * bytes; bytes_ holds each line's size alongside it. A non-final line is replaced by the next one
 * of the same utterance or speaker. SpeakerActivityBatch gathers activity and caller events and
 * sends them in batches, keeping only the newest when a send fails.
 */
#include "core/recording/live_transcript_buffer.h"

#include <cstdio>
#include <cstdlib>

namespace norvo {
namespace {

// Only a boolean true makes a line final; a line that says nothing either way
// is final, so that it is never overwritten.
bool isFinal(const Json& line) {
  // "is_final" wins when both keys are present.
  const char* key = line.contains("is_final") ? "is_final" : (line.contains("final") ? "final" : nullptr);
  if (!key) return true;
  const Json& v = line.at(key);
  // A non-boolean value such as the string "true" or the number 1 counts as not final.
  return v.is_boolean() && v.get<bool>();
}

Json valueOrNull(const Json& line, const char* key) {
  // A missing key and a non-object line both give null, so two lines without a speaker compare
  // equal.
  if (line.is_object() && line.contains(key)) return line.at(key);
  return Json();
}

double round4(double value) {
  char text[64];
  // Rounding goes through text to four decimals: 0.123456 becomes "0.1235", then 0.1235.
  std::snprintf(text, sizeof text, "%.4f", value);
  return std::strtod(text, nullptr);
}

}  // namespace

void LiveTranscriptBuffer::add(const Json& message, const std::optional<std::string>& sessionId) {
  if (sessionId && sessionId != sessionId_) {
    // Lines that arrived before any session was known are adopted.
    if (sessionId_) clear();
    sessionId_ = sessionId;
  }
  if (!lines_.empty() && lines_.back().is_object() && message.is_object() && !isFinal(lines_.back())) {
    const Json& last = lines_.back();
    const bool lastHasId = last.contains("utterance_id");
    const bool newHasId = message.contains("utterance_id");
    bool replace = false;
    // A line with an utterance id and one without never replace each other.
    if (lastHasId && newHasId) {
      replace = last.at("utterance_id") == message.at("utterance_id");
    } else if (!lastHasId && !newHasId) {
      replace = valueOrNull(last, "speaker") == valueOrNull(message, "speaker");
    }
    if (replace) popBack();
  }
  lines_.push_back(message);
  bytes_.push_back(jsonTextBytes(message));
  totalBytes_ += bytes_.back();
  while (lines_.size() > kMaximum || (totalBytes_ > kMaximumBytes && lines_.size() > 1)) popFront();
}

void LiveTranscriptBuffer::popFront() {
  totalBytes_ -= bytes_.front();
  bytes_.pop_front();
  lines_.pop_front();
}

void LiveTranscriptBuffer::popBack() {
  totalBytes_ -= bytes_.back();
  bytes_.pop_back();
  lines_.pop_back();
}

Json SpeakerActivityBatch::activityEvent(int64_t t, double mic, double sys) {
  return Json{{"t", t}, {"mic", round4(mic)}, {"sys", round4(sys)}};
}

Json SpeakerActivityBatch::callerEvent(int64_t t, const std::string& name) { return Json{{"t", t}, {"name", name}}; }

void SpeakerActivityBatch::add(Json event, const SendFn& send) {
  events_.push_back(std::move(event));
  if (events_.size() >= kFlushAt) flush(send);
}

void SpeakerActivityBatch::flush(const SendFn& send) {
  if (events_.empty()) return;
  bool sent = false;
  try {
    // A copy is sent, so the events survive a failed send. A missing send function or a throw
    // counts as failure.
    sent = send && send(std::vector<Json>(events_));
  } catch (...) {
    sent = false;
  }
  if (sent) {
    events_.clear();
    return;
  }
  // Only the newest kKeepWhenUnsent events stay for the next try.
  if (events_.size() > kKeepWhenUnsent)
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(events_.size() - kKeepWhenUnsent));
}

}  // namespace norvo
