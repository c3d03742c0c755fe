#pragma once
// Where the panels go and how big they are, as pure functions of the work
// area, the screen's DPI (96 = 100 %) and the panel's state. Every rectangle
// here is in physical pixels; right and bottom edges are exclusive
// (x + width, y + height), as on the screens the numbers come from.

#include <QColor>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QSize>
#include <QString>
#include <cstdint>
#include <optional>

namespace norvo::panels {

inline int RightEdge(const QRect& r) { return r.x() + r.width(); }
inline int BottomEdge(const QRect& r) { return r.y() + r.height(); }

// A logical length at `dpi`, rounded up to a whole pixel; a DPI of 0 or less
// counts as 96.
int ScaleLength(int logical, double dpi);

// A colour written as 0x00BBGGRR (red in the low byte).
QColor ColorFromBgr(uint32_t bbggrr);

// The rounded outline of a panel of `size`: a rounded rectangle one pixel
// larger than the panel to the right and bottom, with corner ellipses of
// 2 x radius.
QRegion RoundedPanelRegion(QSize size, double radius);

// Meeting popup: 380 wide, `logicalHeight` high, Scale(16) from the work
// area's top and right edges.
QRect MeetingPopupRect(const QRect& work, int logicalHeight, double dpi);

// The screen edge that holds the tray's panel.
enum class TrayEdge { top, bottom, left, right };

// Judged from where the tray icon is (its rectangle, or the point clicked):
// an icon outside the work area is on the panel that the work area leaves
// out; one inside it (a panel that reserves no room) is on the screen edge
// nearest to it. Without an icon: the edge the work area leaves most room
// at, the bottom when it leaves none.
TrayEdge TrayPanelEdge(const QRect& screen, const QRect& work, const std::optional<QRect>& anchor);

// Tray popover: 320 x 480 next to the icon, on the work-area side of the
// panel's edge and Scale(8) away from it, lined up with the icon's edge that
// faces the middle of the screen (its right edge when the icon is in the
// right half, its bottom edge when in the lower half); wholly inside the
// work area, Scale(8) in from its edges, shrunk when the area is smaller.
// `anchor` is the icon's rectangle, or a 1 x 1 rectangle at the click point;
// without one the popover goes into the work area's corner on the panel's
// edge (right end of a top or bottom panel, lower end of a side panel).
// `screen` and `work` are the whole and the available area of the icon's
// screen.
QRect TrayPopoverRect(const QRect& screen, const QRect& work, const std::optional<QRect>& anchor, double dpi);

// Recording pill: 56 wide; 214 high while recording with the full layout,
// else 150.
QSize PillSize(bool recording, bool compact, double dpi);
// The pill's first place when none is saved: Scale(24) from the work area's
// right edge, centred vertically.
QPoint PillDefaultOrigin(const QRect& work, QSize size, double dpi);
// Keeps a window of `size` inside `work`; the right and bottom bounds win
// over the left and top ones when the area is smaller than the window.
QPoint ClampIntoWorkArea(QPoint origin, QSize size, const QRect& work);
// Whether a window at `rect` shows on at least one of `screens`.
bool LiesOnAnyScreen(const QRect& rect, const QList<QRect>& screens);

// Close button beside the pill: Scale(20) square, centred on the pill's upper
// end 45 degrees right of its top.
QRect PillCloseButtonRect(const QRect& pill, double dpi);
// Confirmation or toast beside the pill: Scale(8) to its left, or to its
// right when the left does not fit the work area; level with its top unless
// the work area's bottom pushes it up.
QPoint PillPopupOrigin(const QRect& pill, QSize popup, const QRect& work, double dpi);

// The discard confirmation, in the popup's own coordinates. Heights and
// widths of the texts are measured by the caller with the popup fonts.
struct ConfirmationLayout {
  QSize size;
  QRect title;
  QRect text;
  QRect cancel;
  QRect discard;
};
int ConfirmationWidth(double dpi);
// Width available to the wrapped title and text of a popup `width` wide.
int PopupTextWidth(int width, double dpi);
ConfirmationLayout LayoutConfirmation(int titleHeight, int textHeight, int cancelTextWidth, int discardTextWidth,
                                      double dpi);

struct ToastLayout {
  QSize size;
  QRect title;
  QRect text;
};
int ToastWidth(double dpi);
ToastLayout LayoutToast(int titleHeight, int textHeight, double dpi);

// The tray icon's tip: at most 127 UTF-16 units, never ending inside a
// surrogate pair.
QString CutTrayTip(const QString& tip);

}  // namespace norvo::panels
