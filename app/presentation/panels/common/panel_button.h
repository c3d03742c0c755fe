#pragma once
// A pressable pill-shaped button of a panel: a filled or translucent capsule
// with an optional icon before its label. Labels are plain text, cut to the
// lines the caller allows.

#include <QAbstractButton>
#include <QColor>
#include <QFont>

namespace norvo::panels {

// Lets assistive tools press the panels' buttons (PanelButton,
// RoundIconButton) at once. The toolkit's own press of a button holds it
// down for 100 ms before it clicks: a recording started from a panel through
// a screen reader would lose its first tenth of a second. Installed once per
// process by the buttons themselves.
void installPanelButtonAccessibility();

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
