/*
 * Drives the main window through a guarded pointer, so each call does nothing, or returns false or
 * an empty size, once the widget is gone. Size limits are stored and applied together. A window
 * that is not resizable is pinned to its current size. Otherwise the stored minimum and maximum
 * apply, and an unset one means no limit. HandleClose and HandleEvent turn the window's close
 * request and its activation and minimise changes into calls to the app's listeners.
 */
#include "plugins/window_manager_service.h"

#include <QCloseEvent>
#include <QWindowStateChangeEvent>
#include <optional>

namespace norvo {

WindowManagerService::WindowManagerService(QWidget* window) : window_(window) {}

void WindowManagerService::show() {
  if (!window_) return;
  if (window_->isMinimized())
    window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  window_->show();
}

void WindowManagerService::hide() {
  if (window_) window_->hide();
}

void WindowManagerService::focus() {
  if (!window_) return;
  window_->raise();
  window_->activateWindow();
}

bool WindowManagerService::isVisible() const { return window_ && window_->isVisible(); }
bool WindowManagerService::isMinimized() const { return window_ && window_->isMinimized(); }
bool WindowManagerService::isFocused() const { return window_ && window_->isActiveWindow(); }

void WindowManagerService::restore() {
  if (!window_) return;
  // Unlike show, this also drops maximised, so the window returns to its normal geometry.
  window_->setWindowState(window_->windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
  window_->show();
}

QSize WindowManagerService::size() const { return window_ ? window_->size() : QSize(); }

void WindowManagerService::setSize(QSize size) {
  if (!window_) return;
  window_->resize(size);
  if (!resizable_) window_->setFixedSize(window_->size());
}

void WindowManagerService::setMinimumSize(QSize size) {
  min_size_ = size;
  applySizeLimits();
}

void WindowManagerService::setMaximumSize(QSize size) {
  max_size_ = size;
  applySizeLimits();
}

void WindowManagerService::setResizable(bool resizable) {
  resizable_ = resizable;
  applySizeLimits();
}

void WindowManagerService::applySizeLimits() {
  if (!window_) return;
  if (!resizable_) {
    window_->setFixedSize(window_->size());
    return;
  }
  // A default QSize is invalid and means no limit: 0×0 as the minimum and QWIDGETSIZE_MAX on each
  // side as the maximum.
  window_->setMinimumSize(min_size_.isValid() ? min_size_ : QSize(0, 0));
  window_->setMaximumSize(max_size_.isValid() ? max_size_ : QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
}

void WindowManagerService::setPosition(QPoint topLeft) {
  if (window_) window_->move(topLeft);
}

void WindowManagerService::setPreventClose(bool prevent) { prevent_close_ = prevent; }

void WindowManagerService::setCloseListener(std::function<void()> listener) { close_listener_ = std::move(listener); }

void WindowManagerService::setEventListener(std::function<void(WindowEvent)> listener) {
  event_listener_ = std::move(listener);
}

void WindowManagerService::HandleEvent(QEvent* event) {
  if (!event_listener_ || !window_) return;
  std::optional<WindowEvent> what;
  switch (event->type()) {
    case QEvent::WindowActivate:
      what = WindowEvent::focus;
      break;
    case QEvent::WindowDeactivate:
      what = WindowEvent::blur;
      break;
    case QEvent::WindowStateChange: {
      // Only the way into and out of minimised counts; maximising and
      // full screen leave the window as visible as it was.
      const bool was = static_cast<QWindowStateChangeEvent*>(event)->oldState() & Qt::WindowMinimized;
      const bool is = window_->windowState() & Qt::WindowMinimized;
      // For example, minimised plus maximised going to maximised gives restore, while normal going
      // to maximised gives no event.
      if (!was && is) what = WindowEvent::minimize;
      if (was && !is) what = WindowEvent::restore;
      break;
    }
    default:
      break;
  }
  if (!what) return;
  // A copy: the listener may replace itself.
  auto listener = event_listener_;
  listener(*what);
}

bool WindowManagerService::HandleClose(QCloseEvent* event) {
  // Without prevent-close it returns false and leaves the event alone, so the window's usual close
  // goes ahead.
  if (!prevent_close_) return false;
  event->ignore();
  if (close_listener_) {
    // A copy: the listener may replace itself.
    auto listener = close_listener_;
    listener();
  }
  return true;
}

}  // namespace norvo
