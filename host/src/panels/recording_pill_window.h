#pragma once
// The floating recording pill: a narrow panel at the screen's edge in which
// the pill engine draws the pill. The main engine's tray service pushes its
// state, asks for it to be shown or hidden, configures the texts of the host's
// own popups and arms the completion toast on "norvo/recording_pill_native";
// the pill engine sends presses and drag requests on "norvo/recording_pill".
// The host keeps the pill out of the way while the main window is in front,
// feeds its level meter while recording, remembers where the user dragged it,
// and draws the discard confirmation and completion toast itself.

#include <QPoint>
#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "panels/panel_window.h"
#include "panels/pill_popups.h"
#include "support/clock.h"

namespace norvo {

inline constexpr const char* kRecordingPillChannel = "norvo/recording_pill";
inline constexpr const char* kRecordingPillNativeChannel = "norvo/recording_pill_native";

// Where the user last left the pill ("originX", "originY": physical pixels
// of its top-left corner), kept in the program's settings.
struct PillPositionStore {
  // Both values, when both are stored as whole numbers.
  static std::optional<QPoint> Load();
  static void Save(QPoint origin);
};

class RecordingPillWindow : public PanelWindow {
  Q_OBJECT
 public:
  static constexpr int64_t kLevelIntervalMs = 100;
  static constexpr int64_t kHoverHideMs = 150;
  static constexpr int64_t kFadeStepMs = 30;
  static constexpr int64_t kToastMs = 5000;

  // `level` gives the recorder's input level (0 to 1); it defaults to the
  // process's recorder.
  RecordingPillWindow(EngineProject mainProject, BinaryMessenger* mainMessenger, QWidget* mainWindow,
                      Clock& clock = appClock(), std::function<double()> level = {});
  ~RecordingPillWindow() override;

  // The main window was activated, deactivated, minimised or restored.
  void OnMainWindowChanged();
  void UpdateLevelTimer();

  void ShowCloseButton();
  void HideCloseButton();
  void ShowDiscardConfirmation();
  void ShowCompletionToast();
  void ClosePopup();
  // The user let go of the pill after dragging it.
  void EndMove();

  bool ShowRequested() const { return show_requested_; }
  bool ToastArmed() const { return toast_armed_; }
  bool LevelTimerRunning() const;
  PillPopup* Popup() const { return popup_; }
  PillCloseButton* CloseButton() const { return close_button_; }
  bool Dragging() const { return dragging_; }
  // A popup string, or its built-in default when never configured.
  QString PopupText(const std::string& key) const;

 protected:
  bool OnCreated() override;
  void OnDestroyed() override;
  bool HandleMessage(QEvent* event) override;

 private:
  void HandlePillCall(const MethodCall& call, MethodReply reply);
  void HandlePillNativeCall(const MethodCall& call, MethodReply reply);
  void PushState(const EncodableValue& state);
  void HandleAction(const std::string& key);
  void ApplyShowRequest();
  void PlaceAndShow();
  void ReportVisibility();
  void SendLevel();
  void StartDrag();
  void ShowPopup(PillPopup* popup);
  void OnHoverTimer();
  void OnCloseButtonClicked();
  QRect PillRect() const;
  bool MainWindowInFront() const;

  BinaryMessenger* main_messenger_;
  QPointer<QWidget> main_window_;
  Clock& clock_;
  std::function<double()> level_;
  std::unique_ptr<HandledChannel> pill_channel_;
  std::unique_ptr<HandledChannel> main_channel_;
  EncodableValue last_state_;
  bool has_state_ = false;
  bool is_recording_ = false;
  bool compact_layout_ = false;
  bool show_requested_ = false;
  bool position_initialised_ = false;
  bool last_reported_visible_ = false;
  std::map<std::string, std::string> popup_strings_;
  bool toast_armed_ = false;

  std::unique_ptr<ClockTimer> level_timer_;
  std::unique_ptr<ClockTimer> hover_timer_;
  std::unique_ptr<ClockTimer> fade_timer_;
  std::unique_ptr<ClockTimer> toast_timer_;
  QPointer<PillPopup> popup_;
  QPointer<PillCloseButton> close_button_;

  bool dragging_ = false;
  QPoint drag_anchor_;       // cursor at the start, window coordinates
  QPoint drag_origin_;       // window's top-left at the start, physical
};

}  // namespace norvo
