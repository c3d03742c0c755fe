/*
 * Measures and draws text in which every digit gets one fixed cell, the widest advance among the
 * ten digits, so a changing number keeps its width. Both functions compute that cell the same way,
 * so measured and drawn digits take the same room.
 */
#include "presentation/panels/tabular_text.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>

namespace norvo {

namespace {
qreal digitCell(const QFontMetricsF& fm) {
  qreal cell = 0;
  for (char c = '0'; c <= '9'; ++c) cell = std::max(cell, fm.horizontalAdvance(QLatin1Char(c)));
  return cell;
}
}  // namespace

qreal tabularTextWidth(const QFont& font, const QString& text) {
  const QFontMetricsF fm(font);
  const qreal cell = digitCell(fm);
  qreal width = 0;
  // Digits count one cell each; other characters are measured one at a time.
  for (const QChar c : text) width += c.isDigit() ? cell : fm.horizontalAdvance(c);
  return width;
}

void drawTabularText(QPainter& painter, const QPointF& baselineLeft, const QFont& font, const QString& text) {
  const QFontMetricsF fm(font);
  const qreal cell = digitCell(fm);
  painter.setFont(font);
  qreal x = baselineLeft.x();
  // Runs of non-digits are drawn whole so their kerning stays.
  QString run;
  auto flush = [&] {
    if (run.isEmpty()) return;
    painter.drawText(QPointF(x, baselineLeft.y()), run);
    x += fm.horizontalAdvance(run);
    run.clear();
  };
  for (const QChar c : text) {
    if (!c.isDigit()) {
      run += c;
      continue;
    }
    flush();
    const qreal advance = fm.horizontalAdvance(c);
    // Each digit is centred in its cell: with a 7 px cell, a digit that advances 5 px is drawn 1
    // px in.
    painter.drawText(QPointF(x + (cell - advance) / 2, baselineLeft.y()), QString(c));
    x += cell;
  }
  flush();
}

}  // namespace norvo
