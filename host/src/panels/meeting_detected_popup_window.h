#pragma once
// The meeting popup: shows one alert at a time at the top-right corner of the
// work area. The main engine asks for alerts on "com.norvoai/system_notifications"
// and gets the chosen button back as "onNotificationAction"; the popup engine
// renders the alert it is sent on "com.norvoai/meeting_popup" and reports its
// height, so the panel is shown only once it knows how tall to be.

#include <memory>
#include <string>

#include "panels/panel_window.h"
#include "support/clock.h"

namespace norvo {

inline constexpr const char* kMeetingPopupChannel = "com.norvoai/meeting_popup";
inline constexpr const char* kSystemNotificationsChannel = "com.norvoai/system_notifications";

class MeetingDetectedPopupWindow : public PanelWindow {
  Q_OBJECT
 public:
  static constexpr int64_t kAutoDismissMs = 15000;
  static constexpr int64_t kHeightWaitMs = 400;

  struct Alert {
    std::string bundleId, appName, title, subtitle, bigText, buttonLabel;
    bool showButton = true;
    bool sticky = false;
    std::string meetingId, meetingLink;
    std::string secondaryButtonLabel, primaryActionId, secondaryActionId, tertiaryButtonLabel, tertiaryActionId;
  };

  MeetingDetectedPopupWindow(EngineProject mainProject, BinaryMessenger* mainMessenger, Clock& clock = appClock());
  ~MeetingDetectedPopupWindow() override;

  const Alert& CurrentAlert() const { return alert_; }
  // Logical height the panel is shown at.
  int ContentHeight() const { return height_; }
  bool AwaitingHeight() const { return awaiting_height_; }

  static EncodableValue BuildPopupState(const Alert& alert);

 protected:
  bool OnCreated() override;
  void OnDestroyed() override;
  bool HandleMessage(QEvent* event) override;

 private:
  void HandleSystemNotificationsCall(const MethodCall& call, MethodReply reply);
  void HandleMeetingPopupCall(const MethodCall& call, MethodReply reply);

  void ShowMeetingDetected(const EncodableValue& arguments);
  void ShowSwitchRecordingAlert(const EncodableValue& arguments);
  void ShowPreMeetingAlert(const EncodableValue& arguments);
  void ShowAlert(Alert alert, int height);
  void PushState();
  void BeginShow();
  void Place();
  void OnHeightTimer();
  void FinishShow();
  void HideAlert();
  void SendAction(const std::string& actionId);

  BinaryMessenger* main_messenger_;
  Clock& clock_;
  Alert alert_;
  bool has_state_ = false;
  int height_ = 220;
  bool awaiting_height_ = false;
  int measure_retries_ = 0;
  std::unique_ptr<ClockTimer> auto_dismiss_timer_;
  std::unique_ptr<ClockTimer> height_timer_;
  std::unique_ptr<HandledChannel> popup_channel_;
  std::unique_ptr<HandledChannel> system_channel_;
};

}  // namespace norvo
