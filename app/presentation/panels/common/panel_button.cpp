/*
 * Draws the panels' capsule buttons and gives them an accessible press that clicks at once.
 * Measuring and painting take the same path: textWidth removes the padding and the icon from the
 * width, and labelLines cuts the label with elidedLines at that width. heightFor and paintEvent
 * both use those lines, so the height a layout asks for fits the lines that are drawn. Enter and
 * leave events track hovering, which only changes the fill.
 */
#include "presentation/panels/common/panel_button.h"

#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "presentation/panels/common/panel_paint.h"
#include "presentation/panels/common/round_icon_button.h"

namespace norvo::panels {

namespace {
constexpr int kSingleLineHeight = 40;
constexpr int kVerticalPadding = 8;
constexpr int kIconGap = 8;

class PanelButtonAccessible final : public QAccessibleWidget {
 public:
  explicit PanelButtonAccessible(QAbstractButton* button) : QAccessibleWidget(button, QAccessible::Button) {}
  QString text(QAccessible::Text t) const override {
    // A button with no accessible name of its own is announced by its label.
    if (t == QAccessible::Name && button()->accessibleName().isEmpty()) return button()->text();
    return QAccessibleWidget::text(t);
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& action) override {
    // Any action other than press goes to the stock widget handling.
    if (action != pressAction()) return QAccessibleWidget::doAction(action);
    // A click now, as a pointer's release gives it.
    if (button()->isEnabled() && button()->isVisible()) button()->click();
  }

 private:
  QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

QAccessibleInterface* panelButtonAccessible(const QString&, QObject* object) {
  // Both panel button kinds get the same interface. Any other object returns null, so other
  // factories and the toolkit's defaults handle it.
  if (auto* b = qobject_cast<PanelButton*>(object)) return new PanelButtonAccessible(b);
  if (auto* b = qobject_cast<RoundIconButton*>(object)) return new PanelButtonAccessible(b);
  return nullptr;
}
}  // namespace

void installPanelButtonAccessibility() {
  // A plain function in the toolkit's table, installed once per process.
  [[maybe_unused]] static const bool installed = (QAccessible::installFactory(panelButtonAccessible), true);
}

PanelButton::PanelButton(const QString& objectName, Look look, QWidget* parent)
    : QAbstractButton(parent), look_(std::move(look)) {
  installPanelButtonAccessibility();
  setObjectName(objectName);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
}

int PanelButton::textWidth(int width) const {
  // For example, width 200 with padding 12 and a 16-pixel icon leaves 200 - 24 - 24 = 152 pixels
  // for text. The floor of 1 keeps a very narrow button from passing a width that elidedLines
  // would answer with no lines.
  int inner = width - 2 * look_.padding;
  if (!look_.icon.isEmpty()) inner -= look_.iconSize + kIconGap;
  return std::max(inner, 1);
}

QStringList PanelButton::labelLines(int width) const {
  return elidedLines(text(), look_.font, textWidth(width), look_.maxLines);
}

int PanelButton::heightFor(int width) const {
  const int lines = static_cast<int>(labelLines(width).size());
  // Never under 40 pixels. For example, two lines at a line spacing of 17 give 34 + 16 = 50.
  return std::max(kSingleLineHeight, linesHeight(lines, look_.font) + 2 * kVerticalPadding);
}

void PanelButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect());
  // The radius is half the height, capped at 20. Buttons up to 40 pixels tall are full capsules,
  // and taller ones keep 20-pixel corners.
  const qreal radius = std::min<qreal>(box.height() / 2, 20);
  QPainterPath path;
  path.addRoundedRect(box, radius, radius);
  // A pressed button uses the hover fill, just like a hovered one.
  painter.fillPath(path, hovered_ || isDown() ? look_.hoverFill : look_.fill);

  const QStringList lines = labelLines(width());
  const QFontMetricsF metrics(look_.font);
  qreal contentWidth = 0;
  for (const auto& line : lines) contentWidth = std::max(contentWidth, metrics.horizontalAdvance(line));
  if (!look_.icon.isEmpty()) contentWidth += look_.iconSize + kIconGap;
  // The icon and the widest line are centred together as one block.
  qreal x = box.center().x() - contentWidth / 2;
  if (!look_.icon.isEmpty()) {
    const QRectF icon(x, box.center().y() - look_.iconSize / 2.0, look_.iconSize, look_.iconSize);
    paintIcon(painter, look_.icon, icon, look_.textColor);
    x += look_.iconSize + kIconGap;
  }
  painter.setFont(look_.font);
  painter.setPen(look_.textColor);
  const qreal textHeight = metrics.lineSpacing() * lines.size();
  qreal y = box.center().y() - textHeight / 2;
  const qreal textLeft = x;
  for (const auto& line : lines) {
    // Each line centred in the text column, so two-line labels sit evenly.
    const qreal lineWidth = metrics.horizontalAdvance(line);
    const qreal lineX = look_.icon.isEmpty() ? box.center().x() - lineWidth / 2 : textLeft;
    // The baseline sits at the ascent plus half the gap between the line spacing and the font
    // height, which centres each line within its spacing slot.
    painter.drawText(QPointF(lineX, y + metrics.ascent() + (metrics.lineSpacing() - metrics.height()) / 2), line);
    y += metrics.lineSpacing();
  }
}

void PanelButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void PanelButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

}  // namespace norvo::panels
