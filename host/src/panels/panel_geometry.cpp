/*
 * Computes panel geometry as stateless arithmetic on physical-pixel rectangles, passing every
 * logical constant through ScaleLength first. TrayPopoverRect picks an edge with TrayPanelEdge,
 * sizes the popover with FitLength and clamps the result into the work area. The pill helpers
 * place the pill, its close button and its popups, and the confirmation and toast layouts stack
 * fixed margins around the text sizes the caller measured. The remaining helpers convert colours,
 * build rounded outlines and shorten tray tips.
 */
#include "panels/panel_geometry.h"

#include <QPainterPath>
#include <QPolygon>
#include <algorithm>
#include <cmath>
#include <utility>

namespace norvo::panels {

int ScaleLength(int logical, double dpi) {
  if (dpi <= 0) dpi = 96.0;
  // The result is rounded up, e.g. 15 at DPI 120 gives 18.75, then 19, and 16 at DPI 144 gives
  // exactly 24.
  return static_cast<int>(std::ceil(logical * dpi / 96.0));
}

QColor ColorFromBgr(uint32_t bbggrr) {
  // Red is taken from the low byte, e.g. 0x00FF8040 gives red 0x40, green 0x80 and blue 0xFF.
  return QColor(static_cast<int>(bbggrr & 0xFF), static_cast<int>((bbggrr >> 8) & 0xFF),
                static_cast<int>((bbggrr >> 16) & 0xFF));
}

QRegion RoundedPanelRegion(QSize size, double radius) {
  QPainterPath path;
  path.addRoundedRect(QRectF(0, 0, size.width() + 1, size.height() + 1), radius, radius);
  // The curved corners become a polygon with whole-pixel vertices.
  return QRegion(path.toFillPolygon().toPolygon());
}

QRect MeetingPopupRect(const QRect& work, int logicalHeight, double dpi) {
  const int width = ScaleLength(380, dpi);
  const int height = ScaleLength(logicalHeight, dpi);
  const int margin = ScaleLength(16, dpi);
  // Example at DPI 96 with work area (0,0,1920,1040) and height 220: the width is 380 and the
  // margin 16, giving (1524,16,380,220).
  return QRect(RightEdge(work) - margin - width, work.y() + margin, width, height);
}

TrayEdge TrayPanelEdge(const QRect& screen, const QRect& work, const std::optional<QRect>& anchor) {
  if (!anchor) {
    // Without an icon, each value is the thickness of the strip the work area leaves out on that
    // side of the screen.
    const int top = work.y() - screen.y();
    const int bottom = BottomEdge(screen) - BottomEdge(work);
    const int left = work.x() - screen.x();
    const int right = RightEdge(screen) - RightEdge(work);
    const int most = std::max({top, bottom, left, right});
    // Ties go to bottom, then top, then right; a work area that fills the screen gives bottom.
    // E.g. screen 1920x1080 with work height 1040 gives bottom 40, so bottom.
    if (most <= 0 || bottom == most) return TrayEdge::bottom;
    if (top == most) return TrayEdge::top;
    if (right == most) return TrayEdge::right;
    return TrayEdge::left;
  }
  const QPoint c = anchor->center();
  // An icon whose centre lies outside the work area is on that side's panel, checked in the order
  // bottom, top, right, left.
  if (c.y() >= BottomEdge(work)) return TrayEdge::bottom;
  if (c.y() < work.y()) return TrayEdge::top;
  if (c.x() >= RightEdge(work)) return TrayEdge::right;
  if (c.x() < work.x()) return TrayEdge::left;
  const int toTop = c.y() - screen.y();
  // Right and bottom edges are exclusive, so the 1 makes the distance reach the last pixel row or
  // column.
  const int toBottom = BottomEdge(screen) - 1 - c.y();
  const int toLeft = c.x() - screen.x();
  const int toRight = RightEdge(screen) - 1 - c.x();
  const int nearest = std::min({toTop, toBottom, toLeft, toRight});
  if (toBottom == nearest) return TrayEdge::bottom;
  if (toTop == nearest) return TrayEdge::top;
  if (toRight == nearest) return TrayEdge::right;
  return TrayEdge::left;
}

namespace {
// A length of the popover and the margin it keeps inside `available`: the
// full length with the margin when both fit, else shrunk to keep the margin,
// else the whole length available without one.
std::pair<int, int> FitLength(int full, int margin, int available) {
  // Example with margin 8: full 320 in 400 gives {320,8}; in 300 gives {284,8}; in 10 gives
  // {10,0}; and in 0 gives {1,0}.
  if (full + 2 * margin <= available) return {full, margin};
  if (available - 2 * margin > 0) return {available - 2 * margin, margin};
  return {std::max(available, 1), 0};
}
}  // namespace

QRect TrayPopoverRect(const QRect& screen, const QRect& work, const std::optional<QRect>& anchor, double dpi) {
  const int gap = ScaleLength(8, dpi);
  // The width is fitted to the work area's width and the height to its height, each with its own
  // margin.
  const auto [w, mx] = FitLength(ScaleLength(320, dpi), gap, work.width());
  const auto [h, my] = FitLength(ScaleLength(480, dpi), gap, work.height());
  const TrayEdge edge = TrayPanelEdge(screen, work, anchor);

  int x = 0;
  int y = 0;
  if (!anchor) {
    // Without an icon, the popover sits at the right unless the edge is the left, and at the
    // bottom unless the edge is the top.
    x = edge == TrayEdge::left ? work.x() + mx : RightEdge(work) - mx - w;
    y = edge == TrayEdge::top ? work.y() + my : BottomEdge(work) - my - h;
  } else {
    const QRect& a = *anchor;
    const QPoint c = a.center();
    const QPoint middle = work.center();
    switch (edge) {
      case TrayEdge::bottom:
      case TrayEdge::top:
        // The popover is kept a gap away from whichever is nearer the middle: the icon or the work
        // area's edge.
        y = edge == TrayEdge::bottom ? std::min(BottomEdge(work), a.y()) - gap - h
                                     : std::max(work.y(), BottomEdge(a)) + gap;
        // The popover is aligned with the icon's side that faces the work area's middle, so it
        // extends toward the middle.
        x = c.x() >= middle.x() ? RightEdge(a) - w : a.x();
        break;
      case TrayEdge::left:
      case TrayEdge::right:
        x = edge == TrayEdge::right ? std::min(RightEdge(work), a.x()) - gap - w
                                    : std::max(work.x(), RightEdge(a)) + gap;
        y = c.y() >= middle.y() ? BottomEdge(a) - h : a.y();
        break;
    }
  }
  // When the left bound exceeds the right one, std::min lets the right bound win. FitLength keeps
  // them apart except for an empty work area.
  x = std::min(std::max(x, work.x() + mx), RightEdge(work) - mx - w);
  y = std::min(std::max(y, work.y() + my), BottomEdge(work) - my - h);
  return QRect(x, y, w, h);
}

QSize PillSize(bool recording, bool compact, double dpi) {
  // Only the full recording layout is tall, at 214; compact or idle pills are 150.
  return QSize(ScaleLength(56, dpi), ScaleLength(recording && !compact ? 214 : 150, dpi));
}

QPoint PillDefaultOrigin(const QRect& work, QSize size, double dpi) {
  // Integer division puts the pill half a pixel higher when the spare height is odd.
  return QPoint(RightEdge(work) - size.width() - ScaleLength(24, dpi), work.y() + (work.height() - size.height()) / 2);
}

QPoint ClampIntoWorkArea(QPoint origin, QSize size, const QRect& work) {
  const int maxX = RightEdge(work) - size.width();
  const int maxY = BottomEdge(work) - size.height();
  // maxX is tested first, so a window wider than the work area is placed at maxX even if that
  // starts left of work.x().
  const int x = maxX < origin.x() ? maxX : std::max(origin.x(), work.x());
  const int y = maxY < origin.y() ? maxY : std::max(origin.y(), work.y());
  return QPoint(x, y);
}

bool LiesOnAnyScreen(const QRect& rect, const QList<QRect>& screens) {
  return std::any_of(screens.begin(), screens.end(), [&](const QRect& s) { return s.intersects(rect); });
}

QRect PillCloseButtonRect(const QRect& pill, double dpi) {
  const int d = ScaleLength(20, dpi);
  // The pill's upper end is treated as a half circle of radius r, and 0.707 is about cos 45°. E.g.
  // pill (0,0,56,214) at DPI 96: r = 28, cx = 47, cy = 8, giving (37,-2,20,20).
  const double r = pill.width() / 2.0;
  const int cx = static_cast<int>(pill.x() + r + 0.707 * r);
  const int cy = static_cast<int>(pill.y() + r - 0.707 * r);
  return QRect(cx - d / 2, cy - d / 2, d, d);
}

QPoint PillPopupOrigin(const QRect& pill, QSize popup, const QRect& work, double dpi) {
  const int gap = ScaleLength(8, dpi);
  int x = pill.x() - popup.width() - gap;
  // The right side is used whenever the left would start before the work area.
  if (x < work.x()) x = RightEdge(pill) + gap;
  const int bottomAligned = BottomEdge(work) - popup.height();
  // The popup stays level with the pill's top unless that would push its bottom past the work
  // area's bottom.
  const int y = bottomAligned < pill.y() ? bottomAligned : std::max(pill.y(), work.y());
  return QPoint(x, y);
}

int ConfirmationWidth(double dpi) { return ScaleLength(232, dpi); }
int ToastWidth(double dpi) { return ScaleLength(242, dpi); }
int PopupTextWidth(int width, double dpi) { return width - 2 * ScaleLength(16, dpi); }

ConfirmationLayout LayoutConfirmation(int titleHeight, int textHeight, int cancelTextWidth, int discardTextWidth,
                                      double dpi) {
  const int m = ScaleLength(16, dpi);
  const int t = ScaleLength(14, dpi);
  const int width = ConfirmationWidth(dpi);
  const int inner = PopupTextWidth(width, dpi);
  // The padding is the button text inset on both sides, added to the measured text width.
  const int pad = 2 * ScaleLength(14, dpi);
  const int buttonHeight = ScaleLength(26, dpi);

  ConfirmationLayout layout;
  layout.title = QRect(m, t, inner, titleHeight);
  layout.text = QRect(m, BottomEdge(layout.title) + ScaleLength(8, dpi), inner, textHeight);
  const int buttonsTop = BottomEdge(layout.text) + ScaleLength(12, dpi);
  layout.cancel = QRect(m, buttonsTop, cancelTextWidth + pad, buttonHeight);
  layout.discard = QRect(RightEdge(layout.cancel) + ScaleLength(8, dpi), buttonsTop, discardTextWidth + pad, buttonHeight);
  // The bottom margin repeats the top one. E.g. at DPI 96 with title 20 and text 36: the text
  // starts at 42, buttonsTop is 90, and the size is 232x130.
  layout.size = QSize(width, buttonsTop + buttonHeight + t);
  return layout;
}

ToastLayout LayoutToast(int titleHeight, int textHeight, double dpi) {
  const int m = ScaleLength(16, dpi);
  const int t = ScaleLength(14, dpi);
  const int width = ToastWidth(dpi);
  ToastLayout layout;
  layout.title = QRect(m, t, PopupTextWidth(width, dpi), titleHeight);
  layout.text = QRect(m, BottomEdge(layout.title) + ScaleLength(6, dpi), layout.title.width(), textHeight);
  // E.g. at DPI 96 with title 20 and text 30: the title is (16,14,210,20), the text starts at 40,
  // and the size is 242x84.
  layout.size = QSize(width, BottomEdge(layout.text) + t);
  return layout;
}

QString CutTrayTip(const QString& tip) {
  constexpr int kMaxUnits = 127;
  // size() counts UTF-16 units, not characters.
  if (tip.size() <= kMaxUnits) return tip;
  int n = kMaxUnits;
  // Cutting between the two halves of a pair would leave a lone high half.
  if (tip.at(n - 1).isHighSurrogate()) --n;
  return tip.left(n);
}

}  // namespace norvo::panels
