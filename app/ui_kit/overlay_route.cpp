#include "ui_kit/overlay_route.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include <QCoroSignal>

#include "core/global_members.h"

namespace norvo {

QWidget* overlayWindowFor(QWidget* context) {
  if (!context) context = GlobalMembers::navigatorKey().currentContext();
  return context ? context->window() : nullptr;
}

bool returnKeyboardFocus(QWidget* control) {
  if (!control || !control->isVisible() || !control->isEnabled()) return false;
  control->setFocus(Qt::OtherFocusReason);
  if (auto* field = qobject_cast<QLineEdit*>(control)) field->selectAll();
  return true;
}

OverlayRoute::OverlayRoute(QWidget* window, QColor barrier) : QWidget(window), barrier_(barrier) {
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::StrongFocus);
  if (window) {
    focusBefore_ = window->focusWidget();
    window->installEventFilter(this);
    setGeometry(window->rect());
  }
  raise();
  show();
  setFocus(Qt::OtherFocusReason);
}

OverlayRoute::~OverlayRoute() {
  if (!closed_) {
    closed_ = true;
    emit finished(QVariant());
  }
}

void OverlayRoute::finish(QVariant result) {
  if (closed_) return;
  closed_ = true;
  // Before hiding: a hidden focused widget passes the focus on to the next
  // control in the chain, which on a form is the page's first (its Back
  // button), where a Return meant for the form would leave the page.
  _giveFocusBack();
  hide();
  emit finished(result);
  deleteLater();
}

void OverlayRoute::_giveFocusBack() {
  QWidget* window = parentWidget();
  if (!window) return;
  QWidget* now = window->focusWidget();
  // Moved somewhere else than this route meanwhile (a new page took it):
  // that stays.
  if (now && now != this && !isAncestorOf(now)) return;
  if (returnKeyboardFocus(focusBefore_)) return;
  if (!focusBefore_) return;
  // Still disabled (a submit button while the state it follows settles) or
  // hidden for the moment: the keyboard rests nowhere rather than on the
  // next control, and goes back once the control can take it.
  if (now) now->clearFocus();
  QTimer::singleShot(0, focusBefore_.data(), [control = focusBefore_] {
    if (control && !control->window()->focusWidget()) returnKeyboardFocus(control);
  });
}

bool OverlayRoute::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return QWidget::eventFilter(watched, event);
}

void OverlayRoute::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), barrier_);
}

bool OverlayRoute::onBarrier(const QPoint& pos) const {
  QWidget* hit = childAt(pos);
  return hit == nullptr;
}

void OverlayRoute::mousePressEvent(QMouseEvent* event) {
  // Every click stops here; the screen below cannot be touched.
  event->accept();
  if (barrierDismissible_ && onBarrier(event->position().toPoint())) finish();
}

void OverlayRoute::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && barrierDismissible_) {
    finish();
    return;
  }
  event->accept();
}

QCoro::Task<QVariant> awaitRoute(QPointer<OverlayRoute> route) {
  if (!route || route->isClosed()) co_return QVariant();
  auto result = co_await qCoro(route.data(), &OverlayRoute::finished);
  co_return result;
}

}  // namespace norvo
