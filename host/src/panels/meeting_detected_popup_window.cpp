/*
 * Drives the meeting popup panel through two method channels. Requests from the main engine build
 * an Alert, which is pushed to the popup engine as a "setState" map, and the popup's button
 * presses travel back to the main engine as "onNotificationAction". Showing happens in two phases:
 * BeginShow keeps the window hidden and only moves it while awaiting_height_ is set, then
 * FinishShow maps it once "reportHeight" arrives or the height timer runs out after one "measure"
 * retry, and starts the auto-dismiss timer unless the alert is sticky. HideAlert resets that state
 * and is the common exit for actions, dismissals, timeouts and teardown.
 */
#include "panels/meeting_detected_popup_window.h"

#include <QEvent>

#include "panels/panel_geometry.h"

namespace norvo {

namespace {

// Provisional logical heights used until the popup engine reports its own: 220 when a button row
// is shown, 150 for a pre-meeting alert whose showButton is false.
constexpr int kDefaultHeight = 220;
constexpr int kHeightWithoutButtons = 150;

// A missing or non-text entry becomes an empty string, which BuildPopupState then leaves out of
// the state map.
std::string TextOf(const EncodableValue& arguments, const char* key) {
  return PanelWindow::OptionalText(arguments, key).value_or(std::string());
}

void AddIfNotEmpty(EncodableMap& map, const char* key, const std::string& value) {
  if (!value.empty()) map.set(key, value);
}

}  // namespace

// The panel runs its own engine from the main project at entry point "meetingDetectedPopupMain".
// Both timers come from the injected clock, which must outlive the window because clock_ is a
// reference.
MeetingDetectedPopupWindow::MeetingDetectedPopupWindow(EngineProject mainProject, BinaryMessenger* mainMessenger,
                                                       Clock& clock)
    : PanelWindow(PanelProject(mainProject, "meetingDetectedPopupMain"),
                  PanelOptions{.topmost = true, .noActivation = true, .rounded = true, .cornerRadius = 14}),
      main_messenger_(mainMessenger),
      clock_(clock),
      auto_dismiss_timer_(clock.createTimer()),
      height_timer_(clock.createTimer()) {}

// Both timer callbacks capture this, so they are stopped before the members go away.
MeetingDetectedPopupWindow::~MeetingDetectedPopupWindow() {
  auto_dismiss_timer_->stop();
  height_timer_->stop();
}

// The popup channel needs the panel engine's messenger, so it can only be made after the base
// class has started the engine; if that fails, no channel exists. The system channel lives on the
// main messenger and is rebuilt on every creation.
bool MeetingDetectedPopupWindow::OnCreated() {
  if (!PanelWindow::OnCreated()) return false;
  popup_channel_ = std::make_unique<HandledChannel>(
      Messenger(), kMeetingPopupChannel,
      [this](const MethodCall& call, MethodReply reply) { HandleMeetingPopupCall(call, std::move(reply)); });
  // A channel goes with its handler: the old one first, so it cannot take
  // the new handler with it.
  system_channel_.reset();
  // Without a main messenger there is no system channel, so alerts cannot be requested and
  // SendAction drops every action.
  if (main_messenger_) {
    system_channel_ = std::make_unique<HandledChannel>(
        main_messenger_, kSystemNotificationsChannel,
        [this](const MethodCall& call, MethodReply reply) { HandleSystemNotificationsCall(call, std::move(reply)); });
  }
  return true;
}

void MeetingDetectedPopupWindow::OnDestroyed() {
  // The panel engine goes with the window: nothing may be sent to it after.
  HideAlert();
  // The popup channel is dropped before the base class releases the engine, so no later PushState
  // or "measure" call can reach it. The system channel stays because the main engine outlives this
  // panel.
  popup_channel_.reset();
  PanelWindow::OnDestroyed();
}

// Returning true for a screen change keeps the base handler from seeing it. Place recomputes the
// rectangle with the new screen's Dpi and WorkArea.
bool MeetingDetectedPopupWindow::HandleMessage(QEvent* event) {
  switch (event->type()) {
    case QEvent::ScreenChangeInternal:
      // The panel moved to a screen of another scale.
      if (IsVisible()) Place();
      return true;
    default:
      break;
  }
  return PanelWindow::HandleMessage(event);
}

// Replies follow the shapes the main engine expects. "requestPermission" always answers granted
// true without asking anything.
void MeetingDetectedPopupWindow::HandleSystemNotificationsCall(const MethodCall& call, MethodReply reply) {
  const EncodableValue& args = call.arguments;
  const EncodableMap success{{"success", true}};
  if (call.method == "requestPermission") {
    reply.success(EncodableMap{{"granted", true}});
  } else if (call.method == "showMeetingDetected") {
    ShowMeetingDetected(args);
    reply.success(success);
  } else if (call.method == "showSwitchRecordingAlert") {
    // Arguments that are not a map are ignored, but the call still reports success.
    if (args.is<EncodableMap>()) ShowSwitchRecordingAlert(args);
    reply.success(success);
  } else if (call.method == "showPreMeetingAlert") {
    if (args.is<EncodableMap>()) ShowPreMeetingAlert(args);
    reply.success(success);
  } else if (call.method == "dismissAll") {
    HideAlert();
    // Unlike the show calls, "dismissAll" replies with no value.
    reply.success();
  } else {
    reply.notImplemented();
  }
}

void MeetingDetectedPopupWindow::HandleMeetingPopupCall(const MethodCall& call, MethodReply reply) {
  const EncodableValue& args = call.arguments;
  if (call.method == "ready") {
    // A popup engine that reports ready after an alert was set gets the current alert again.
    // Before the first alert nothing is sent.
    if (has_state_) PushState();
    reply.success();
  } else if (call.method == "action") {
    // A call without an actionId is forwarded as "UNKNOWN".
    std::string id = OptionalText(args, "actionId").value_or("UNKNOWN");
    // Only ShowPreMeetingAlert fills meetingId, so this renames the generic take-notes action when
    // it comes from a pre-meeting alert.
    if (!alert_.meetingId.empty() && id == "TAKE_NOTES") id = "PRE_MEETING_TAKE_NOTES";
    // The action is sent before hiding, although HideAlert leaves the alert's texts and ids in
    // place, so alert_ is intact either way.
    SendAction(id);
    HideAlert();
    reply.success();
  } else if (call.method == "dismiss") {
    SendAction("DISMISS");
    HideAlert();
    reply.success();
  } else if (call.method == "reportHeight") {
    const EncodableValue* height = args.field("height");
    // Only a double above zero counts. A missing, integer or non-positive height is ignored, yet
    // the call still succeeds.
    const double* value = height ? height->getIf<double>() : nullptr;
    if (value && *value > 0) {
      const int previous = height_;
      // The fraction is truncated and 2 logical pixels are added, e.g. 180.7 gives 182.
      height_ = static_cast<int>(*value) + 2;
      // The first report during a show ends the wait. Later reports re-place the panel only when
      // the height changed while it is visible.
      if (awaiting_height_) {
        FinishShow();
      } else if (height_ != previous && IsVisible()) {
        Place();
      }
    }
    reply.success();
  } else if (call.method == "stateApplied") {
    reply.success();
  } else {
    reply.notImplemented();
  }
}

// Title and button are fixed here, and the big text repeats the app name.
void MeetingDetectedPopupWindow::ShowMeetingDetected(const EncodableValue& arguments) {
  Alert alert;
  alert.bundleId = TextOf(arguments, "bundleId");
  alert.appName = TextOf(arguments, "appName");
  alert.title = "Meeting Detected";
  alert.bigText = alert.appName;
  alert.buttonLabel = "Record Audio";
  ShowAlert(std::move(alert), kDefaultHeight);
}

void MeetingDetectedPopupWindow::ShowPreMeetingAlert(const EncodableValue& arguments) {
  Alert alert;
  alert.title = TextOf(arguments, "title");
  alert.subtitle = TextOf(arguments, "subtitle");
  alert.bigText = TextOf(arguments, "bigText");
  alert.buttonLabel = TextOf(arguments, "buttonLabel");
  // The button row is shown by default, and alerts auto-dismiss unless sticky is passed as true.
  alert.showButton = OptionalBool(arguments, "showButton").value_or(true);
  alert.sticky = OptionalBool(arguments, "sticky").value_or(false);
  alert.meetingId = TextOf(arguments, "meetingId");
  alert.meetingLink = TextOf(arguments, "meetingLink");
  alert.secondaryButtonLabel = TextOf(arguments, "secondaryButtonLabel");
  alert.primaryActionId = TextOf(arguments, "primaryActionId");
  alert.secondaryActionId = TextOf(arguments, "secondaryActionId");
  alert.tertiaryButtonLabel = TextOf(arguments, "tertiaryButtonLabel");
  alert.tertiaryActionId = TextOf(arguments, "tertiaryActionId");
  // Hiding the button row starts the wait with the shorter provisional height.
  const int height = alert.showButton ? kDefaultHeight : kHeightWithoutButtons;
  ShowAlert(std::move(alert), height);
}

void MeetingDetectedPopupWindow::ShowSwitchRecordingAlert(const EncodableValue& arguments) {
  Alert alert;
  alert.bundleId = TextOf(arguments, "bundleId");
  alert.appName = TextOf(arguments, "appName");
  alert.title = TextOf(arguments, "title");
  alert.subtitle = TextOf(arguments, "subtitle");
  alert.bigText = alert.appName;
  alert.buttonLabel = TextOf(arguments, "buttonLabel");
  alert.secondaryButtonLabel = TextOf(arguments, "secondaryButtonLabel");
  // The two buttons always map to these action ids, whatever labels the caller passed.
  alert.primaryActionId = "END_RECORDING";
  alert.secondaryActionId = "END_AND_START_RECORDING";
  ShowAlert(std::move(alert), kDefaultHeight);
}

// The state is pushed before BeginShow so the popup engine can lay out and measure the new content
// during the wait. The height given here is replaced as soon as one is reported.
void MeetingDetectedPopupWindow::ShowAlert(Alert alert, int height) {
  alert_ = std::move(alert);
  height_ = height;
  has_state_ = true;
  PushState();
  BeginShow();
}

EncodableValue MeetingDetectedPopupWindow::BuildPopupState(const Alert& alert) {
  // bundleId, appName and showButton are always sent. meetingId, meetingLink and sticky never are,
  // because they are only used on this side, by SendAction and FinishShow.
  EncodableMap map{{"bundleId", alert.bundleId}, {"appName", alert.appName}, {"showButton", alert.showButton}};
  AddIfNotEmpty(map, "title", alert.title);
  AddIfNotEmpty(map, "subtitle", alert.subtitle);
  AddIfNotEmpty(map, "bigText", alert.bigText);
  AddIfNotEmpty(map, "buttonLabel", alert.buttonLabel);
  AddIfNotEmpty(map, "secondaryButtonLabel", alert.secondaryButtonLabel);
  AddIfNotEmpty(map, "primaryActionId", alert.primaryActionId);
  AddIfNotEmpty(map, "secondaryActionId", alert.secondaryActionId);
  AddIfNotEmpty(map, "tertiaryButtonLabel", alert.tertiaryButtonLabel);
  AddIfNotEmpty(map, "tertiaryActionId", alert.tertiaryActionId);
  return map;
}

void MeetingDetectedPopupWindow::PushState() {
  // Nothing is sent while the panel has no engine; a later "ready" call re-sends the state.
  if (popup_channel_) popup_channel_->invokeMethod("setState", BuildPopupState(alert_), nullptr);
}

void MeetingDetectedPopupWindow::BeginShow() {
  // Without a compositor a transparent window still shows, so a panel that
  // waits for its height stays unmapped instead.
  Hide();
  // A countdown left over from the previous alert must not hide the new one.
  auto_dismiss_timer_->stop();
  awaiting_height_ = true;
  // Each show gets exactly one "measure" retry.
  measure_retries_ = 0;
  // While awaiting_height_ is set, Place only moves the hidden window, so it sits on the right
  // screen for the coming height report.
  Place();
  // This timer bounds the wait for a height; OnHeightTimer decides what happens when it fires.
  height_timer_->start(kHeightWaitMs, false, [this] { OnHeightTimer(); });
}

void MeetingDetectedPopupWindow::Place() {
  // The rectangle comes from the provisional or reported height, scaled for the holding screen.
  const QRect rect = panels::MeetingPopupRect(WorkArea(), height_, Dpi());
  if (awaiting_height_) {
    // Moving without mapping keeps the panel hidden until its height is known.
    MoveTo(rect);
  } else {
    // Once the height is known, ShowAt maps, raises and masks the panel at the final size.
    ShowAt(rect.x(), rect.y(), rect.width(), rect.height());
  }
}

void MeetingDetectedPopupWindow::OnHeightTimer() {
  height_timer_->stop();
  // On the first expiry with no height yet, the popup is asked to measure and gets one more wait.
  // On the second, the panel shows at the current height_, at most 800 ms after BeginShow.
  if (awaiting_height_ && measure_retries_ == 0) {
    measure_retries_ = 1;
    if (popup_channel_) popup_channel_->invokeMethod("measure", EncodableValue(), nullptr);
    height_timer_->start(kHeightWaitMs, false, [this] { OnHeightTimer(); });
    return;
  }
  // Also reached when the wait already ended; FinishShow then returns at once.
  FinishShow();
}

void MeetingDetectedPopupWindow::FinishShow() {
  // This guard turns late timer firings or height reports into no-ops once the panel has been
  // shown or hidden.
  if (!awaiting_height_) return;
  awaiting_height_ = false;
  height_timer_->stop();
  // awaiting_height_ is cleared first so Place takes the ShowAt branch and maps the window.
  Place();
  // Non-sticky alerts hide themselves after 15000 ms.
  if (!alert_.sticky) auto_dismiss_timer_->start(kAutoDismissMs, false, [this] { HideAlert(); });
}

void MeetingDetectedPopupWindow::HideAlert() {
  // Clearing the wait also means a reportHeight arriving afterwards finds the panel neither
  // waiting nor visible, so it cannot reopen it.
  alert_.sticky = false;
  auto_dismiss_timer_->stop();
  height_timer_->stop();
  awaiting_height_ = false;
  Hide();
}

void MeetingDetectedPopupWindow::SendAction(const std::string& actionId) {
  if (!system_channel_) return;
  // meetingId is always sent, empty for alerts other than pre-meeting ones; meetingLink only when
  // it is set.
  EncodableMap map{{"actionId", actionId},
                   {"bundleId", alert_.bundleId},
                   {"appName", alert_.appName},
                   {"meetingId", alert_.meetingId}};
  if (!alert_.meetingLink.empty()) map.set("meetingLink", alert_.meetingLink);
  system_channel_->invokeMethod("onNotificationAction", map, nullptr);
}

}  // namespace norvo
