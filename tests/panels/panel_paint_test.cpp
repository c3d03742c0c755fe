// Text cut to lines for the panels, with outside text of any length: only
// what the lines can hold is laid out, a cut never splits a character, and
// text that was cut always ends in an ellipsis.

#include <gtest/gtest.h>

#include <QFontMetricsF>

#include "presentation/panels/common/panel_paint.h"

namespace norvo {
namespace {

QString repeated(const QString& prefix, const QString& unit, qsizetype count) {
  QString out = prefix;
  out.reserve(prefix.size() + unit.size() * count);
  for (qsizetype i = 0; i < count; ++i) out += unit;
  return out;
}

bool hasLoneSurrogate(const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text.at(i).isHighSurrogate()) {
      if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate()) return true;
      ++i;
    } else if (text.at(i).isLowSurrogate()) {
      return true;
    }
  }
  return false;
}

TEST(PanelPaint, MegabyteTitlesAreCutBeforeLayoutOnACharacterBoundary) {
  const QFont font = panels::panelFont(14, QFont::DemiBold);
  constexpr int kWidth = 280;
  constexpr int kLines = 2;
  const struct {
    const char* what;
    QString text;
  } cases[] = {
      {"1 M ASCII characters, no spaces", repeated("", "a", 1 << 20)},
      {"1 M characters in words", repeated("", "word ", 1 << 18)},
      {"2-byte characters", repeated("x", QString::fromUtf8("\u00e9"), 1 << 20)},
      {"4-byte characters (surrogate pairs), odd prefix", repeated("x", QString::fromUtf8("\U0001F600"), 1 << 19)},
      {"CJK", repeated("", QString::fromUtf8("\u4f1a\u8b70"), 1 << 19)},
      // Glyphs of no width: the part laid out fits, and the ellipsis still
      // says that the text was cut.
      {"zero-width characters before the words", repeated("", QString(QChar(0x200B)), 1 << 20) + "tail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QStringList lines = panels::elidedLines(c.text, font, kWidth, kLines);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_LE(lines.size(), kLines);
    EXPECT_TRUE(lines.back().endsWith(QChar(0x2026))) << lines.back().toStdString();
    for (const QString& line : lines) {
      EXPECT_FALSE(hasLoneSurrogate(line));
      EXPECT_LE(QFontMetricsF(font).horizontalAdvance(line), kWidth + 1);
    }
    // The first line is the start of the text (spaces at its ends aside).
    if (lines.size() == kLines) {
      EXPECT_TRUE(c.text.startsWith(lines.front())) << lines.front().toStdString();
    }
  }
}

TEST(PanelPaint, LayoutPrefixKeepsShortTextAndCutsLongTextWhole) {
  const QString emoji = QString::fromUtf8("\U0001F600");
  const struct {
    const char* what;
    QString text;
    qsizetype maxChars;
    QString expected;
  } cases[] = {
      {"within", "abc", 3, "abc"},
      {"over", "abcd", 3, QStringLiteral("abc\u2026")},
      {"a pair at the cut is left out whole", "a" + emoji + emoji, 2, QStringLiteral("a\u2026")},
      {"a pair before the cut stays", "a" + emoji + emoji, 3, "a" + emoji + QStringLiteral("\u2026")},
      {"nothing fits", "abc", 0, QStringLiteral("\u2026")},
  };
  for (const auto& c : cases) EXPECT_EQ(panels::layoutPrefix(c.text, c.maxChars), c.expected) << c.what;
  // The budget: one character a pixel, per line.
  EXPECT_EQ(panels::layoutChars(300, 2), 602);
  EXPECT_EQ(panels::layoutChars(0), 1);
}

}  // namespace
}  // namespace norvo
