/*
 * Checks the pure geometry helpers behind the panels against hand-worked pixel values: DPI
 * scaling, BGR colour words, rounded masks, and where the meeting popup, tray popover, pill, its
 * popups and its close button land. Most expected rectangles are written as the arithmetic that
 * yields them (edge minus margin minus size), so each case reads as the rule it pins down. The 144
 * DPI cases expect 1.5 times the 96 DPI lengths, with halves rounded up.
 */
#include "panels/panel_geometry.h"

#include <gtest/gtest.h>

namespace norvo::panels {
namespace {

// Shared by the popup, pill and clamp cases; expected values subtract from its right edge 1920 and
// its bottom edge 1040.
const QRect kWork(0, 0, 1920, 1040);  // a task bar of 40 at the bottom

TEST(PanelGeometryTest, ScaleRoundsUpAndTreatsAMissingDpiAs96) {
  struct Case {
    int logical;
    double dpi;
    int physical;
  };
  // Rows are logical length, DPI and physical result: 14 at 144 is 14 × 1.5 = 21, while 14 at 120
  // (17.5) and 189 at 144 (283.5) are both expected one higher, so halves go up; a DPI of 0 or −1
  // scales as 96 would.
  const Case cases[] = {{14, 96, 14}, {14, 144, 21}, {14, 120, 18}, {380, 144, 570}, {189, 144, 284},
                        {56, 144, 84}, {214, 144, 321}, {150, 144, 225}, {16, 0, 16}, {16, -1, 16}};
  for (const auto& c : cases) EXPECT_EQ(ScaleLength(c.logical, c.dpi), c.physical) << c.logical << " @ " << c.dpi;
}

TEST(PanelGeometryTest, ColoursAreWrittenBlueGreenRed) {
  EXPECT_EQ(ColorFromBgr(0x1D1B1B), QColor(0x1B, 0x1B, 0x1D));
  // In 0x3539E5 the low byte E5 (229) becomes red and the high byte 35 (53) becomes blue, so the
  // hex digits, read left to right, give blue, green, red.
  EXPECT_EQ(ColorFromBgr(0x3539E5), QColor(229, 57, 53));
}

TEST(PanelGeometryTest, RoundedRegionCutsTheCornersOnly) {
  // With radius 21, the extreme corner pixels fall outside, the middles of the top and left edges
  // stay in, and so does (21, 21), the centre of the top-left corner's arc.
  const QRegion region = RoundedPanelRegion(QSize(380, 220), 21);
  EXPECT_FALSE(region.contains(QPoint(0, 0)));
  EXPECT_FALSE(region.contains(QPoint(379, 219)));
  EXPECT_TRUE(region.contains(QPoint(190, 0)));
  EXPECT_TRUE(region.contains(QPoint(0, 110)));
  EXPECT_TRUE(region.contains(QPoint(21, 21)));
}

// At 144 DPI the width 380 becomes 570, the height 189 becomes 284 and the margin 16 becomes 24;
// the margin is taken from the work area's own top and right, so the third case starts at y = 40 +
// 16 = 56.
TEST(PanelGeometryTest, MeetingPopupSitsAtTheTopRightOfTheWorkArea) {
  // A report of 187.6 logical pixels becomes a height of 189.
  EXPECT_EQ(MeetingPopupRect(kWork, 189, 144), QRect(1920 - 24 - 570, 24, 570, 284));
  EXPECT_EQ(MeetingPopupRect(kWork, 220, 96), QRect(1920 - 16 - 380, 16, 380, 220));
  // A work area that does not start at the origin (task bar at the top).
  EXPECT_EQ(MeetingPopupRect(QRect(100, 40, 1820, 1040), 150, 96), QRect(1920 - 16 - 380, 56, 380, 150));
}

// The popover is 320 × 480 logical with a gap of 8; for the bottom panel its right side meets the
// icon's right edge 1724 and its bottom sits 8 above the work area: y = 1040 − 8 − 480 = 552.
TEST(PanelGeometryTest, TrayPopoverOpensBesideTheIconOnItsPanelsEdge) {
  const QRect full(0, 0, 1920, 1080);
  // A click becomes a 1 × 1 rectangle, and the expected values line up with x + 1 and y + 1: a
  // click at (1850, 10) on a top edge gives x = 1851 − 320 and y = 11 + 8.
  const auto point = [](int x, int y) { return std::optional<QRect>(QRect(x, y, 1, 1)); };
  struct Case {
    const char* name;
    QRect screen, work;
    std::optional<QRect> anchor;
    double dpi;
    TrayEdge edge;
    QRect expected;
  };
  // The corner icon would put the right side at 1924, so x is pulled back to 1920 − 8 − 320; a
  // click inside a top panel's strip goes below the work area's top (28 + 8), not below the click;
  // on low screens the height shrinks to the work area minus 16.
  const Case cases[] = {
      // The icon's rectangle is known.
      {"bottom panel: above the icon, right edges lined up", full, QRect(0, 0, 1920, 1040),
       QRect(1700, 1050, 24, 24), 96, TrayEdge::bottom, QRect(1724 - 320, 1040 - 8 - 480, 320, 480)},
      {"top panel: below it", full, QRect(0, 32, 1920, 1048), QRect(1800, 4, 24, 24), 96, TrayEdge::top,
       QRect(1824 - 320, 32 + 8, 320, 480)},
      {"top panel, icon in the left half: left edges lined up", full, QRect(0, 32, 1920, 1048),
       QRect(40, 4, 24, 24), 96, TrayEdge::top, QRect(40, 40, 320, 480)},
      {"left panel: to its right, bottom edges lined up", full, QRect(48, 0, 1872, 1080),
       QRect(12, 1000, 24, 24), 96, TrayEdge::left, QRect(48 + 8, 1024 - 480, 320, 480)},
      {"right panel, icon high up: to its left, top edges lined up", full, QRect(0, 0, 1872, 1080),
       QRect(1884, 20, 24, 24), 96, TrayEdge::right, QRect(1872 - 8 - 320, 20, 320, 480)},
      {"icon in the corner: kept Scale(8) inside", full, QRect(0, 0, 1920, 1040), QRect(1900, 1050, 24, 24),
       96, TrayEdge::bottom, QRect(1920 - 8 - 320, 552, 320, 480)},
      {"144 dpi", QRect(0, 0, 2880, 1620), QRect(0, 0, 2880, 1560), QRect(2600, 1570, 36, 36), 144,
       TrayEdge::bottom, QRect(2636 - 480, 1560 - 12 - 720, 480, 720)},
      {"second monitor: its own work area", QRect(1920, 0, 1280, 1024), QRect(1920, 0, 1280, 1000),
       QRect(3000, 1004, 24, 24), 96, TrayEdge::bottom, QRect(3024 - 320, 1000 - 8 - 480, 320, 480)},
      // Only the click point is known (the panel reserves no room).
      {"click at the top", full, full, point(1850, 10), 96, TrayEdge::top, QRect(1851 - 320, 11 + 8, 320, 480)},
      {"click at the bottom", full, full, point(1850, 1075), 96, TrayEdge::bottom,
       QRect(1851 - 320, 1075 - 8 - 480, 320, 480)},
      {"click at the left", full, full, point(5, 600), 96, TrayEdge::left, QRect(6 + 8, 601 - 480, 320, 480)},
      {"click at the right", full, full, point(1915, 300), 96, TrayEdge::right,
       QRect(1915 - 8 - 320, 300, 320, 480)},
      {"click in a top panel's strip", full, QRect(0, 28, 1920, 1052), point(900, 14), 96, TrayEdge::top,
       QRect(900, 28 + 8, 320, 480)},
      // Nothing known: the corner of the panel's edge.
      {"no icon, panel at the bottom", full, QRect(0, 0, 1920, 1040), std::nullopt, 96, TrayEdge::bottom,
       QRect(1920 - 8 - 320, 1040 - 8 - 480, 320, 480)},
      {"no icon, no panel", full, full, std::nullopt, 96, TrayEdge::bottom,
       QRect(1920 - 8 - 320, 1080 - 8 - 480, 320, 480)},
      {"no icon, panel at the top", full, QRect(0, 32, 1920, 1048), std::nullopt, 96, TrayEdge::top,
       QRect(1920 - 8 - 320, 40, 320, 480)},
      {"no icon, panel on the left", full, QRect(48, 0, 1872, 1080), std::nullopt, 96, TrayEdge::left,
       QRect(56, 1080 - 8 - 480, 320, 480)},
      // Small screens: shrunk to fit, never beyond the work area.
      {"low screen, top panel: shorter", QRect(0, 0, 640, 360), QRect(0, 24, 640, 336), QRect(600, 2, 20, 20),
       96, TrayEdge::top, QRect(620 - 320, 32, 320, 336 - 16)},
      {"low screen, bottom panel: shorter", QRect(0, 0, 640, 360), QRect(0, 0, 640, 336),
       QRect(600, 340, 20, 20), 96, TrayEdge::bottom, QRect(620 - 320, 8, 320, 336 - 16)},
      {"tiny screen: both shrunk", QRect(0, 0, 300, 200), QRect(0, 0, 300, 200), std::nullopt, 96,
       TrayEdge::bottom, QRect(8, 8, 300 - 16, 200 - 16)},
      {"smaller than the margins: the whole area", QRect(0, 0, 12, 10), QRect(0, 0, 12, 10), std::nullopt, 96,
       TrayEdge::bottom, QRect(0, 0, 12, 10)},
  };
  // Besides the exact rectangle, every case must report its edge, lie wholly inside the work area
  // and, when an anchor is given, not cover it.
  for (const auto& c : cases) {
    EXPECT_EQ(TrayPanelEdge(c.screen, c.work, c.anchor), c.edge) << c.name;
    const QRect r = TrayPopoverRect(c.screen, c.work, c.anchor, c.dpi);
    EXPECT_EQ(r, c.expected) << c.name;
    EXPECT_TRUE(c.work.contains(r)) << c.name;
    // Never over the icon.
    if (c.anchor) {
      EXPECT_FALSE(r.intersects(*c.anchor)) << c.name;
    }
  }
}

TEST(PanelGeometryTest, PillSizeDefaultPlaceAndClamp) {
  // Only (true, false) gives the tall 56 × 214 pill; the other tried combinations give 56 × 150,
  // and 144 DPI multiplies both sizes by 1.5.
  EXPECT_EQ(PillSize(true, false, 96), QSize(56, 214));
  EXPECT_EQ(PillSize(true, true, 96), QSize(56, 150));
  EXPECT_EQ(PillSize(false, false, 96), QSize(56, 150));
  EXPECT_EQ(PillSize(true, false, 144), QSize(84, 321));
  EXPECT_EQ(PillSize(false, true, 144), QSize(84, 225));

  // Scale(24) from the right edge and centred vertically: (1040 − 150) / 2 = 445; at 144 DPI the
  // gap becomes 36.
  EXPECT_EQ(PillDefaultOrigin(kWork, QSize(56, 150), 96), QPoint(1920 - 56 - 24, (1040 - 150) / 2));
  EXPECT_EQ(PillDefaultOrigin(kWork, QSize(84, 321), 144), QPoint(1920 - 84 - 36, (1040 - 321) / 2));

  struct Clamp {
    QPoint in;
    QPoint out;
  };
  const QSize size(56, 214);
  // The whole 56 × 214 pill must fit, so x is at most 1920 − 56 = 1864 and y at most 1040 − 214 =
  // 826; (5000, −5000) meets both the right and the top limit.
  const Clamp clamps[] = {{{100, 100}, {100, 100}},         {{-50, 100}, {0, 100}},
                          {{1900, 100}, {1920 - 56, 100}},  {{100, 1000}, {100, 1040 - 214}},
                          {{5000, -5000}, {1920 - 56, 0}}};
  // In the check after this loop the area is smaller than the pill, giving 40 − 56 = −16 and 100 −
  // 214 = −114: the right and bottom limits win.
  for (const auto& c : clamps) EXPECT_EQ(ClampIntoWorkArea(c.in, size, kWork), c.out) << c.in.x() << "," << c.in.y();
  // Smaller than the pill: right and bottom bounds win.
  EXPECT_EQ(ClampIntoWorkArea(QPoint(10, 10), size, QRect(0, 0, 40, 100)), QPoint(40 - 56, 100 - 214));

  // Any overlap counts: (−40, 500) reaches into the first screen, while x = 3300 lies past the
  // second screen's right edge 3200 and y = 1100 lies below the first screen's bottom 1080.
  const QList<QRect> screens{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
  EXPECT_TRUE(LiesOnAnyScreen(QRect(2500, 500, 56, 214), screens));
  EXPECT_TRUE(LiesOnAnyScreen(QRect(-40, 500, 56, 214), screens));  // partly on the first
  EXPECT_FALSE(LiesOnAnyScreen(QRect(3300, 500, 56, 214), screens));
  EXPECT_FALSE(LiesOnAnyScreen(QRect(100, 1100, 56, 214), screens));
}

// The 232 × 130 popup goes Scale(8) left of the pill when it fits; at x = 20 it would start at 20
// − 240 < 0, so it opens right at 20 + 56 + 8 = 84; a pill at y = 960 would make it end at 1090,
// so y becomes 1040 − 130.
TEST(PanelGeometryTest, PillPopupsOpenBesideThePill) {
  const QSize popup(232, 130);
  // Room on the left: Scale(8) to the pill's left, level with its top.
  EXPECT_EQ(PillPopupOrigin(QRect(1840, 400, 56, 214), popup, kWork, 96), QPoint(1840 - 232 - 8, 400));
  // Near the left edge: to the right of the pill.
  EXPECT_EQ(PillPopupOrigin(QRect(20, 400, 56, 214), popup, kWork, 96), QPoint(20 + 56 + 8, 400));
  // Low on the screen: bottom on the work area's bottom.
  EXPECT_EQ(PillPopupOrigin(QRect(1840, 960, 56, 80), popup, kWork, 96), QPoint(1840 - 232 - 8, 1040 - 130));
  // Above the work area: pushed down to its top.
  EXPECT_EQ(PillPopupOrigin(QRect(1840, -30, 56, 214), popup, kWork, 144), QPoint(1840 - 232 - 12, 0));

  // The close button: centred on the upper end, 45 degrees right of the top.
  EXPECT_EQ(PillCloseButtonRect(QRect(1000, 400, 56, 214), 96), QRect(1000 + 47 - 10, 400 + 8 - 10, 20, 20));
  // On a pill 56 wide the cap's radius is 28, and the point 45 degrees right of the top is near 28
  // + 19.8 and 28 − 19.8, expected as 47 and 8; at 144 DPI the radius 42 gives 71 and 12.
  EXPECT_EQ(PillCloseButtonRect(QRect(1000, 400, 84, 321), 144), QRect(1000 + 71 - 15, 400 + 12 - 15, 30, 30));
}

TEST(PanelGeometryTest, ConfirmationAndToastLayout) {
  for (const double dpi : {96.0, 144.0}) {
    const auto s = [dpi](int v) { return ScaleLength(v, dpi); };
    // The four numbers are measured title height, text height and the two label widths; they enter
    // unscaled while every spacing goes through s(): at 96 DPI the buttons start at 14 + 18 + 8 +
    // 30 + 12 = 82 and the height is 82 + 26 + 14 = 122.
    const ConfirmationLayout c = LayoutConfirmation(18, 30, 40, 50, dpi);
    EXPECT_EQ(c.title, QRect(s(16), s(14), s(232) - 2 * s(16), 18)) << dpi;
    EXPECT_EQ(c.text.top(), s(14) + 18 + s(8)) << dpi;
    const int top = s(14) + 18 + s(8) + 30 + s(12);
    EXPECT_EQ(c.cancel, QRect(s(16), top, 40 + 2 * s(14), s(26))) << dpi;
    EXPECT_EQ(c.discard, QRect(s(16) + 40 + 2 * s(14) + s(8), top, 50 + 2 * s(14), s(26))) << dpi;
    EXPECT_EQ(c.size, QSize(s(232), top + s(26) + s(14))) << dpi;

    // The toast has a gap of s(6) between title and text, and a width of s(242).
    const ToastLayout t = LayoutToast(18, 30, dpi);
    EXPECT_EQ(t.size, QSize(s(242), s(14) + 18 + s(6) + 30 + s(14))) << dpi;
    EXPECT_EQ(t.text.top(), s(14) + 18 + s(6)) << dpi;
  }
  // An empty Cancel text still leaves a button of 2 x 14 logical pixels.
  EXPECT_EQ(LayoutConfirmation(18, 30, 0, 50, 96).cancel.width(), 28);
}

// After 126 letters, a surrogate pair would fill units 127 and 128, one past the limit, so the
// pair and all after it go; after 125 letters the pair ends exactly at 127 and stays.
TEST(PanelGeometryTest, TrayTipIsCutAt127UnitsWithoutSplittingAPair) {
  EXPECT_EQ(CutTrayTip(QString(200, QChar('a'))), QString(127, QChar('a')));
  EXPECT_EQ(CutTrayTip(QStringLiteral("Norvo")), QStringLiteral("Norvo"));
  const QString emoji = QString::fromUtf8("\U0001F3A4");  // two UTF-16 units
  // The pair would straddle the cut: it goes whole.
  const QString straddling = QString(126, QChar('a')) + emoji + QStringLiteral("tail");
  EXPECT_EQ(CutTrayTip(straddling), QString(126, QChar('a')));
  // A pair that ends exactly at the cut stays.
  const QString fitting = QString(125, QChar('a')) + emoji + QStringLiteral("tail");
  EXPECT_EQ(CutTrayTip(fitting), QString(125, QChar('a')) + emoji);
}

}  // namespace
}  // namespace norvo::panels
