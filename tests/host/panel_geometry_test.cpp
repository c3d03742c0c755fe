#include "panels/panel_geometry.h"

#include <gtest/gtest.h>

namespace norvo::panels {
namespace {

const QRect kWork(0, 0, 1920, 1040);  // a task bar of 40 at the bottom

TEST(PanelGeometryTest, ScaleRoundsUpAndTreatsAMissingDpiAs96) {
  struct Case {
    int logical;
    double dpi;
    int physical;
  };
  const Case cases[] = {{14, 96, 14}, {14, 144, 21}, {14, 120, 18}, {380, 144, 570}, {189, 144, 284},
                        {56, 144, 84}, {214, 144, 321}, {150, 144, 225}, {16, 0, 16}, {16, -1, 16}};
  for (const auto& c : cases) EXPECT_EQ(ScaleLength(c.logical, c.dpi), c.physical) << c.logical << " @ " << c.dpi;
}

TEST(PanelGeometryTest, ColoursAreWrittenBlueGreenRed) {
  EXPECT_EQ(ColorFromBgr(0x1D1B1B), QColor(0x1B, 0x1B, 0x1D));
  EXPECT_EQ(ColorFromBgr(0x3539E5), QColor(229, 57, 53));
}

TEST(PanelGeometryTest, RoundedRegionCutsTheCornersOnly) {
  const QRegion region = RoundedPanelRegion(QSize(380, 220), 21);
  EXPECT_FALSE(region.contains(QPoint(0, 0)));
  EXPECT_FALSE(region.contains(QPoint(379, 219)));
  EXPECT_TRUE(region.contains(QPoint(190, 0)));
  EXPECT_TRUE(region.contains(QPoint(0, 110)));
  EXPECT_TRUE(region.contains(QPoint(21, 21)));
}

TEST(PanelGeometryTest, MeetingPopupSitsAtTheTopRightOfTheWorkArea) {
  // A report of 187.6 logical pixels becomes a height of 189.
  EXPECT_EQ(MeetingPopupRect(kWork, 189, 144), QRect(1920 - 24 - 570, 24, 570, 284));
  EXPECT_EQ(MeetingPopupRect(kWork, 220, 96), QRect(1920 - 16 - 380, 16, 380, 220));
  // A work area that does not start at the origin (task bar at the top).
  EXPECT_EQ(MeetingPopupRect(QRect(100, 40, 1820, 1040), 150, 96), QRect(1920 - 16 - 380, 56, 380, 150));
}

TEST(PanelGeometryTest, TrayPopoverPlacement) {
  struct Case {
    const char* name;
    QRect work;
    std::optional<QRect> icon;
    std::optional<QRect> iconWork;
    double dpi;
    QRect expected;
  };
  const Case cases[] = {
      {"no icon: bottom right inset", kWork, std::nullopt, std::nullopt, 96, QRect(1920 - 8 - 320, 1040 - 8 - 480, 320, 480)},
      {"no icon at 144 dpi", kWork, std::nullopt, std::nullopt, 144, QRect(1920 - 12 - 480, 1040 - 12 - 720, 480, 720)},
      {"icon in a bottom bar: right edges line up", kWork, QRect(1700, 1045, 24, 24), std::nullopt, 96,
       QRect(1724 - 320, 1040 - 8 - 480, 320, 480)},
      {"icon near the right edge: kept M inside", kWork, QRect(1900, 1045, 24, 24), std::nullopt, 96,
       QRect(1920 - 8 - 320, 552, 320, 480)},
      {"bar on the left: bottom of the work area, never closer than M", QRect(48, 0, 1872, 1080),
       QRect(10, 1000, 24, 24), QRect(48, 0, 1872, 1080), 96, QRect(56, 1080 - 8 - 480, 320, 480)},
      {"bar at the top: still at the bottom", QRect(0, 40, 1920, 1040), QRect(1800, 8, 24, 24),
       QRect(0, 40, 1920, 1040), 96, QRect(1824 - 320, 1080 - 8 - 480, 320, 480)},
      {"icon on another monitor: its work area is used", kWork, QRect(3500, 1045, 24, 24),
       QRect(1920, 0, 1920, 1040), 96, QRect(3524 - 320, 552, 320, 480)},
      {"work area too small: right and top bounds win", QRect(0, 0, 300, 400), std::nullopt, std::nullopt, 96,
       QRect(300 - 8 - 320, 8, 320, 480)},
  };
  for (const auto& c : cases) EXPECT_EQ(TrayPopoverRect(c.work, c.icon, c.iconWork, c.dpi), c.expected) << c.name;
}

TEST(PanelGeometryTest, PillSizeDefaultPlaceAndClamp) {
  EXPECT_EQ(PillSize(true, false, 96), QSize(56, 214));
  EXPECT_EQ(PillSize(true, true, 96), QSize(56, 150));
  EXPECT_EQ(PillSize(false, false, 96), QSize(56, 150));
  EXPECT_EQ(PillSize(true, false, 144), QSize(84, 321));
  EXPECT_EQ(PillSize(false, true, 144), QSize(84, 225));

  EXPECT_EQ(PillDefaultOrigin(kWork, QSize(56, 150), 96), QPoint(1920 - 56 - 24, (1040 - 150) / 2));
  EXPECT_EQ(PillDefaultOrigin(kWork, QSize(84, 321), 144), QPoint(1920 - 84 - 36, (1040 - 321) / 2));

  struct Clamp {
    QPoint in;
    QPoint out;
  };
  const QSize size(56, 214);
  const Clamp clamps[] = {{{100, 100}, {100, 100}},         {{-50, 100}, {0, 100}},
                          {{1900, 100}, {1920 - 56, 100}},  {{100, 1000}, {100, 1040 - 214}},
                          {{5000, -5000}, {1920 - 56, 0}}};
  for (const auto& c : clamps) EXPECT_EQ(ClampIntoWorkArea(c.in, size, kWork), c.out) << c.in.x() << "," << c.in.y();
  // Smaller than the pill: right and bottom bounds win.
  EXPECT_EQ(ClampIntoWorkArea(QPoint(10, 10), size, QRect(0, 0, 40, 100)), QPoint(40 - 56, 100 - 214));

  const QList<QRect> screens{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
  EXPECT_TRUE(LiesOnAnyScreen(QRect(2500, 500, 56, 214), screens));
  EXPECT_TRUE(LiesOnAnyScreen(QRect(-40, 500, 56, 214), screens));  // partly on the first
  EXPECT_FALSE(LiesOnAnyScreen(QRect(3300, 500, 56, 214), screens));
  EXPECT_FALSE(LiesOnAnyScreen(QRect(100, 1100, 56, 214), screens));
}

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
  EXPECT_EQ(PillCloseButtonRect(QRect(1000, 400, 84, 321), 144), QRect(1000 + 71 - 15, 400 + 12 - 15, 30, 30));
}

TEST(PanelGeometryTest, ConfirmationAndToastLayout) {
  for (const double dpi : {96.0, 144.0}) {
    const auto s = [dpi](int v) { return ScaleLength(v, dpi); };
    const ConfirmationLayout c = LayoutConfirmation(18, 30, 40, 50, dpi);
    EXPECT_EQ(c.title, QRect(s(16), s(14), s(232) - 2 * s(16), 18)) << dpi;
    EXPECT_EQ(c.text.top(), s(14) + 18 + s(8)) << dpi;
    const int top = s(14) + 18 + s(8) + 30 + s(12);
    EXPECT_EQ(c.cancel, QRect(s(16), top, 40 + 2 * s(14), s(26))) << dpi;
    EXPECT_EQ(c.discard, QRect(s(16) + 40 + 2 * s(14) + s(8), top, 50 + 2 * s(14), s(26))) << dpi;
    EXPECT_EQ(c.size, QSize(s(232), top + s(26) + s(14))) << dpi;

    const ToastLayout t = LayoutToast(18, 30, dpi);
    EXPECT_EQ(t.size, QSize(s(242), s(14) + 18 + s(6) + 30 + s(14))) << dpi;
    EXPECT_EQ(t.text.top(), s(14) + 18 + s(6)) << dpi;
  }
  // An empty Cancel text still leaves a button of 2 x 14 logical pixels.
  EXPECT_EQ(LayoutConfirmation(18, 30, 0, 50, 96).cancel.width(), 28);
}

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
