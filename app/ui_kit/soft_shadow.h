#pragma once
// A soft shadow under a card, drawn by a sibling widget just below the card
// from a picture made once per size. Unlike a graphics effect on the card,
// nothing inside the card is drawn twice: a spinner or animated text in the
// card repaints only its own few pixels, and cards inside other effects
// (a fading dialog) draw without nesting one effect in another.

#include <QColor>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QWidget>

namespace norvo {

struct SoftShadowStyle {
  int blurRadius = 24;
  QPoint offset{0, 6};
  QColor color{0, 0, 0, 40};
  int cornerRadius = 12;
};

class SoftShadow : public QWidget {
  Q_OBJECT
 public:
  // Follows `card` (its geometry, visibility and stacking) under the same
  // parent; goes with it.
  static SoftShadow* attach(QWidget* card, const SoftShadowStyle& style);

  // The shadow picture of a card of `size`: the card's rounded shape, moved
  // by nothing, blurred by `style.blurRadius` on every side.
  static QImage render(QSize size, const SoftShadowStyle& style);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  SoftShadow(QWidget* card, const SoftShadowStyle& style);
  void follow();

  QPointer<QWidget> card_;
  SoftShadowStyle style_;
  QPixmap picture_;
  QSize pictureFor_;
};

}  // namespace norvo
