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
#include <algorithm>

class QPainter;

namespace norvo::panels {

// Inter at a pixel size (logical pixels) and weight.
QFont panelFont(double pixelSize, QFont::Weight weight = QFont::Normal);

// `color` with an alpha of 0..255 (the views write alphas as bytes).
QColor withAlpha(QColor color, int alpha);

// Paints ":/assets/icon/<name>.svg" into `target`, every pixel in `color`,
// sharp at the painter's device pixel ratio.
void paintIcon(QPainter& painter, const QString& name, const QRectF& target, const QColor& color);

// Outside text is cut before it is laid out, so laying it out costs what
// the space it is shown in holds, whatever its length. No glyph the panels
// show is narrower than a pixel, so a line of `width` pixels never shows
// more than `width` + 1 characters.
inline qsizetype layoutChars(int width, int lines = 1) {
  return static_cast<qsizetype>(std::max(lines, 1)) * (static_cast<qsizetype>(std::max(width, 0)) + 1);
}
// Panels are narrower than this many pixels: the most of a text a size hint
// measures (which has no width to go by).
inline constexpr int kWidestPanelText = 1024;

// `text` whole when it has at most `maxChars` UTF-16 units; otherwise its
// first `maxChars` (a surrogate pair is never split) followed by an
// ellipsis, so text that was cut ends in one even where the rest would fit.
QString layoutPrefix(const QString& text, qsizetype maxChars);

// `text` broken at word boundaries into lines of at most `width` pixels; when
// more than `maxLines` lines would be needed, the last one kept ends in an
// ellipsis. Empty text gives no lines. Only the part of `text` that can show
// in those lines is laid out.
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
