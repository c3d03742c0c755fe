/*
 * Paints the panels' round buttons and limits their clicks to the circle. The constructor and
 * setLook both fix the widget's size to the Look's diameter, so layouts cannot stretch it.
 * Painting happens in layers: the fill, then the hover overlay, then either the picture or the
 * icon. A picture, while one is set, replaces the icon entirely.
 */
#include "presentation/panels/common/round_icon_button.h"

#include <QPainter>
#include <QPainterPath>

#include "presentation/panels/common/panel_button.h"
#include "presentation/panels/common/panel_paint.h"

namespace norvo::panels {

RoundIconButton::RoundIconButton(const QString& objectName, Look look, QWidget* parent)
    : QAbstractButton(parent), look_(std::move(look)) {
  installPanelButtonAccessibility();
  setObjectName(objectName);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  setFixedSize(look_.diameter, look_.diameter);
}

void RoundIconButton::setLook(const Look& look) {
  look_ = look;
  // A new diameter resizes the widget as well, and the hit area follows because hitButton reads
  // look_ directly.
  setFixedSize(look_.diameter, look_.diameter);
  update();
}

void RoundIconButton::setPicture(const QImage& picture, int size) {
  picture_ = picture;
  picture_size_ = size;
  update();
}

bool RoundIconButton::hitButton(const QPoint& pos) const {
  const QPointF d = QPointF(pos) - QRectF(rect()).center();
  const qreal r = look_.diameter / 2.0;
  // This compares the squared distance with the squared radius. For example, at diameter 32 the
  // corner (0,0) is about 22.6 from the centre (16,16) and misses, while (16,0) is exactly 16 away
  // and counts.
  return d.x() * d.x() + d.y() * d.y() <= r * r;
}

void RoundIconButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF circle(0, 0, look_.diameter, look_.diameter);
  painter.setPen(Qt::NoPen);
  // A fully transparent fill is not drawn at all.
  if (look_.fill.alpha() > 0) {
    painter.setBrush(look_.fill);
    painter.drawEllipse(circle);
  }
  if (hovered_ || isDown()) {
    // The overlay is drawn over the fill, so the two colours blend.
    painter.setBrush(look_.hoverOverlay);
    painter.drawEllipse(circle);
  }
  if (!picture_.isNull()) {
    const QRectF target(circle.center().x() - picture_size_ / 2.0, circle.center().y() - picture_size_ / 2.0,
                        picture_size_, picture_size_);
    // Cover: the shorter side fills the circle, the longer one is cut.
    const QSizeF source = picture_.size();
    const qreal side = std::min(source.width(), source.height());
    // For example, a 300 by 200 picture is cropped to its middle 200 by 200 square, starting at x
    // = 50.
    const QRectF crop((source.width() - side) / 2, (source.height() - side) / 2, side, side);
    QPainterPath clip;
    clip.addEllipse(target);
    painter.save();
    painter.setClipPath(clip);
    painter.drawImage(target, picture_, crop);
    painter.restore();
    // The early return means no icon is drawn while a picture is set.
    return;
  }
  const QRectF icon(circle.center().x() - look_.iconSize / 2.0, circle.center().y() - look_.iconSize / 2.0,
                    look_.iconSize, look_.iconSize);
  paintIcon(painter, look_.icon, icon, look_.iconColor);
}

void RoundIconButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void RoundIconButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

}  // namespace norvo::panels
