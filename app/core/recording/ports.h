#pragma once
// What the recording engine needs of the tray and pill, the screens, meeting
// detection and the web shell. Those parts install their implementations at
// start-up; until they do (and in tests that leave them out) every call is a
// quiet no-op, so the recording engine never depends on a window existing.

#include <QCoroTask>
#include <cstdint>
#include <memory>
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
  virtual void showMicrophonePermissionDeniedDialog() {}
  // Plays a bundled sound asset (the long-recording chime).
  virtual void playSound(const std::string& /*asset*/) {}
};

// Which meeting apps hold the microphone.
class MeetingDetectionPort {
 public:
  virtual ~MeetingDetectionPort() = default;
  // Distinct canonical app ids, first seen first; never fails.
  virtual QCoro::Task<std::vector<std::string>> capturingApps() { co_return std::vector<std::string>{}; }
  virtual std::string friendlyName(const std::string& appId) { return appId; }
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
};

}  // namespace norvo
