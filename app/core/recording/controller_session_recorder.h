#pragma once
// The recording service's recorder backed by the voice-note recorder
// controller. Each adapter owns the callback relay its controller reports
// to. The relay passes state callbacks (started, paused, tick, time limits,
// refused microphone) on only while its recorder is the service's attached
// one: a stopping or replaced controller must not move the state of the
// recording that followed it, nor auto-stop it. Upload results and errors
// always go through, as they belong to the session, not to the slot.

#include <memory>

#include "core/recording/recording_session_service.h"
#include "data/controllers/voice_note_recorder_controller.h"

namespace norvo {

class ControllerSessionRecorder final : public SessionRecorder {
 public:
  class Relay;

  static std::shared_ptr<ControllerSessionRecorder> create(RecordingSessionService& service);
  // The recorders the process-wide service makes: voice-note recorder controllers.
  static SessionRecorderFactory factory();

  ControllerSessionRecorder(RecordingSessionService& service, std::shared_ptr<Relay> relay);
  ~ControllerSessionRecorder() override;

  std::optional<std::string> sessionId() const override { return _controller->sessionId(); }
  std::optional<std::string> getSessionTitle() const override { return _controller->getSessionTitle(); }
  void setSessionTitle(const std::string& title) override { _controller->setSessionTitle(title); }
  void setCalendarMeetingId(const std::optional<std::string>& id) override { _controller->calendarMeetingId = id; }
  std::optional<std::string> calendarMeetingId() const override { return _controller->calendarMeetingId; }
  int64_t elapsedSeconds() const override { return _controller->elapsed.count(); }
  std::optional<int64_t> startedAtMs() const override { return _controller->recordingStartedAtMs(); }
  bool isRecording() const override { return _controller->isRecording; }
  bool isPaused() const override { return _controller->isPaused; }
  bool isStarting() const override { return _controller->isStarting(); }
  QCoro::Task<> initializeRecorder(std::optional<std::string> appId) override;
  QCoro::Task<> pauseRecording() override;
  QCoro::Task<> resumeRecording() override;
  QCoro::Task<> stopRecording(std::string title, bool isAutoStop) override;
  QCoro::Task<> cancelAndDispose() override;
  QCoro::Task<> disposeUpload() override;
  QCoro::Task<> resumeFromStore(std::shared_ptr<SessionMetadata> session) override;
  bool sendSpeakerActivity(const std::vector<Json>& events) override;
  void removeRecordingNotification() override;
  void showTimerWarningNotification(const std::string& title, const std::string& body) override;

  const std::shared_ptr<VoiceNoteRecorderController>& controller() const { return _controller; }

 private:
  std::shared_ptr<Relay> _relay;
  std::shared_ptr<VoiceNoteRecorderController> _controller;
};

}  // namespace norvo
