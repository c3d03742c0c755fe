#include "panels/tray_popover_window.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QShortcut>
#include <QWindow>
#include <QGuiApplication>
#include <QScreen>

#include "panels/panel_geometry.h"

namespace norvo {

TrayPopoverWindow::TrayPopoverWindow(EngineProject mainProject, BinaryMessenger* mainMessenger, QWidget* mainWindow,
                                     std::unique_ptr<TrayIcon> icon, Clock& clock)
    : PanelWindow(PanelProject(mainProject, "trayPopoverMain"),
                  PanelOptions{.topmost = true, .noActivation = false, .rounded = true, .cornerRadius = 12}),
      main_messenger_(mainMessenger),
      main_window_(mainWindow),
      icon_(icon ? std::move(icon) : std::make_unique<SystemTrayIcon>()),
      clock_(clock) {
  icon_->SetClickHandler([this] { OnIconClicked(); });
  // Escape closes it whichever of its controls has the focus.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  escape->setContext(Qt::WindowShortcut);
  QObject::connect(escape, &QShortcut::activated, this, [this] {
    if (IsVisible() && !closing_) CloseOnDeactivation();
  });
}

TrayPopoverWindow::~TrayPopoverWindow() {
  HoldPointer(false);
  RemoveTrayIcon();
}

bool TrayPopoverWindow::OnCreated() {
  if (!PanelWindow::OnCreated()) return false;
  popover_channel_ = std::make_unique<HandledChannel>(
      Messenger(), kTrayPopoverChannel,
      [this](const MethodCall& call, MethodReply reply) { HandlePopoverCall(call, std::move(reply)); });
  // A channel goes with its handler: the old one first, so it cannot take
  // the new handler with it.
  tray_channel_.reset();
  if (main_messenger_) {
    tray_channel_ = std::make_unique<HandledChannel>(
        main_messenger_, kTrayNativeChannel,
        [this](const MethodCall& call, MethodReply reply) { HandleTrayNativeCall(call, std::move(reply)); });
  }
  if (!icon_added_) icon_added_ = icon_->Add(QStringLiteral("Norvo"));
  return true;
}

void TrayPopoverWindow::OnDestroyed() {
  // The panel engine goes with the window: nothing may be sent to it after.
  popover_channel_.reset();
  PanelWindow::OnDestroyed();
}

bool TrayPopoverWindow::eventFilter(QObject* watched, QEvent* event) {
  // While shown: a press on any other window of the program closes it.
  if (event->type() == QEvent::MouseButtonPress && IsVisible() && !closing_) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget && widget->window() != this) CloseOnDeactivation();
  }
  return PanelWindow::eventFilter(watched, event);
}

void TrayPopoverWindow::HoldPointer(bool hold) {
  if (hold == holding_pointer_) return;
  holding_pointer_ = hold;
  if (hold) {
    qApp->installEventFilter(this);
    // Presses on other programs' windows (or the desktop) come here, outside
    // the popover's rectangle: they close it.
    if (QWindow* window = windowHandle()) window->setMouseGrabEnabled(true);
  } else {
    qApp->removeEventFilter(this);
    if (QWindow* window = windowHandle()) window->setMouseGrabEnabled(false);
  }
}

bool TrayPopoverWindow::HandleMessage(QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      if (IsVisible() && !closing_ && !rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint())) {
        CloseOnDeactivation();
        return true;
      }
      break;
    case QEvent::KeyPress:
      if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && IsVisible() && !closing_) {
        CloseOnDeactivation();
        return true;
      }
      break;
    case QEvent::Show:
      HoldPointer(true);
      break;
    case QEvent::Hide:
      HoldPointer(false);
      break;
    case QEvent::Close:
      // A close asked of the popover hides it, as losing the activation
      // does. The window itself stays.
      event->ignore();
      if (IsVisible() && !closing_) CloseOnDeactivation();
      return true;
    case QEvent::WindowDeactivate:
      // Hiding the active popover deactivates it on the way: that is no loss
      // of activation to another window.
      if (IsVisible() && !closing_) CloseOnDeactivation();
      break;
    default:
      break;
  }
  return PanelWindow::HandleMessage(event);
}

void TrayPopoverWindow::CloseOnDeactivation() {
  last_deactivation_close_ = clock_.monotonicMs();
  closed_by_deactivation_ = true;
  ClosePopover();
}

void TrayPopoverWindow::RunTrayAction(const std::string& key) {
  if (!key.empty() && tray_channel_) tray_channel_->invokeMethod("action", EncodableMap{{"key", key}}, nullptr);
}

void TrayPopoverWindow::OnIconClicked() {
  if (IsVisible()) {
    ClosePopover();
    return;
  }
  if (closed_by_deactivation_ && clock_.monotonicMs() - last_deactivation_close_ < kReopenGuardMs) return;
  ShowPopover();
}

void TrayPopoverWindow::ShowPopover() {
  // Next to the icon: its rectangle when the tray tells it, else the point
  // where it was clicked; on the screen that holds it.
  std::optional<QRect> anchor = icon_->Rect();
  if (!anchor) {
    if (const auto point = icon_->LastClickPoint()) anchor = QRect(*point, QSize(1, 1));
  }
  QScreen* screen = nullptr;
  if (anchor) {
    for (QScreen* s : QGuiApplication::screens()) {
      if (PhysicalScreenRect(s, false).contains(anchor->center())) screen = s;
    }
  }
  if (!screen) screen = HoldingScreen();
  const double ratio = screen ? screen->devicePixelRatio() : 1.0;
  const QRect rect = panels::TrayPopoverRect(PhysicalScreenRect(screen, false), PhysicalScreenRect(screen, true),
                                             anchor, ratio > 0 ? 96.0 * ratio : 96.0);
  PushStateToPopover();
  ShowAt(rect.x(), rect.y(), rect.width(), rect.height());
  if (tray_channel_) tray_channel_->invokeMethod("popoverOpened", EncodableValue(), nullptr);
}

void TrayPopoverWindow::ClosePopover() {
  if (closing_) return;
  const bool wasVisible = IsVisible();
  closing_ = true;
  Hide();
  closing_ = false;
  if (wasVisible && tray_channel_) tray_channel_->invokeMethod("popoverClosed", EncodableValue(), nullptr);
}

void TrayPopoverWindow::PushStateToPopover() {
  if (has_state_ && popover_channel_) popover_channel_->invokeMethod("setState", stored_state_, nullptr);
}

void TrayPopoverWindow::RemoveTrayIcon() {
  if (!icon_added_) return;
  icon_->Remove();
  icon_added_ = false;
}

bool TrayPopoverWindow::MainWindowEffectivelyVisible() const {
  return main_window_ && main_window_->isVisible() && !main_window_->isMinimized() &&
         main_window_->isActiveWindow();
}

void TrayPopoverWindow::HandleTrayNativeCall(const MethodCall& call, MethodReply reply) {
  const EncodableValue& args = call.arguments;
  const bool isMap = args.is<EncodableMap>();
  if (call.method == "pushState") {
    if (isMap) {
      stored_state_ = args;
      has_state_ = true;
      if (popover_channel_) popover_channel_->invokeMethod("setState", stored_state_, nullptr);
    }
    reply.success();
  } else if (call.method == "setTooltip") {
    if (isMap && icon_added_) {
      const std::string tip = OptionalText(args, "tooltip").value_or(std::string());
      icon_->SetTip(panels::CutTrayTip(QString::fromStdString(tip)));
    }
    reply.success();
  } else if (call.method == "setIcon" || call.method == "setTitle") {
    reply.success();
  } else if (call.method == "closePopover") {
    ClosePopover();
    reply.success();
  } else if (call.method == "pushLevel") {
    if (isMap && popover_channel_ && IsVisible()) {
      const EncodableValue* level = args.field("level");
      const double* value = level ? level->getIf<double>() : nullptr;
      popover_channel_->invokeMethod("level", EncodableMap{{"level", value ? *value : 0.0}}, nullptr);
    }
    reply.success();
  } else if (call.method == "mainWindowEffectivelyVisible") {
    reply.success(MainWindowEffectivelyVisible());
  } else if (call.method == "disposeTray") {
    RemoveTrayIcon();
    reply.success();
  } else {
    reply.notImplemented();
  }
}

void TrayPopoverWindow::HandlePopoverCall(const MethodCall& call, MethodReply reply) {
  const EncodableValue& args = call.arguments;
  if (call.method == "ready") {
    PushStateToPopover();
    reply.success();
  } else if (call.method == "action") {
    const std::string key = OptionalText(args, "key").value_or(std::string());
    const bool close = OptionalBool(args, "closePopover").value_or(true);
    if (!key.empty() && tray_channel_) tray_channel_->invokeMethod("action", EncodableMap{{"key", key}}, nullptr);
    if (close) ClosePopover();
    reply.success();
  } else {
    reply.notImplemented();
  }
}

}  // namespace norvo
