#pragma once
// Small views the screens share: SVG icons from the program's assets, the
// text styles of the older screens, the rounded wide button, and the label of
// a language in the onboarding list.

#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QString>
#include <functional>
#include <optional>

#include "support/json.h"
#include "ui_kit/app_theme.h"

namespace norvo {

// Sets a widget's font and text colour from a style (unset attributes keep
// the widget's own).
void applyTextStyle(QWidget* view, const TextStyle& style);

// The asset ":/assets/images/<name>.svg" drawn at `width` x `height`, scaled
// to fit and centred, tinted with `colorFilter` when one is given. An asset
// that does not exist draws nothing.
class SvgIconView : public QWidget {
  Q_OBJECT
 public:
  SvgIconView(const QString& name, int height, int width, std::optional<QColor> colorFilter = std::nullopt,
              QWidget* parent = nullptr);
  const QString& assetName() const { return name_; }
  bool isValidAsset() const;
  QSize sizeHint() const override { return QSize(width(), height()); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString name_;
  std::optional<QColor> colorFilter_;
};

SvgIconView* svgIcon(const QString& name, int height, int width, std::optional<QColor> colorFilter = std::nullopt);
// The same picture as a pixmap (for buttons and window icons); null when the
// asset does not exist.
QPixmap svgPixmap(const QString& name, QSize size, std::optional<QColor> colorFilter = std::nullopt,
                  qreal devicePixelRatio = 1.0);

// "Mont", 14, weight 400, white.
TextStyle montTextStyle();
QLabel* montText(const QString& text);
TextStyle interTextStyle(const QColor& color, const QString& fontFamily, int weight, double size);
// Family "InterMedium", weight 500.
QLabel* interMediumText(const QString& text, const QColor& color, double size,
                        std::optional<Qt::Alignment> textAlign = std::nullopt);
// Family "Inter", weight 400.
QLabel* interText(const QString& text, const QColor& color = Qt::black, double fontSize = 20,
                  std::optional<Qt::Alignment> textAlign = std::nullopt);

// The back control of a title bar ("backButton"): the "ic_back" arrow, 22 px,
// in a round 48 px target under a pointing hand, as every header has it.
QToolButton* backArrowButton(QWidget* parent);
// The centred title of a title bar: "InterMedium" 14, semi-bold, in the
// primary text colour; plain text on one line, clipped rather than widening
// the window.
QLabel* titleBarText(const QString& title, QWidget* parent = nullptr);
inline constexpr int kTitleBarHeight = 56;

// Thin scroll bars without arrow buttons: a rounded handle on a clear track,
// darker while hovered or dragged. For the kit's scrolling lists and sheets.
void applyThinScrollBars(QAbstractScrollArea* area);

// A scroll area that shows `child` on its parent's background, without a
// frame or a horizontal bar, with thin scroll bars: overlays whose content
// may be taller than the window.
QScrollArea* transparentScrollArea(QWidget* parent, QWidget* child);

// Return and the keypad's Enter press `button` while it has the keyboard
// focus, as Space does: Qt's own buttons take Enter only as a dialog's
// default. A held key presses once. Every button of the kit, and every
// button a screen makes, is made with it.
void pressOnEnter(QAbstractButton* button);

// A full-width pill button: radius 24, a border, at least 172 x 48, its label
// in "InterMedium" 16.
class RoundRectButton : public QPushButton {
  Q_OBJECT
 public:
  RoundRectButton(const QString& label, std::function<void()> onPressed, const QColor& backgroundColor,
                  const QColor& borderColor, const QColor& labelColor, QWidget* parent = nullptr);
  void setLabel(const QString& label) { setText(label); }
};

// A language's label in the onboarding list: its own name first, except for
// Hindi, Arabic and Urdu. `languages` is the list of {"english", "native"}
// entries the backend gives; any unexpected shape gives `name` back.
QString formatLanguageDisplay(const QString& name, const Json& languages);

}  // namespace norvo
