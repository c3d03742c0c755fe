#pragma once
// The events of the app-wide bus. Each is a small immutable record of its own
// class; the bus routes by exact class.

#include <optional>
#include <string>
#include <utility>

namespace norvo {

// Start a new recording, named after a calendar meeting when one is given.
class TrayStartRecordingRequestEvent {
 public:
  explicit TrayStartRecordingRequestEvent(std::optional<std::string> title = std::nullopt,
                                          std::optional<std::string> meetingId = std::nullopt)
      : title_(std::move(title)), meetingId_(std::move(meetingId)) {}
  const std::optional<std::string>& title() const { return title_; }
  const std::optional<std::string>& meetingId() const { return meetingId_; }

 private:
  std::optional<std::string> title_;
  std::optional<std::string> meetingId_;
};

// Stop the current recording and start a new one with this title.
class TrayRestartRecordingRequestEvent {
 public:
  explicit TrayRestartRecordingRequestEvent(std::optional<std::string> title = std::nullopt)
      : title_(std::move(title)) {}
  const std::optional<std::string>& title() const { return title_; }

 private:
  std::optional<std::string> title_;
};

// The meeting lists are stale; fetch them again.
class RefreshMeetingsEvent {};
// The web dashboard's data changed; fired right after a RefreshMeetingsEvent.
class DashboardUpdatedEvent {};
// Cancel the running recording disclosure.
class DisclosureCancelRequestEvent {};
// Dismiss the critical disclosure notice.
class DisclosureDismissCriticalRequestEvent {};
// The user chose "join and take notes" for an upcoming meeting.
class PreMeetingJoinAndTakeNotesEvent {};
// Capture of a recording began (new or resumed from the store).
class LiveRecordingStartEvent {};
// A recording was stopped; it will be finished and uploaded.
class LiveRecordingStopEvent {};
// A recording was discarded.
class LiveRecordingCancelEvent {};

// The service acknowledged the END of this recording session.
class LiveRecordingEndAckEvent {
 public:
  explicit LiveRecordingEndAckEvent(std::string sessionId) : sessionId_(std::move(sessionId)) {}
  const std::string& sessionId() const { return sessionId_; }

 private:
  std::string sessionId_;
};

// The stored or uploaded chunk counts of this session changed.
class ChunkUploadProgressEvent {
 public:
  explicit ChunkUploadProgressEvent(std::optional<std::string> sessionId = std::nullopt)
      : sessionId_(std::move(sessionId)) {}
  const std::optional<std::string>& sessionId() const { return sessionId_; }

 private:
  std::optional<std::string> sessionId_;
};

}  // namespace norvo
