/*
 * Draws a blurred, tinted copy of a rounded card's shape beneath the card. attach() puts a
 * SoftShadow beside the card in the same parent. Its event filter moves, resizes, shows, hides and
 * restacks it with the card. paintEvent() draws an image from render(), cached until the card's
 * size changes.
 */
#include "ui_kit/soft_shadow.h"

#include <QEvent>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <vector>

namespace norvo {

namespace {

// One pass of a box blur of `radius` over the alpha of every row, then of
// every column. Three passes come close to a Gaussian.
void boxBlurAlpha(QImage& image, int radius) {
  if (radius < 1) return;
  const int w = image.width(), h = image.height();
  // Holds a row's or column's alpha before it is overwritten, so writing in place does not feed
  // the running sum.
  std::vector<int> line(static_cast<size_t>(std::max(w, h)));
  auto pass = [&](int count, int length, auto at) {
    for (int i = 0; i < count; ++i) {
      for (int j = 0; j < length; ++j) line[static_cast<size_t>(j)] = qAlpha(*at(i, j));
      int sum = 0;
      // Edge pixels repeat past the ends, because the starting sum reads indices clamped into
      // 0..length-1.
      for (int j = -radius; j <= radius; ++j) sum += line[static_cast<size_t>(std::clamp(j, 0, length - 1))];
      const int window = 2 * radius + 1;
      for (int j = 0; j < length; ++j) {
        // With radius 2 over alphas 0,0,255,255, the sum starts at 255 and gives 51, then slides
        // to 510 and gives 102.
        const int a = sum / window;
        QRgb* px = at(i, j);
        *px = qRgba(0, 0, 0, a);
        const int out = std::clamp(j - radius, 0, length - 1), in = std::clamp(j + radius + 1, 0, length - 1);
        sum += line[static_cast<size_t>(in)] - line[static_cast<size_t>(out)];
      }
    }
  };
  pass(h, w, [&](int y, int x) { return reinterpret_cast<QRgb*>(image.scanLine(y)) + x; });
  pass(w, h, [&](int x, int y) { return reinterpret_cast<QRgb*>(image.scanLine(y)) + x; });
}

}  // namespace

QImage SoftShadow::render(QSize size, const SoftShadowStyle& style) {
  // The image is the card grown by the blur radius on every side, matching the geometry follow()
  // gives the widget. A 100×40 card with radius 12 renders 124×64, blurred by three passes of
  // radius 2.
  const int margin = style.blurRadius;
  QImage image(size + QSize(2 * margin, 2 * margin), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawRoundedRect(QRectF(margin, margin, size.width(), size.height()), style.cornerRadius, style.cornerRadius);
  }
  // A blur radius r spreads about r/2 on each side per pass of r/3.
  for (int i = 0; i < 3; ++i) boxBlurAlpha(image, std::max(1, style.blurRadius / 6));
  // Tint: the blurred shape's alpha scaled by the colour's.
  QImage tinted(image.size(), QImage::Format_ARGB32_Premultiplied);
  tinted.fill(Qt::transparent);
  {
    QPainter p(&tinted);
    p.drawImage(0, 0, image);
    // SourceIn keeps the blurred alpha as the mask and fills it with the style's colour.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(tinted.rect(), style.color);
  }
  return tinted;
}

SoftShadow* SoftShadow::attach(QWidget* card, const SoftShadowStyle& style) {
  // Returns nullptr for a null card or one without a parent, since the shadow must be the card's
  // sibling.
  if (!card || !card->parentWidget()) return nullptr;
  return new SoftShadow(card, style);
}

SoftShadow::SoftShadow(QWidget* card, const SoftShadowStyle& style)
    : QWidget(card->parentWidget()), card_(card), style_(style) {
  setObjectName(card->objectName() + QStringLiteral("Shadow"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
  card->installEventFilter(this);
  // The shadow is owned by the card's parent but goes when the card does.
  connect(card, &QObject::destroyed, this, &QObject::deleteLater);
  follow();
}

void SoftShadow::follow() {
  if (!card_) return;
  const int m = style_.blurRadius;
  setGeometry(card_->geometry().adjusted(-m, -m, m, m).translated(style_.offset));
  setVisible(card_->isVisibleTo(parentWidget()));
  // Keeps the shadow just below the card; it is redone on each z-order change of the card.
  stackUnder(card_);
}

bool SoftShadow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == card_) {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::ZOrderChange: follow(); break;
      default: break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void SoftShadow::paintEvent(QPaintEvent* event) {
  if (!card_) return;
  // The image is rendered again only when the card's size differs from the one it was last made
  // for.
  if (pictureFor_ != card_->size()) {
    picture_ = QPixmap::fromImage(render(card_->size(), style_));
    pictureFor_ = card_->size();
  }
  QPainter p(this);
  p.setClipRegion(event->region());
  p.drawPixmap(0, 0, picture_);
}

}  // namespace norvo
