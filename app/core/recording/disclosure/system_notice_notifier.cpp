/*
 * Each method builds a PreMeetingAlert for one kind of disclosure message and hands it to the
 * meeting-detection port. It then awaits the port's task, so a caller's co_await finishes only
 * once that request does.
 */
#include "core/recording/disclosure/system_notice_notifier.h"

#include "core/recording/ports.h"

namespace norvo {

QCoro::Task<> SystemNoticeNotifier::notice(std::string message) {
  PreMeetingAlert alert;
  alert.title = kNoticeTitle;
  alert.subtitle = std::move(message);
  // No button label or action id is set here, so the plain notice offers nothing to press.
  alert.showButton = false;
  auto show = RecordingPorts::meetingDetection().showPreMeetingAlert(std::move(alert));
  co_await std::move(show);
}

QCoro::Task<> SystemNoticeNotifier::critical(std::string message) {
  PreMeetingAlert alert;
  alert.title = kCriticalTitle;
  alert.subtitle = std::move(message);
  alert.buttonLabel = "Dismiss";
  alert.primaryActionId = kDismissCriticalActionId;
  alert.sticky = true;
  auto show = RecordingPorts::meetingDetection().showPreMeetingAlert(std::move(alert));
  co_await std::move(show);
}

QCoro::Task<> SystemNoticeNotifier::dismissCritical() {
  auto dismiss = RecordingPorts::meetingDetection().dismissAlerts();
  co_await std::move(dismiss);
}

}  // namespace norvo
