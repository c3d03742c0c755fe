#include "ui_kit/overlay_route.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <QCoroSignal>

#include "core/global_members.h"

namespace norvo {

QWidget* overlayWindowFor(QWidget* context) {
  if (!context) context = GlobalMembers::navigatorKey().currentContext();
  return context ? context->window() : nullptr;
}

OverlayRoute::OverlayRoute(QWidget* window, QColor barrier) : QWidget(window), barrier_(barrier) {
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::StrongFocus);
  if (window) {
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
  hide();
  emit finished(result);
  deleteLater();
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
