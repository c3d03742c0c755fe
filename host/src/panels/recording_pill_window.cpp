/*
 * Runs the recording pill panel. It answers the main engine's calls on the native channel and the
 * pill engine's calls on the pill channel, and sends actions and visibility changes back to the
 * main engine. The last pushed state is stored and forwarded to the pill engine at once, again on
 * its "ready" and before each placement, so a pill engine that starts late still receives it.
 * Showing has two sides: show_requested_ records what the main engine asked for, and
 * ApplyShowRequest hides the pill while the main window is active in front. Dragging grabs the
 * mouse until release, then saves the position and moves any open popup along; the close button
 * fades in on hover.
 */
#include "panels/recording_pill_window.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QSettings>

#include "audio/audio_recorder_host.h"
#include "panels/panel_geometry.h"

namespace norvo {

namespace {

// Opened afresh on each call; nothing is cached between a Save and a Load.
QSettings PillSettings() { return QSettings(QStringLiteral("norvo"), QStringLiteral("norvo")); }

const char* const kOriginX = "recording_pill/originX";
const char* const kOriginY = "recording_pill/originY";

// A whole number stored as such; anything else (text, a list, a fraction)
// counts as not stored.
std::optional<int> StoredInt(const QVariant& value) {
  if (!value.isValid()) return std::nullopt;
  const int type = value.metaType().id();
  // Text is accepted because formats such as INI files give numbers back as strings. Text must
  // still parse as a whole int, so "12.5", "abc" or a LongLong beyond int range all count as not
  // stored.
  if (type != QMetaType::Int && type != QMetaType::LongLong && type != QMetaType::QString) return std::nullopt;
  bool ok = false;
  const int number = value.toString().toInt(&ok);
  if (!ok) return std::nullopt;
  return number;
}

// Used by PopupText for any key that configureStrings never supplied.
const std::map<std::string, QString>& PopupDefaults() {
  static const std::map<std::string, QString> defaults{
      {"discardTitle", QStringLiteral("Discard this recording?")},
      {"discardSubtitle", QStringLiteral("The audio recorded so far will be permanently lost.")},
      {"discardCancel", QStringLiteral("Cancel")},
      {"discardPrimary", QStringLiteral("Discard")},
      {"completeTitle", QStringLiteral("Recording complete")},
      {"completeSubtitle", QString::fromUtf8("Generating insights \u2014 we'll notify you when they're ready.")},
  };
  return defaults;
}

}  // namespace

std::optional<QPoint> PillPositionStore::Load() {
  QSettings settings = PillSettings();
  const std::optional<int> x = StoredInt(settings.value(kOriginX));
  const std::optional<int> y = StoredInt(settings.value(kOriginY));
  // A stored position is used only when both coordinates are stored; one alone counts as none.
  if (!x || !y) return std::nullopt;
  return QPoint(*x, *y);
}

void PillPositionStore::Save(QPoint origin) {
  QSettings settings = PillSettings();
  settings.setValue(kOriginX, origin.x());
  settings.setValue(kOriginY, origin.y());
}

// When no level function is given, the process's recorder supplies the input level. All four
// timers come from the given clock.
RecordingPillWindow::RecordingPillWindow(EngineProject mainProject, BinaryMessenger* mainMessenger,
                                         QWidget* mainWindow, Clock& clock, std::function<double()> level)
    : PanelWindow(PanelProject(mainProject, "recordingPillMain"),
                  PanelOptions{.topmost = true, .noActivation = true, .rounded = true, .cornerRadius = 28}),
      main_messenger_(mainMessenger),
      main_window_(mainWindow),
      clock_(clock),
      level_(level ? std::move(level) : [] { return audio::AudioRecorderHost::CurrentInputLevel(); }),
      level_timer_(clock.createTimer()),
      hover_timer_(clock.createTimer()),
      fade_timer_(clock.createTimer()),
      toast_timer_(clock.createTimer()) {}

RecordingPillWindow::~RecordingPillWindow() {
  // The toast timer is stopped so it cannot call ClosePopup during destruction. The popup and
  // close button are created without a parent, so they are deleted here; a QPointer that is
  // already null makes the delete do nothing.
  toast_timer_->stop();
  delete popup_.data();
  delete close_button_.data();
}

bool RecordingPillWindow::OnCreated() {
  if (!PanelWindow::OnCreated()) return false;
  setProperty("NORVO_PILL_WINDOW", true);
  // Messenger() is null until the window exists, so the pill channel can only be made here. It is
  // made again on each creation.
  pill_channel_ = std::make_unique<HandledChannel>(
      Messenger(), kRecordingPillChannel,
      [this](const MethodCall& call, MethodReply reply) { HandlePillCall(call, std::move(reply)); });
  // A channel goes with its handler: the old one first, so it cannot take
  // the new handler with it.
  main_channel_.reset();
  if (main_messenger_) {
    main_channel_ = std::make_unique<HandledChannel>(
        main_messenger_, kRecordingPillNativeChannel,
        [this](const MethodCall& call, MethodReply reply) { HandlePillNativeCall(call, std::move(reply)); });
  }
  return true;
}

void RecordingPillWindow::OnDestroyed() {
  // The panel engine goes with the window: nothing may be sent to it after.
  ClosePopup();
  HideCloseButton();
  level_timer_->stop();
  // main_channel_ stays, so the main engine can still send show or hide; PlaceAndShow and
  // UpdateLevelTimer return early while the window is not created.
  pill_channel_.reset();
  PanelWindow::OnDestroyed();
}

bool RecordingPillWindow::LevelTimerRunning() const { return level_timer_->isActive(); }

QString RecordingPillWindow::PopupText(const std::string& key) const {
  // A configured string wins over the built-in default; a key with neither gives an empty string.
  auto it = popup_strings_.find(key);
  if (it != popup_strings_.end()) return QString::fromStdString(it->second);
  auto fallback = PopupDefaults().find(key);
  return fallback == PopupDefaults().end() ? QString() : fallback->second;
}

void RecordingPillWindow::HandlePillNativeCall(const MethodCall& call, MethodReply reply) {
  const EncodableValue& args = call.arguments;
  if (call.method == "pushState") {
    // A state that is not a map is dropped, but the call still succeeds.
    if (args.is<EncodableMap>()) PushState(args);
    reply.success();
  } else if (call.method == "show") {
    show_requested_ = true;
    ApplyShowRequest();
    reply.success();
  } else if (call.method == "hide") {
    show_requested_ = false;
    ClosePopup();
    HideCloseButton();
    Hide();
    UpdateLevelTimer();
    reply.success();
  } else if (call.method == "configureStrings") {
    // Strings merge into those configured before; a key or value that is not a string is skipped.
    if (const auto* map = args.getIf<EncodableMap>()) {
      for (const auto& [key, value] : *map) {
        const auto* k = key.getIf<std::string>();
        const auto* v = value.getIf<std::string>();
        if (k && v) popup_strings_[*k] = *v;
      }
    }
    reply.success();
  } else if (call.method == "armCompletionToast") {
    toast_armed_ = true;
    reply.success();
  } else {
    reply.notImplemented();
  }
}

void RecordingPillWindow::HandlePillCall(const MethodCall& call, MethodReply reply) {
  if (call.method == "ready") {
    // Sends the state that arrived before the pill engine was listening.
    if (has_state_ && pill_channel_) pill_channel_->invokeMethod("setState", last_state_, nullptr);
    reply.success();
  } else if (call.method == "action") {
    // A missing or non-text key becomes empty, which HandleAction ignores.
    HandleAction(OptionalText(call.arguments, "key").value_or(std::string()));
    reply.success();
  } else if (call.method == "startDrag") {
    StartDrag();
    reply.success();
  } else {
    reply.notImplemented();
  }
}

void RecordingPillWindow::PushState(const EncodableValue& state) {
  last_state_ = state;
  has_state_ = true;
  const bool wasRecording = is_recording_;
  const bool wasCompact = compact_layout_;
  // Missing fields count as false. Example: with a toast armed, isRecording going from true to
  // false closes any confirmation, places the pill again at its new size if visible, and then
  // shows the toast. Going from false to true disarms the toast instead.
  is_recording_ = OptionalBool(state, "isRecording").value_or(false);
  compact_layout_ = OptionalBool(state, "compactLayout").value_or(false);
  if (pill_channel_) pill_channel_->invokeMethod("setState", last_state_, nullptr);

  if (is_recording_ != wasRecording) {
    if (popup_ && popup_->kind() == PillPopup::Kind::confirmation) ClosePopup();
    if (IsVisible()) PlaceAndShow();
    // A toast armed for an earlier recording must not greet the end of a new
    // one (which may end by a discard).
    if (is_recording_) toast_armed_ = false;
    if (wasRecording && toast_armed_) {
      toast_armed_ = false;
      ShowCompletionToast();
    }
  } else if (compact_layout_ != wasCompact && IsVisible()) {
    PlaceAndShow();
  }
  UpdateLevelTimer();
}

void RecordingPillWindow::HandleAction(const std::string& key) {
  if (key.empty()) return;
  // The main engine is told of a discard only after the user presses Discard in the confirmation.
  if (key == "discard_recording") {
    ShowDiscardConfirmation();
    return;
  }
  // Stopping arms the completion toast, which PushState shows when the state reports that
  // recording ended.
  if (key == "stop_recording") toast_armed_ = true;
  if (main_channel_) main_channel_->invokeMethod("action", EncodableMap{{"key", key}}, nullptr);
}

bool RecordingPillWindow::MainWindowInFront() const {
  // main_window_ is a QPointer, so a destroyed main window counts as not in front.
  return main_window_ && main_window_->isVisible() && !main_window_->isMinimized() && main_window_->isActiveWindow();
}

void RecordingPillWindow::OnMainWindowChanged() { ApplyShowRequest(); }

void RecordingPillWindow::ApplyShowRequest() {
  if (!show_requested_) return;
  if (MainWindowInFront()) {
    ClosePopup();
    HideCloseButton();
    Hide();
  } else if (!IsVisible()) {
    PlaceAndShow();
    return;  // placing ran the level and visibility update
  }
  UpdateLevelTimer();
}

// The rectangle last asked for is exact; before any placement the window's own geometry is used
// instead.
QRect RecordingPillWindow::PillRect() const { return PlacedRect().isValid() ? PlacedRect() : PhysicalGeometry(); }

void RecordingPillWindow::PlaceAndShow() {
  if (!IsCreated()) return;
  const double dpi = Dpi();
  const QSize size = panels::PillSize(is_recording_, compact_layout_, dpi);
  QPoint origin;
  // Only the first placement reads the saved position, and only when a rectangle of the current
  // size there lies on some current screen. Later placements keep the current top-left corner even
  // when the size changes. Every placement is clamped into the work area.
  if (position_initialised_) {
    origin = PillRect().topLeft();
  } else {
    position_initialised_ = true;
    const std::optional<QPoint> saved = PillPositionStore::Load();
    QList<QRect> screens;
    for (const QScreen* screen : QGuiApplication::screens()) screens.append(PhysicalScreenRect(screen, false));
    // A place saved on a monitor that is gone today is not used.
    if (saved && panels::LiesOnAnyScreen(QRect(*saved, size), screens)) {
      origin = *saved;
    } else {
      origin = panels::PillDefaultOrigin(WorkArea(), size, dpi);
    }
  }
  origin = panels::ClampIntoWorkArea(origin, size, WorkArea());
  if (has_state_ && pill_channel_) pill_channel_->invokeMethod("setState", last_state_, nullptr);
  ShowAt(origin.x(), origin.y(), size.width(), size.height());
  UpdateLevelTimer();
}

void RecordingPillWindow::UpdateLevelTimer() {
  if (!IsCreated()) return;
  if (is_recording_ && IsVisible()) {
    // The timer starts only when not running, so repeated calls do not restart its period.
    if (!level_timer_->isActive()) level_timer_->start(kLevelIntervalMs, true, [this] { SendLevel(); });
  } else {
    level_timer_->stop();
  }
  ReportVisibility();
}

void RecordingPillWindow::ReportVisibility() {
  const bool visible = IsVisible();
  // Only changes are reported. The flag starts false, so the first report is sent when the pill
  // first becomes visible.
  if (visible == last_reported_visible_) return;
  last_reported_visible_ = visible;
  if (main_channel_) main_channel_->invokeMethod("visibility", EncodableMap{{"visible", visible}}, nullptr);
}

void RecordingPillWindow::SendLevel() {
  if (pill_channel_ && IsVisible()) pill_channel_->invokeMethod("amplitude", EncodableMap{{"level", level_()}}, nullptr);
}

void RecordingPillWindow::StartDrag() {
  if (!IsCreated()) return;
  HideCloseButton();
  // The press that asked for the drag may be over already; then there is
  // nothing to follow, and the pointer must not stay grabbed.
  if (!(QGuiApplication::mouseButtons() & Qt::LeftButton)) {
    EndMove();
    return;
  }
  dragging_ = true;
  // The anchor is in Qt's coordinates and the origin in physical pixels; HandleMessage scales the
  // cursor's movement between them.
  drag_anchor_ = QCursor::pos();
  drag_origin_ = PillRect().topLeft();
  grabMouse();
}

void RecordingPillWindow::EndMove() {
  // Any open popup is placed again beside the pill's new position.
  PillPositionStore::Save(PillRect().topLeft());
  if (popup_) ShowPopup(popup_);
}

bool RecordingPillWindow::HandleMessage(QEvent* event) {
  switch (event->type()) {
    case QEvent::Enter:
      hover_timer_->stop();
      ShowCloseButton();
      break;
    case QEvent::Leave:
      hover_timer_->start(kHoverHideMs, false, [this] { OnHoverTimer(); });
      break;
    case QEvent::MouseMove:
      if (dragging_) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // A cursor movement in Qt's coordinates becomes physical pixels; at 144 dpi, a 10-unit
        // move gives 15 pixels.
        const QPoint delta = (mouse->globalPosition().toPoint() - drag_anchor_) * (Dpi() / 96.0);
        MoveTo(QRect(drag_origin_ + delta, PillRect().size()));
        return true;
      }
      break;
    case QEvent::MouseButtonRelease:
      if (dragging_ && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        dragging_ = false;
        releaseMouse();
        EndMove();
        return true;
      }
      break;
    default:
      break;
  }
  return PanelWindow::HandleMessage(event);
}

void RecordingPillWindow::OnHoverTimer() {
  hover_timer_->stop();
  const QPoint cursor = QCursor::pos();
  // Both the pill's geometry and QCursor::pos are in Qt's coordinates. The button stays while the
  // pointer rests on the pill or on the button itself.
  if (IsVisible() && geometry().contains(cursor)) return;
  if (close_button_ && close_button_->isVisible() && close_button_->geometry().contains(cursor)) return;
  HideCloseButton();
}

void RecordingPillWindow::ShowCloseButton() {
  if (!IsVisible()) return;
  // The button is created once. Its hover and leave callbacks stop and restart the same hide
  // timer, so moving from the pill onto the button does not hide it.
  if (!close_button_) {
    close_button_ = new PillCloseButton([this] { hover_timer_->stop(); },
                                        [this] { hover_timer_->start(kHoverHideMs, false, [this] { OnHoverTimer(); }); },
                                        [this] { OnCloseButtonClicked(); });
  }
  if (close_button_->isVisible()) return;
  close_button_->SetOpacity(0);
  close_button_->PlaceAt(panels::PillCloseButtonRect(PillRect(), Dpi()));
  close_button_->show();
  close_button_->raise();
  fade_timer_->start(kFadeStepMs, true, [this] {
    if (!close_button_) return fade_timer_->stop();
    // Each 30 ms step adds 51, so the button reaches 255 after five steps, or 150 ms.
    close_button_->SetOpacity(close_button_->Opacity() + 51);
    if (close_button_->Opacity() >= 255) fade_timer_->stop();
  });
}

void RecordingPillWindow::HideCloseButton() {
  hover_timer_->stop();
  fade_timer_->stop();
  if (close_button_ && close_button_->isVisible()) close_button_->hide();
}

void RecordingPillWindow::OnCloseButtonClicked() {
  HideCloseButton();
  ClosePopup();
  // With the request cleared, later changes to the main window do not bring the pill back until
  // the main engine asks for it again.
  show_requested_ = false;
  Hide();
  UpdateLevelTimer();
}

void RecordingPillWindow::ShowPopup(PillPopup* popup) {
  const QSize size = popup->PhysicalSize();
  // The popup's origin is computed from the pill rectangle, the popup size and the work area, so
  // it is recomputed whenever the pill moves.
  const QPoint origin = panels::PillPopupOrigin(PillRect(), size, WorkArea(), Dpi());
  popup->PlaceAt(QRect(origin, size));
}

void RecordingPillWindow::ShowDiscardConfirmation() {
  ClosePopup();
  PillPopup::Texts texts{PopupText("discardTitle"), PopupText("discardSubtitle"), PopupText("discardCancel"),
                         PopupText("discardPrimary")};
  popup_ = new PillPopup(
      PillPopup::Kind::confirmation, std::move(texts), Dpi(), [this] { ClosePopup(); },
      [this] {
        ClosePopup();
        if (main_channel_)
          main_channel_->invokeMethod("action", EncodableMap{{"key", "discard_recording"}}, nullptr);
      });
  ShowPopup(popup_);
}

void RecordingPillWindow::ShowCompletionToast() {
  ClosePopup();
  PillPopup::Texts texts{PopupText("completeTitle"), PopupText("completeSubtitle"), {}, {}};
  popup_ = new PillPopup(PillPopup::Kind::toast, std::move(texts), Dpi(), [this] { ClosePopup(); }, {});
  ShowPopup(popup_);
  // The toast closes by itself after kToastMs unless a click closes it first.
  toast_timer_->start(kToastMs, false, [this] { ClosePopup(); });
}

void RecordingPillWindow::ClosePopup() {
  // The timer is stopped even when no popup is open, so a stale toast timeout can never fire.
  toast_timer_->stop();
  if (!popup_) return;
  // The popup may be closing from inside its own click.
  PillPopup* popup = popup_;
  popup_ = nullptr;
  popup->hide();
  // Deletion is deferred to the event loop, so a popup closed from inside its own
  // mouseReleaseEvent is not freed while that handler is still running.
  popup->deleteLater();
}

}  // namespace norvo
