#pragma once
// The main window: runs the main engine and hosts its view, owns the plugin
// services registered with that engine, and is where work posted by worker
// threads and system power events reach the GUI thread.

#include <QString>
#include <memory>
#include <string>

#include "power_events.h"
#include "toolkit/engine.h"
#include "win32_window.h"

namespace norvo {

class WindowManagerService;
class DisplayService;
class DeepLinkService;
class MeetingDetectedPopupWindow;
class TrayPopoverWindow;
class RecordingPillWindow;
class UrlLauncherService;
namespace meeting_monitor {
class MeetingAppMonitor;
}
namespace call_state {
class CallStateHost;
}

class MainWindow : public Win32Window {
  Q_OBJECT
 public:
  // `powerEvents` defaults to logind's notifications.
  explicit MainWindow(EngineProject project, std::unique_ptr<PowerEvents> powerEvents = nullptr);
  ~MainWindow() override;

  // Why the last OnCreated failed (empty when it did not).
  const QString& LastError() const { return last_error_; }
  Engine* MainEngine() const { return engine_.get(); }
  WindowManagerService* WindowManager() const { return window_manager_.get(); }
  DeepLinkService* DeepLinks() const { return deep_links_.get(); }
  MeetingDetectedPopupWindow* MeetingPopup() const { return meeting_popup_.get(); }
  TrayPopoverWindow* TrayPopover() const { return tray_popover_.get(); }
  RecordingPillWindow* RecordingPill() const { return recording_pill_.get(); }
  // Filled by the audio host; called on the GUI thread at suspend and resume.
  PowerEventSink& PowerSink() { return power_sink_; }

  // A second process handed its launch over: bring this window back the way
  // it was (a minimised window is restored, a maximised one stays maximised, a
  // hidden one is shown normally), raise and activate it, and give the link,
  // if any, to the app.
  void HandleHandOff(const std::string& link);

  // SIGTERM, SIGINT: the app quits the way the tray's "Quit Norvo" quits it
  // (its services end, a running recording stays resumable), then the event
  // loop ends with 0. An app that cannot answer, or does not end within
  // kQuitGraceMs, and a second request, end the loop at once.
  static constexpr int kQuitGraceMs = 10000;
  void RequestQuit();

 protected:
  bool HandleMessage(QEvent* event) override;
  bool OnCreated() override;
  void OnDestroyed() override;

 private:
  void ReleaseEngine();
  void CreatePanels();
  void ReleasePanels();

  EngineProject project_;
  std::unique_ptr<Engine> engine_;
  bool redraw_forced_ = false;
  QString last_error_;

  // Plugin services of the main engine; they outlive the engine that uses them.
  std::unique_ptr<WindowManagerService> window_manager_;
  std::unique_ptr<DisplayService> display_;
  std::unique_ptr<DeepLinkService> deep_links_;
  std::unique_ptr<UrlLauncherService> url_launcher_;

  // Native channel services on the main engine's messenger: made with the
  // engine, ended before it.
  std::unique_ptr<meeting_monitor::MeetingAppMonitor> meeting_monitor_;
  std::unique_ptr<call_state::CallStateHost> call_state_;
  bool quit_requested_ = false;

  // Panel windows, each with its own engine; released before the main engine.
  std::unique_ptr<MeetingDetectedPopupWindow> meeting_popup_;
  std::unique_ptr<TrayPopoverWindow> tray_popover_;
  std::unique_ptr<RecordingPillWindow> recording_pill_;

  std::unique_ptr<PowerEvents> power_events_;
  PowerEventSink power_sink_;
  bool power_events_started_ = false;
};

}  // namespace norvo
