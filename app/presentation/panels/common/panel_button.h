#pragma once
// A pressable pill-shaped button of a panel: a filled or translucent capsule
// with an optional icon before its label. Labels are plain text, cut to the
// lines the caller allows.

#include <QAbstractButton>
#include <QColor>
#include <QFont>

namespace norvo::panels {

class PanelButton : public QAbstractButton {
  Q_OBJECT
 public:
  struct Look {
    QColor fill;
    QColor hoverFill;
    QColor textColor;
    QFont font;
    QString icon;  // an icon name (panel_paint.h), empty for none
    int iconSize = 16;
    int maxLines = 1;
    int padding = 12;  // left and right
  };

  PanelButton(const QString& objectName, Look look, QWidget* parent = nullptr);

  // The button's height at `width` for its label.
  int heightFor(int width) const;
  QStringList labelLines(int width) const;
  const Look& look() const { return look_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  int textWidth(int width) const;

  Look look_;
  bool hovered_ = false;
};

}  // namespace norvo::panels
