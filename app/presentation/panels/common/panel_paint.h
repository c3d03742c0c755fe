#pragma once
// Drawing helpers the panel views share: the panels' typeface, our own SVG
// icons tinted to one colour, and text cut to a number of lines. Everything
// drawn here is plain text: meeting titles and app names come from outside.

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QWidget>

class QPainter;

namespace norvo::panels {

// Inter at a pixel size (logical pixels) and weight.
QFont panelFont(double pixelSize, QFont::Weight weight = QFont::Normal);

// `color` with an alpha of 0..255 (the views write alphas as bytes).
QColor withAlpha(QColor color, int alpha);

// Paints ":/assets/icon/<name>.svg" into `target`, every pixel in `color`,
// sharp at the painter's device pixel ratio.
void paintIcon(QPainter& painter, const QString& name, const QRectF& target, const QColor& color);

// `text` broken at word boundaries into lines of at most `width` pixels; when
// more than `maxLines` lines would be needed, the last one kept ends in an
// ellipsis. Empty text gives no lines.
QStringList elidedLines(const QString& text, const QFont& font, int width, int maxLines);

// Height of `lines` lines of `font` at `lineHeight` (a multiple of the
// font's pixel size; 0 means the font's own line spacing).
int linesHeight(int lines, const QFont& font, double lineHeight = 0);

// Digits drawn in cells of one width, so a running time does not jitter.
// Returns the width the text takes.
qreal tabularWidth(const QString& text, const QFont& font);
void paintTabular(QPainter& painter, const QRectF& box, Qt::Alignment align, const QString& text, const QFont& font);

// A block of outside text cut to a number of lines. Not a QLabel: the lines
// are computed for the width the panel lays out, also while it is hidden.
class PanelText : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString text READ text)

 public:
  PanelText(const QString& objectName, QFont font, QColor color, int maxLines, QWidget* parent = nullptr);

  void setText(const QString& text);
  QString text() const { return text_; }
  // The lines drawn at `width`.
  QStringList linesFor(int width) const { return elidedLines(text_, font_, width, max_lines_); }
  int heightFor(int width) const;
  QStringList shownLines() const { return linesFor(width()); }
  const QFont& textFont() const { return font_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  QFont font_;
  QColor color_;
  int max_lines_;
};

}  // namespace norvo::panels
