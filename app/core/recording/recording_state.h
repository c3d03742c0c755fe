#pragma once
// The one immutable value through which the rest of the client learns what
// the recording engine is doing; the web app receives it as JSON.

#include <cstdint>
#include <optional>
#include <string>

#include "core/recording/disclosure/disclosure_state.h"
#include "support/json.h"

namespace norvo {

enum class RecordingPhase { idle, recording, paused, uploading };

std::string name(RecordingPhase phase);
std::string toString(RecordingPhase phase);  // "RecordingPhase.paused"

class RecordingState {
 public:
  RecordingState(DisclosureState disclosure, RecordingPhase phase, std::optional<int64_t> startedAtMs,
                 int64_t pausedElapsedSeconds, std::optional<std::string> title,
                 std::optional<std::string> sessionId, int64_t uploadedChunks, int64_t totalChunks);

  // Idle, nothing set, counts 0, the idle disclosure state.
  static const RecordingState& initial();

  const DisclosureState& disclosure() const { return disclosure_; }
  RecordingPhase phase() const { return phase_; }
  const std::optional<int64_t>& startedAtMs() const { return startedAtMs_; }
  int64_t pausedElapsedSeconds() const { return pausedElapsedSeconds_; }
  const std::optional<std::string>& title() const { return title_; }
  const std::optional<std::string>& sessionId() const { return sessionId_; }
  int64_t uploadedChunks() const { return uploadedChunks_; }
  int64_t totalChunks() const { return totalChunks_; }

  RecordingState copyWith(int64_t uploadedChunks, int64_t totalChunks) const;

  Json toJson() const;
  bool operator==(const RecordingState& other) const;
  size_t hashCode() const;

 private:
  DisclosureState disclosure_;
  RecordingPhase phase_;
  std::optional<int64_t> startedAtMs_;
  int64_t pausedElapsedSeconds_;
  std::optional<std::string> title_;
  std::optional<std::string> sessionId_;
  int64_t uploadedChunks_;
  int64_t totalChunks_;
};

}  // namespace norvo
