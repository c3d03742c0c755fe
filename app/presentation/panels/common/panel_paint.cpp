/*
 * Holds the drawing helpers the panels share: fonts, tinted SVG icons, line-limited text and
 * fixed-width digits. Icons pass through two process-wide caches. One holds SVG renderers by name;
 * the other holds finished tinted images, keyed by name, pixel size, device ratio and colour, so a
 * repaint of the same icon rebuilds nothing. Text is first cut by layoutPrefix to the length
 * layoutChars allows, then broken into lines by elidedLines. PanelText and PanelButton measure and
 * paint from those same lines.
 */
#include "presentation/panels/common/panel_paint.h"

#include <QFontMetricsF>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QTextLayout>
#include <cmath>
#include <memory>

namespace norvo::panels {

QFont panelFont(double pixelSize, QFont::Weight weight) {
  QFont font(QStringLiteral("Inter"));
  // Sizes are rounded to whole pixels; for example, 13.5 becomes 14, because lround rounds halves
  // away from zero.
  font.setPixelSize(static_cast<int>(std::lround(pixelSize)));
  font.setWeight(weight);
  font.setHintingPreference(QFont::PreferNoHinting);
  return font;
}

QColor withAlpha(QColor color, int alpha) {
  color.setAlpha(alpha);
  return color;
}

namespace {
QSvgRenderer* iconRenderer(const QString& name) {
  // Renderers live as long as the process. A name whose file fails to load stays cached as
  // invalid, returns null every time and is never loaded again.
  static QHash<QString, std::shared_ptr<QSvgRenderer>> cache;
  auto it = cache.find(name);
  if (it == cache.end()) {
    it = cache.insert(name, std::make_shared<QSvgRenderer>(QStringLiteral(":/assets/icon/%1.svg").arg(name)));
  }
  return it.value()->isValid() ? it.value().get() : nullptr;
}
}  // namespace

namespace {
// Tinted icons as drawn last: panels repaint many times a second while they
// animate (the pill's level bars), and an icon is the same image each time.
QImage tintedIcon(QSvgRenderer& renderer, const QString& name, QSize pixels, qreal ratio, const QColor& color) {
  static QHash<QString, QImage> drawn;
  // The device ratio and the colour's full RGBA value are both part of the key, so the same icon
  // drawn on two screens, or in two colours, is cached as separate images.
  const QString key = QStringLiteral("%1|%2x%3|%4|%5")
                          .arg(name)
                          .arg(pixels.width())
                          .arg(pixels.height())
                          .arg(ratio)
                          .arg(color.rgba());
  if (auto it = drawn.constFind(key); it != drawn.constEnd()) return it.value();
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p);
    // SourceIn keeps the alpha of what the SVG drew but replaces its colour. Every drawn pixel
    // takes `color`, and the transparent rest stays transparent.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(image.rect(), color);
  }
  // With this ratio set, the image is drawn at the target's logical size while it holds device
  // pixels.
  image.setDevicePixelRatio(ratio);
  // A handful of icons in a few sizes and colours; the bound only guards
  // against a caller that varies them without end.
  if (drawn.size() >= 256) drawn.clear();
  drawn.insert(key, image);
  return image;
}
}  // namespace

void paintIcon(QPainter& painter, const QString& name, const QRectF& target, const QColor& color) {
  QSvgRenderer* renderer = iconRenderer(name);
  if (!renderer || target.isEmpty()) return;
  // A painter with no device is treated as having a ratio of 1.
  const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  // For example, a 16 by 16 target at a ratio of 1.5 becomes a 24 by 24 image. The image is never
  // smaller than one pixel in either direction.
  const QSize pixels = (target.size() * ratio).toSize().expandedTo(QSize(1, 1));
  painter.drawImage(target.topLeft(), tintedIcon(*renderer, name, pixels, ratio, color));
}

QString layoutPrefix(const QString& text, qsizetype maxChars) {
  if (text.size() <= maxChars) return text;
  qsizetype end = std::max<qsizetype>(maxChars, 0);
  // For example, with maxChars 3, "ab" followed by a surrogate pair keeps only "ab": the unit at
  // index 2 is a high surrogate, so the end moves back to 2. A negative maxChars leaves only the
  // ellipsis.
  if (end > 0 && text.at(end - 1).isHighSurrogate()) --end;
  return text.left(end) + QChar(0x2026);
}

QStringList elidedLines(const QString& text, const QFont& font, int width, int maxLines) {
  QStringList out;
  if (text.isEmpty() || maxLines <= 0 || width <= 0) return out;
  // Line breaks from outside are spaces here: the block has its own lines.
  QString flat = layoutPrefix(text, layoutChars(width, maxLines));
  flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
  QTextLayout layout(flat, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  while (true) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    // Once maxLines - 1 lines are stored, the current line is the last one. With maxLines 1, the
    // very first line takes this branch.
    if (out.size() == maxLines - 1) {
      // The last line takes the rest, cut with an ellipsis where it overflows.
      const QString rest = flat.mid(line.textStart()).trimmed();
      out << QFontMetricsF(font).elidedText(rest, Qt::ElideRight, width);
      break;
    }
    // trimmed drops the spaces that wrapping leaves at the ends of lines.
    out << flat.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  return out;
}

int linesHeight(int lines, const QFont& font, double lineHeight) {
  if (lines <= 0) return 0;
  // For example, a 14-pixel font with lineHeight 1.5 gives 21 pixels per line, so 3 lines are
  // ceil(63) = 63.
  const double each = lineHeight > 0 ? font.pixelSize() * lineHeight : QFontMetricsF(font).lineSpacing();
  return static_cast<int>(std::ceil(each * lines));
}

namespace {
qreal digitCell(const QFontMetricsF& metrics) {
  qreal cell = 0;
  // The widest digit sets the cell width, so every digit takes the same space.
  for (char16_t d = u'0'; d <= u'9'; ++d) cell = std::max(cell, metrics.horizontalAdvance(QChar(d)));
  return cell;
}
}  // namespace

qreal tabularWidth(const QString& text, const QFont& font) {
  const QFontMetricsF metrics(font);
  const qreal cell = digitCell(metrics);
  qreal width = 0;
  for (QChar c : text) width += c.isDigit() ? cell : metrics.horizontalAdvance(c);
  return width;
}

void paintTabular(QPainter& painter, const QRectF& box, Qt::Alignment align, const QString& text, const QFont& font) {
  const QFontMetricsF metrics(font);
  const qreal cell = digitCell(metrics);
  const qreal width = tabularWidth(text, font);
  qreal x = box.left();
  if (align & Qt::AlignHCenter) x = box.center().x() - width / 2;
  if (align & Qt::AlignRight) x = box.right() - width;
  // This baseline places the middle of the ink block on the box's vertical centre.
  const qreal baseline = box.center().y() + (metrics.ascent() - metrics.descent()) / 2;
  painter.setFont(font);
  for (QChar c : text) {
    const qreal advance = c.isDigit() ? cell : metrics.horizontalAdvance(c);
    // A narrower digit is centred inside its cell; other characters keep their own advance.
    const qreal offset = c.isDigit() ? (cell - metrics.horizontalAdvance(c)) / 2 : 0;
    painter.drawText(QPointF(x + offset, baseline), QString(c));
    x += advance;
  }
}

PanelText::PanelText(const QString& objectName, QFont font, QColor color, int maxLines, QWidget* parent)
    : QWidget(parent), font_(std::move(font)), color_(color), max_lines_(maxLines) {
  setObjectName(objectName);
  // Clicks pass through the text to the widgets beneath it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void PanelText::setText(const QString& text) {
  // Setting the same text again causes no repaint.
  if (text == text_) return;
  text_ = text;
  update();
}

int PanelText::heightFor(int width) const {
  return linesHeight(static_cast<int>(linesFor(width).size()), font_);
}

void PanelText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setFont(font_);
  painter.setPen(color_);
  const QFontMetricsF metrics(font_);
  qreal y = 0;
  for (const QString& line : shownLines()) {
    painter.drawText(QPointF(0, y + metrics.ascent() + (metrics.lineSpacing() - metrics.height()) / 2), line);
    y += metrics.lineSpacing();
  }
}

}  // namespace norvo::panels
