/*
 * Adapts the shared MeetingDetectionService to the TrayMeetingDetection interface the tray uses,
 * and wires the service's hooks back into the tray. Each call on ServiceBackedDetection forwards
 * to the service. At most one activeCalls listener is registered at a time.
 * connectMeetingDetectionToTray lets the service ask the tray for meeting candidates, a refresh
 * and a meeting's title.
 */
#include "core/desktop/tray_meeting_detection.h"

#include "core/recording/meeting_detection_service.h"
#include "support/tasks.h"

namespace norvo {
namespace {

class ServiceBackedDetection final : public TrayMeetingDetection {
 public:
  explicit ServiceBackedDetection(std::shared_ptr<MeetingDetectionService> service) : service_(std::move(service)) {}
  // The service is shared and may outlive this adapter, so the listener is removed here.
  ~ServiceBackedDetection() override { setActiveCallsListener({}); }

  std::vector<ActiveCallApp> eligibleActiveCallApps() const override { return service_->eligibleActiveCallApps(); }
  std::optional<std::string> lastTrackedAppId() const override { return service_->lastTrackedAppId(); }
  void setActiveCallsListener(std::function<void()> listener) override {
    // Setting a listener first drops the previous one; an empty function only clears it.
    if (listenerId_) service_->activeCalls.removeListener(*listenerId_);
    listenerId_.reset();
    if (listener)
      listenerId_ = service_->activeCalls.addListener([listener = std::move(listener)](const ActiveCalls&) { listener(); });
  }
  QCoro::Task<> start() override { return service_->start(); }
  QCoro::Task<> stop() override { return service_->stop(); }
  QCoro::Task<> showPreMeetingAlert(PreMeetingAlert alert) override {
    return service_->showPreMeetingAlert(std::move(alert));
  }
  void noteJoiningRecordedMeeting() override { service_->noteJoiningRecordedMeeting(); }
  void notePreMeetingRecordingStarted() override { service_->notePreMeetingRecordingStarted(); }
  void startRecordingForApp(const std::string& appId) override {
    // The start task runs detached: the caller does not wait for it, and the label names it.
    startDetached(service_->startRecordingForApp(appId), "MeetingDetection: startRecordingForApp");
  }

 private:
  std::shared_ptr<MeetingDetectionService> service_;
  std::optional<int> listenerId_;
};

}  // namespace

std::shared_ptr<TrayMeetingDetection> trayMeetingDetection(std::shared_ptr<MeetingDetectionService> service) {
  return std::make_shared<ServiceBackedDetection>(std::move(service));
}

void connectMeetingDetectionToTray(MeetingDetectionService& detection, DesktopTrayService& tray) {
  // The hooks capture the tray by reference, so the tray must outlive the service's use of them.
  detection.meetingCandidatesHook = [&tray](const std::string& appId) {
    return tray.ongoingMeetingCandidatesForBundle(appId);
  };
  detection.refreshMeetingsHook = [&tray] { return tray.refreshMeetingsNow(false); };
  detection.meetingTitleHook = [&tray](const std::string& meetingId) { return tray.meetingTitleForId(meetingId); };
}

}  // namespace norvo
