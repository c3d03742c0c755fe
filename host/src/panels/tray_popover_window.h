#pragma once
// The tray icon and its popover: a click on the icon opens the popover next to
// it, a second click or a loss of activation closes it. The main engine's tray
// service pushes the popover's state and level on "norvo/tray_native"; the
// popover engine sends its presses on "norvo/tray_popover". The host relays
// the state map whole and reads none of its keys.

#include <QPointer>
#include <memory>

#include "panels/panel_window.h"
#include "panels/tray_icon.h"
#include "support/clock.h"

namespace norvo {

inline constexpr const char* kTrayPopoverChannel = "norvo/tray_popover";
inline constexpr const char* kTrayNativeChannel = "norvo/tray_native";

class TrayPopoverWindow : public PanelWindow {
  Q_OBJECT
 public:
  // A click within this long after the popover closed by losing activation is
  // the click that made it lose it: it must not open the popover again.
  static constexpr int64_t kReopenGuardMs = 300;

  // `icon` defaults to the system tray icon.
  TrayPopoverWindow(EngineProject mainProject, BinaryMessenger* mainMessenger, QWidget* mainWindow,
                    std::unique_ptr<TrayIcon> icon = nullptr, Clock& clock = appClock());
  ~TrayPopoverWindow() override;

  void ShowPopover();
  void ClosePopover();
  void RemoveTrayIcon();
  // An acting click on the tray icon.
  void OnIconClicked();
  // Runs `key` in the main engine as if the popover had sent it (the desktop
  // entry's "Open Norvo" and "Quit Norvo" go this way).
  void RunTrayAction(const std::string& key);

  bool IconAdded() const { return icon_added_; }
  TrayIcon* Icon() const { return icon_.get(); }

 protected:
  bool OnCreated() override;
  void OnDestroyed() override;
  bool HandleMessage(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void HandlePopoverCall(const MethodCall& call, MethodReply reply);
  void HandleTrayNativeCall(const MethodCall& call, MethodReply reply);
  void PushStateToPopover();
  void CloseOnDeactivation();
  // While shown it holds the pointer, so a press anywhere outside it, in
  // this program or another, closes it (with or without a window manager).
  void HoldPointer(bool hold);
  bool MainWindowEffectivelyVisible() const;

  BinaryMessenger* main_messenger_;
  QPointer<QWidget> main_window_;
  std::unique_ptr<TrayIcon> icon_;
  Clock& clock_;
  std::unique_ptr<HandledChannel> popover_channel_;
  std::unique_ptr<HandledChannel> tray_channel_;
  bool icon_added_ = false;
  EncodableValue stored_state_;
  bool has_state_ = false;
  int64_t last_deactivation_close_ = 0;
  bool closed_by_deactivation_ = false;
  bool closing_ = false;
  bool holding_pointer_ = false;
};

}  // namespace norvo
