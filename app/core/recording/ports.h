#pragma once
// What the recording engine needs of the tray and pill, the screens, meeting
// detection and the web shell. Those parts install their implementations at
// start-up; until they do (and in tests that leave them out) every call is a
// quiet no-op (the chime, which needs no window, still plays), so the
// recording engine never depends on a window existing.

#include <QCoroTask>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/recording/disclosure/disclosure_state.h"
#include "support/value_notifier.h"

namespace norvo {

// The tray icon, its menu and popover, and the recording pill.
class RecordingTrayPort {
 public:
  virtual ~RecordingTrayPort() = default;
  // Stores the three values and refreshes the icon, menu, pill and title.
  virtual void setRecordingState(int64_t /*pausedElapsedSeconds*/, bool /*isPaused*/, bool /*isRecording*/) {}
  virtual void setRecordingTitle(const std::string& /*title*/) {}
  virtual void setDisclosure(const DisclosureState& /*state*/) {}
  // The microphone level (0..1) the popover relays.
  virtual void setLevelSource(ValueNotifier<double>* /*level*/) {}
};

// Toasts and dialogs shown over the root navigator.
class RecordingScreensPort {
 public:
  virtual ~RecordingScreensPort() = default;
  // Whether the root navigator's current element is attached to a screen.
  virtual bool isContextMounted() const { return false; }
  virtual void showToast(const std::string& /*text*/) {}
  // A toast that takes the place of one on screen (which would refuse it):
  // a reason the user must see, such as why a recording did not start.
  virtual void showToastReplacing(const std::string& text) { showToast(text); }
  virtual void showMicrophonePermissionDeniedDialog() {}
  // Plays a sound asset shipped with the program (the long-recording chime)
  // on the one chime player of the process. Needs no window, so even this
  // default plays it.
  virtual void playSound(const std::string& asset);
};

// One native alert in the meeting popup, as the alerts gateway shows it.
struct PreMeetingAlert {
  std::string meetingId;
  std::optional<std::string> meetingLink;
  std::string title;
  std::string subtitle;
  std::string bigText;
  std::string buttonLabel;
  bool showButton = true;
  bool sticky = false;
  std::optional<std::string> secondaryButtonLabel;
  std::optional<std::string> primaryActionId;
  std::optional<std::string> secondaryActionId;
  std::optional<std::string> tertiaryButtonLabel;
  std::optional<std::string> tertiaryActionId;
};

// Which meeting apps hold the microphone, and the native alerts (the consent
// question among them).
class MeetingDetectionPort {
 public:
  virtual ~MeetingDetectionPort() = default;
  // Distinct canonical app ids, first seen first; never fails.
  virtual QCoro::Task<std::vector<std::string>> capturingApps() { co_return std::vector<std::string>{}; }
  virtual std::string friendlyName(const std::string& appId) { return appId; }
  // Asks whether every participant was told about the recording; completes
  // with the first answer. A question that cannot be shown, or that a newer
  // alert hides, answers no: nobody can answer it any more. Without an alerts
  // gateway nothing can be shown, so the default answers no at once.
  virtual QCoro::Task<ConsentAnswer> promptInformedConsent() { co_return ConsentAnswer::no; }
  // Never fails: a failed request is logged by the gateway.
  virtual QCoro::Task<> showPreMeetingAlert(PreMeetingAlert /*alert*/) { co_return; }
  // Hides whatever alert is shown.
  virtual QCoro::Task<> dismissAlerts() { co_return; }
  // Run for the "Dismiss" of the critical disclosure notice; empty clears it.
  virtual void setDismissCriticalHook(std::function<void()> /*hook*/) {}
};

// The embedded web app's cookies and page storage.
class WebShellStoragePort {
 public:
  virtual ~WebShellStoragePort() = default;
  // Never fails: every failure is logged by the implementation.
  virtual QCoro::Task<> clearWebStorage() { co_return; }
};

class RecordingPorts {
 public:
  RecordingPorts() = delete;
  static RecordingTrayPort& tray();
  static RecordingScreensPort& screens();
  static MeetingDetectionPort& meetingDetection();
  static WebShellStoragePort& webShellStorage();
  // nullptr puts the no-op back.
  static void setTray(std::shared_ptr<RecordingTrayPort> port);
  static void setScreens(std::shared_ptr<RecordingScreensPort> port);
  static void setMeetingDetection(std::shared_ptr<MeetingDetectionPort> port);
  static void setWebShellStorage(std::shared_ptr<WebShellStoragePort> port);
  // Every port back to its stand-in, letting go of what was installed (the
  // composition root, at shutdown).
  static void reset();
};

}  // namespace norvo
