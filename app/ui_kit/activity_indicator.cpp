/*
 * Keeps a process-wide list of spinner layers and the last context that asked for one. showLoading
 * lays a new Loader over that context's window, and hideLoading finishes the newest Loader over
 * it. Every call first prunes Loaders that were deleted or closed, so the list holds only those
 * still up.
 */
#include "ui_kit/activity_indicator.h"

#include <QPainter>

namespace norvo {

namespace {
struct IndicatorState {
  QPointer<QWidget> context;
  std::vector<QPointer<Loader>> loaders;
};
IndicatorState& state() {
  static IndicatorState s;
  return s;
}
// Drops entries whose widget was deleted or whose route is closed; the null check comes first, so
// isClosed is never called on a deleted Loader.
void prune() {
  auto& l = state().loaders;
  l.erase(std::remove_if(l.begin(), l.end(), [](const QPointer<Loader>& p) { return !p || p->isClosed(); }), l.end());
}
}  // namespace

Loader::Loader(QWidget* window) : OverlayRoute(window, QColor(255, 255, 255, 2)) {
  setObjectName(QStringLiteral("loader"));
  timer_ = appClock().createTimer();
  timer_->start(16, true, [this] {
    // Each tick turns the arc 6 degrees and repaints, so 60 ticks make one full turn.
    angle_ = (angle_ + 6) % 360;
    update();
  });
}

void Loader::paintEvent(QPaintEvent* event) {
  OverlayRoute::paintEvent(event);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(QColor(0, 0, 0, qRound(255 * 0.45)));
  pen.setWidthF(2);
  pen.setCapStyle(Qt::FlatCap);
  painter.setPen(pen);
  // The 58 px box is inset 1 px on each side, so the 2 px pen centred on the arc stays inside the
  // 60 px square. Qt counts angles in sixteenths of a degree, and the negative start moves the
  // 270-degree arc clockwise as angle_ grows.
  const QRectF box(width() / 2.0 - kSpinnerSize / 2.0 + 1, height() / 2.0 - kSpinnerSize / 2.0 + 1,
                   kSpinnerSize - 2, kSpinnerSize - 2);
  painter.drawArc(box, -angle_ * 16, 270 * 16);
}

void ActivityIndicator::showLoading(QWidget* context) {
  state().context = context;
  QWidget* window = overlayWindowFor(context);
  if (!window) return;
  prune();
  state().loaders.emplace_back(new Loader(window));
}

void ActivityIndicator::hideLoading() {
  prune();
  QWidget* window = overlayWindowFor(state().context);
  auto& loaders = state().loaders;
  for (auto it = loaders.rbegin(); it != loaders.rend(); ++it) {
    // Skips Loaders over other windows; when the remembered context has no window, the newest
    // Loader is finished whatever window it is on.
    if (window && (*it)->parentWidget() != window) continue;
    (*it)->finish();
    break;
  }
  prune();
}

std::vector<Loader*> ActivityIndicator::shown() {
  prune();
  std::vector<Loader*> out;
  for (auto& l : state().loaders) out.push_back(l);
  return out;
}

}  // namespace norvo
