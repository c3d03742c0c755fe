#pragma once
// The meeting popup engine's end of "com.norvoai/meeting_popup": the alert on
// show, and the presses, dismissals and measured heights going back. The host
// hides the panel itself after every press.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/desktop/panels/panel_bridge.h"

namespace norvo {

inline constexpr const char* kMeetingPopupBridgeChannel = "com.norvoai/meeting_popup";

struct MeetingPopupCandidate {
  std::string id;
  std::string title;
};

struct MeetingDetectedSnapshot {
  std::string appName;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::optional<std::string> bigText;
  std::optional<std::string> buttonLabel;
  bool showButton = true;
  std::optional<std::string> secondaryButtonLabel;
  std::optional<std::string> primaryActionId;
  std::optional<std::string> secondaryActionId;
  std::optional<std::string> tertiaryButtonLabel;
  std::optional<std::string> tertiaryActionId;
  int64_t stateSeq = 0;
  // Accepted for a host that sends them; nothing draws them.
  std::optional<EncodableValue::Bytes> iconPng;
  std::vector<MeetingPopupCandidate> candidates;

  static MeetingDetectedSnapshot fromState(const PanelStateReader& state);
};

class MeetingDetectedPopupBridge : public SnapshotPanelBridge<MeetingDetectedSnapshot> {
 public:
  explicit MeetingDetectedPopupBridge(BinaryMessenger* messenger, Clock& clock = appClock());

  static MeetingDetectedPopupBridge* instance();

  // The view measures its card and calls reportHeight; none before it is
  // laid out.
  void setMeasureCallback(std::function<void()> callback) { measure_ = std::move(callback); }

  void dismiss() const;
  void takeNotes() const;
  void secondaryAction() const;
  void tertiaryAction() const;
  void stateApplied(int64_t seq) const;
  void reportHeight(double logicalHeight) const;

 protected:
  void handleOtherCall(const MethodCall& call) override;

 private:
  void action(const std::string& actionId) const;

  std::function<void()> measure_;
};

}  // namespace norvo
