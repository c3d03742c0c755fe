#include "win32_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <atomic>

namespace norvo {

namespace {
std::atomic<int> g_liveWindows{0};
}

QRect ScaleToDpi(QPoint origin, QSize size, double dpi) {
  const double scale = dpi / 96.0;
  // static_cast truncates toward zero.
  return QRect(static_cast<int>(origin.x() * scale), static_cast<int>(origin.y() * scale),
               static_cast<int>(size.width() * scale), static_cast<int>(size.height() * scale));
}

Win32Window::Win32Window() : QWidget(nullptr) { ++g_liveWindows; }

Win32Window::~Win32Window() {
  --g_liveWindows;
  // A subclass's OnDestroyed has already run from its own destructor or at
  // close; here only the base part is left.
  if (created_) {
    created_ = false;
    hide();
  }
}

int Win32Window::LiveWindowCount() { return g_liveWindows.load(); }

Qt::WindowFlags Win32Window::WindowStyle() const {
  return Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
         Qt::WindowCloseButtonHint;
}

bool Win32Window::CreateAt(const QString& title, QPoint origin, QSize size) {
  Teardown();
  setWindowFlags(WindowStyle() | ExtendedWindowStyle());
  setWindowTitle(title);
  // Qt places windows in logical pixels and applies the screen's scale itself,
  // so the logical origin and size go in unchanged (ScaleToDpi gives the
  // physical result).
  setGeometry(QRect(origin, size));
  created_ = true;
  return OnCreated();
}

void Win32Window::Teardown() {
  if (!created_) return;
  Destroyed();
}

void Win32Window::Destroyed() {
  created_ = false;
  OnDestroyed();
  hide();
}

void Win32Window::HostChild(QWidget* child) {
  child_ = child;
  if (!child) return;
  child->setParent(this);
  child->setGeometry(rect());
  child->show();
  child->setFocus();
}

bool Win32Window::HandleMessage(QEvent* event) {
  switch (event->type()) {
    case QEvent::Resize:
      if (child_) child_->setGeometry(rect());
      break;
    case QEvent::WindowActivate:
      if (child_) child_->setFocus();
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

bool Win32Window::event(QEvent* event) {
  const bool handled = HandleMessage(event);
  // A close that nobody refused ends the window, like destroying a native one.
  if (event->type() == QEvent::Close && event->isAccepted() && created_) {
    Destroyed();
    if (quit_on_destroy_) QCoreApplication::exit(0);
  }
  return handled;
}

}  // namespace norvo
