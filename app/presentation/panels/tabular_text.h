#pragma once
// Text whose digits all take the width of the widest one, so a running clock
// or a column of times does not jitter. The shipped fonts draw proportional
// digits and this Qt cannot switch on a font's own tabular figures, so each
// digit is centred in a cell of equal width instead.

#include <QFont>
#include <QPointF>
#include <QString>

class QPainter;

namespace norvo {

// Width of `text` laid out with equal digit cells.
qreal tabularTextWidth(const QFont& font, const QString& text);
// Draws `text` from `baselineLeft` with equal digit cells.
void drawTabularText(QPainter& painter, const QPointF& baselineLeft, const QFont& font, const QString& text);

}  // namespace norvo
