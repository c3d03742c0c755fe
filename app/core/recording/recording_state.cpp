/*
 * Names, builds, serialises, compares and hashes recording states. Each phase maps to a lowercase
 * name that the JSON and the prefixed string form both use. The initial state is one shared
 * instance, and copyWith changes only the chunk counts. Equality compares every field, while the
 * hash mixes in only the disclosure's phase.
 */
#include "core/recording/recording_state.h"

#include <functional>

namespace norvo {

std::string name(RecordingPhase phase) {
  switch (phase) {
    case RecordingPhase::idle: return "idle";
    case RecordingPhase::recording: return "recording";
    case RecordingPhase::paused: return "paused";
    case RecordingPhase::uploading: return "uploading";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an out-of-range
  // int.
  return "?";
}

// For example, paused gives "RecordingPhase.paused".
std::string toString(RecordingPhase phase) { return "RecordingPhase." + name(phase); }

RecordingState::RecordingState(DisclosureState disclosure, RecordingPhase phase, std::optional<int64_t> startedAtMs,
                               int64_t pausedElapsedSeconds, std::optional<std::string> title,
                               std::optional<std::string> sessionId, int64_t uploadedChunks, int64_t totalChunks)
    : disclosure_(std::move(disclosure)),
      phase_(phase),
      startedAtMs_(startedAtMs),
      pausedElapsedSeconds_(pausedElapsedSeconds),
      title_(std::move(title)),
      sessionId_(std::move(sessionId)),
      uploadedChunks_(uploadedChunks),
      totalChunks_(totalChunks) {}

const RecordingState& RecordingState::initial() {
  // A function-local static, built once on the first call and then handed out by reference to
  // every caller.
  static const RecordingState s(DisclosureState::idle(), RecordingPhase::idle, std::nullopt, 0, std::nullopt,
                                std::nullopt, 0, 0);
  return s;
}

RecordingState RecordingState::copyWith(int64_t uploadedChunks, int64_t totalChunks) const {
  // Every other field, the disclosure included, is kept as it is.
  RecordingState copy = *this;
  copy.uploadedChunks_ = uploadedChunks;
  copy.totalChunks_ = totalChunks;
  return copy;
}

Json RecordingState::toJson() const {
  Json j;
  j["phase"] = name(phase_);
  // An absent optional is written as JSON null rather than left out, so every key is always
  // present for the web app.
  j["startedAtMs"] = startedAtMs_ ? Json(*startedAtMs_) : Json(nullptr);
  j["pausedElapsedSeconds"] = pausedElapsedSeconds_;
  j["title"] = title_ ? Json(*title_) : Json(nullptr);
  j["sessionId"] = sessionId_ ? Json(*sessionId_) : Json(nullptr);
  j["disclosure"] = disclosure_.toJson();
  j["uploadedChunks"] = uploadedChunks_;
  j["totalChunks"] = totalChunks_;
  return j;
}

bool RecordingState::operator==(const RecordingState& o) const {
  return phase_ == o.phase_ && startedAtMs_ == o.startedAtMs_ && pausedElapsedSeconds_ == o.pausedElapsedSeconds_ &&
         title_ == o.title_ && sessionId_ == o.sessionId_ && disclosure_ == o.disclosure_ &&
         uploadedChunks_ == o.uploadedChunks_ && totalChunks_ == o.totalChunks_;
}

size_t RecordingState::hashCode() const {
  size_t h = 17;
  // Each field is folded in as h * 31 + v, starting from 17; an absent optional adds 0.
  auto mix = [&h](size_t v) { h = h * 31 + v; };
  mix(std::hash<int>()(static_cast<int>(phase_)));
  mix(startedAtMs_ ? std::hash<int64_t>()(*startedAtMs_) : 0);
  mix(std::hash<int64_t>()(pausedElapsedSeconds_));
  mix(title_ ? std::hash<std::string>()(*title_) : 0);
  mix(sessionId_ ? std::hash<std::string>()(*sessionId_) : 0);
  // Only the disclosure's phase is mixed in, so states whose disclosures differ in other fields
  // can share a hash.
  mix(std::hash<int>()(static_cast<int>(disclosure_.phase)));
  mix(std::hash<int64_t>()(uploadedChunks_));
  mix(std::hash<int64_t>()(totalChunks_));
  return h;
}

}  // namespace norvo
