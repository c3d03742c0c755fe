#pragma once
// A round control of a panel: a circle of one colour (or none), white at 10 %
// laid over it while hovered, and an icon or a picture in its middle.

#include <QAbstractButton>
#include <QColor>
#include <QImage>

namespace norvo::panels {

class RoundIconButton : public QAbstractButton {
  Q_OBJECT
 public:
  struct Look {
    int diameter = 32;
    QColor fill = Qt::transparent;
    QString icon;  // panel_paint.h icon name
    int iconSize = 16;
    QColor iconColor = Qt::white;
    QColor hoverOverlay = QColor(255, 255, 255, 0x1A);
  };

  RoundIconButton(const QString& objectName, Look look, QWidget* parent = nullptr);

  void setLook(const Look& look);
  const Look& look() const { return look_; }
  // A picture shown instead of the icon, scaled to cover `size` and cut to a
  // circle; a null image goes back to the icon.
  void setPicture(const QImage& picture, int size);
  bool hasPicture() const { return !picture_.isNull(); }
  bool hovered() const { return hovered_; }

  QSize sizeHint() const override { return {look_.diameter, look_.diameter}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  // Only the circle is the control; the corners around it are not.
  bool hitButton(const QPoint& pos) const override;

 private:
  Look look_;
  QImage picture_;
  int picture_size_ = 0;
  bool hovered_ = false;
};

}  // namespace norvo::panels
