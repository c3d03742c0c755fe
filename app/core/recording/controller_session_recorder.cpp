/*
 * Adapts a VoiceNoteRecorderController to the SessionRecorder interface of the recording service.
 * create builds the Relay first, hands it to the new controller, and then attaches the recorder,
 * so the relay can compare it with the service's attached recorder. The relay drops every callback
 * once the service's lifetime flag is gone or it has been detached; state callbacks also need its
 * recorder to be the attached one. Each async method copies the controller pointer before
 * awaiting, so the controller stays alive through the await even if the adapter is destroyed.
 */
#include "core/recording/controller_session_recorder.h"

#include "core/notifications/local_notification_handler.h"
#include "data/services/chunk_upload_manager.h"
#include "support/logging.h"
#include "support/tasks.h"

namespace norvo {

class ControllerSessionRecorder::Relay final : public RecorderServiceCallbacks {
 public:
  // lifetime() gives a shared flag; the relay holds it weakly and reads it before each use of the
  // raw service pointer.
  Relay(RecordingSessionService& service) : _service(&service), _serviceAlive(service.lifetime()) {}

  // Set after construction, since the recorder needs the relay before it exists.
  void attach(const SessionRecorder* owner) { _owner = owner; }
  // After this nothing reaches the service (logout's disposal).
  void detach() { _service = nullptr; }

  void onRecorderOrWssError(const std::string& message) override {
    if (auto* s = service()) s->onRecorderOrWssError(message);
  }
  // Once its recorder is no longer attached, a refusal still reaches the service, tagged with the
  // stopped recorder's session id.
  void onRecorderStartRefused(const std::string& message) override {
    if (auto* s = current())
      s->onRecorderStartRefused(message);
    else if (auto* s = service(); s && _owner)
      s->onStoppedRecorderStartRefused(_owner->sessionId(), message);
  }
  void onMicrophonePermissionDenied() override {
    if (auto* s = current()) s->onMicrophonePermissionDenied();
  }
  void onRecorderResumeOrStarted() override {
    if (auto* s = current()) s->onRecorderResumeOrStarted();
  }
  void onRecorderClockStarted() override {
    if (auto* s = current()) s->onRecorderClockStarted();
  }
  void onRecorderPaused() override {
    if (auto* s = current()) s->onRecorderPaused();
  }
  void onRecorderProgressUpdate() override {
    if (auto* s = current()) s->onRecorderProgressUpdate();
  }
  void onRecordingAutoStop() override {
    if (auto* s = current()) s->onRecordingAutoStop();
  }
  void onRecordingFirstWarning(int minutes) override {
    if (auto* s = current()) s->onRecordingFirstWarning(minutes);
  }
  void onRecordingFinalWarning(int minutes) override {
    if (auto* s = current()) s->onRecordingFinalWarning(minutes);
  }
  void onRecordingLongRunning() override {
    if (auto* s = current()) s->onRecordingLongRunning();
  }
  void onUploadFailed() override {
    // Tagged with the relay's own session, or nullopt when no recorder is attached.
    if (auto* s = service()) s->onUploadFailed(_owner ? _owner->sessionId() : std::nullopt);
  }
  void onRecordingUploaded(const std::string& sessionId) override {
    if (auto* s = service()) s->onRecordingUploaded(sessionId);
  }
  void onLiveTranscript(const Json& message) override {
    // Tagged with this recorder's own session: a stopped one's late lines
    // must not land in the session that followed it.
    if (auto* s = service()) s->onLiveTranscript(message, _owner ? _owner->sessionId() : std::nullopt);
  }

 private:
  // Null when the flag has expired, reads false, or detach has cleared the pointer.
  RecordingSessionService* service() const {
    auto alive = _serviceAlive.lock();
    return alive && *alive ? _service : nullptr;
  }
  RecordingSessionService* current() const {
    auto* s = service();
    // Raw pointer identity: true only while the service's attached recorder is this relay's owner.
    return s && _owner && s->recorder().get() == _owner ? s : nullptr;
  }

  RecordingSessionService* _service;
  std::weak_ptr<bool> _serviceAlive;
  const SessionRecorder* _owner = nullptr;
};

std::shared_ptr<ControllerSessionRecorder> ControllerSessionRecorder::create(RecordingSessionService& service) {
  auto relay = std::make_shared<Relay>(service);
  auto recorder = std::make_shared<ControllerSessionRecorder>(service, relay);
  // Without this the relay has no owner, and current() passes nothing on.
  relay->attach(recorder.get());
  return recorder;
}

SessionRecorderFactory ControllerSessionRecorder::factory() {
  return [](RecordingSessionService& service) -> std::shared_ptr<SessionRecorder> { return create(service); };
}

// _relay is declared before _controller, so it is already set when the controller is created with
// it.
ControllerSessionRecorder::ControllerSessionRecorder(RecordingSessionService&, std::shared_ptr<Relay> relay)
    : _relay(std::move(relay)), _controller(VoiceNoteRecorderController::create(_relay)) {}

ControllerSessionRecorder::~ControllerSessionRecorder() {
  // A controller that still uploads keeps itself alive; from here on its
  // reports have nobody to go to.
  _relay->detach();
}

QCoro::Task<> ControllerSessionRecorder::initializeRecorder(std::optional<std::string> appId) {
  // The local copy keeps the controller alive across the suspension if the adapter is released
  // meanwhile.
  auto controller = _controller;
  auto task = controller->initializeRecorder(std::move(appId));
  co_await std::move(task);
}

QCoro::Task<> ControllerSessionRecorder::pauseRecording() {
  auto controller = _controller;
  auto task = controller->pauseRecording();
  co_await std::move(task);
}

QCoro::Task<> ControllerSessionRecorder::resumeRecording() {
  auto controller = _controller;
  auto task = controller->resumeRecording();
  co_await std::move(task);
}

QCoro::Task<> ControllerSessionRecorder::stopRecording(std::string title, bool isAutoStop) {
  auto controller = _controller;
  auto task = controller->stopRecording(std::optional<std::string>(std::move(title)), isAutoStop);
  co_await std::move(task);
}

QCoro::Task<> ControllerSessionRecorder::cancelAndDispose() {
  auto controller = _controller;
  auto task = controller->cancelAndDispose();
  co_await std::move(task);
}

QCoro::Task<> ControllerSessionRecorder::disposeUpload() {
  // Logout: the session's chunks and END must stop going out with a token
  // that is about to belong to nobody, and the server must not be told to
  // cancel a recording the user ended. The wipe removes the local copy.
  auto controller = _controller;
  // The relay is copied and detached before the controller's disposal starts, so reports raised
  // during disposal are dropped.
  auto relay = _relay;
  relay->detach();
  auto task = controller->disposeUpload();
  co_await std::move(task);
}

QCoro::Task<> ControllerSessionRecorder::resumeFromStore(std::shared_ptr<SessionMetadata> session) {
  auto controller = _controller;
  auto task = controller->resumeFromStore(std::move(session));
  co_await std::move(task);
}

bool ControllerSessionRecorder::sendSpeakerActivity(const std::vector<Json>& events) {
  // No socket means there is nothing to send on, and the call returns false.
  auto* socket = _controller->wssController();
  return socket && socket->sendSpeakerActivity(events);
}

void ControllerSessionRecorder::removeRecordingNotification() {
  // Started without being awaited; the caller does not wait for the notification to go.
  startDetached(_controller->removeNotification(), "removing the recording notification");
}

void ControllerSessionRecorder::showTimerWarningNotification(const std::string& title, const std::string& body) {
  startDetached(LocalNotificationHandler::instance().showTimerWarningNotification(body, title),
                "timer warning notification");
}

}  // namespace norvo
