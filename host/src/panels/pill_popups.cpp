/*
 * Builds the windows drawn beside the recording pill without an engine: a popup that is either a
 * confirmation with Cancel and Discard buttons or a toast dismissed by any click, plus a round
 * close button. Each is a frameless, always-on-top tool window that is shown without being
 * activated. A popup measures its texts once, in its constructor. The panels layout functions then
 * return its rectangles in physical pixels, and painting and hit-testing both work in those units
 * by scaling the painter by 1/ratio and mouse positions by ratio. User input leaves only through
 * the callbacks passed in.
 */
#include "panels/pill_popups.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QShowEvent>
#include <algorithm>

#include "panels/panel_window.h"
#include "panels/tool_window_state.h"

namespace norvo {

namespace {

// Kept in the same 0x00BBGGRR form as PanelOptions::background and turned into a QColor by
// panels::ColorFromBgr when painting.
constexpr uint32_t kBackground = 0x1D1B1B;  // 0x00BBGGRR
const QColor kOutline(56, 56, 60);
const QColor kText(166, 166, 169);
const QColor kCancel(56, 56, 60);
const QColor kCancelHovered(72, 72, 76);
const QColor kDiscard(229, 57, 53);
const QColor kDiscardHovered(240, 80, 76);
const QColor kCloseDisc(51, 54, 59);

// Keeps the application's font family but sets a pixel size in physical pixels at `dpi`, so
// painting uses the same sizes that measured the layout.
QFont PopupFont(double dpi, int logicalHeight, QFont::Weight weight) {
  QFont font = QApplication::font();
  font.setPixelSize(panels::ScaleLength(logicalHeight, dpi));
  font.setWeight(weight);
  return font;
}

// Shared by the popup and the close button; together with WA_ShowWithoutActivating in each
// constructor, showing one never takes the focus.
Qt::WindowFlags PopupFlags() {
  return Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus;
}

// FromPhysical needs a screen's scale and origin, so the screen under the rectangle's centre is
// used, or the primary screen when the centre lies on none.
void PlaceWindow(QWidget* window, const QRect& physical) {
  QScreen* screen = QGuiApplication::screenAt(physical.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  window->setGeometry(FromPhysical(physical, screen));
}

}  // namespace

QFont PillPopupTitleFont(double dpi) { return PopupFont(dpi, 13, QFont::DemiBold); }
QFont PillPopupTextFont(double dpi) { return PopupFont(dpi, 11, QFont::Normal); }
QFont PillPopupButtonFont(double dpi) { return PopupFont(dpi, 11, QFont::DemiBold); }

// The box is 1 << 20 high so its height never cuts the wrapping; only `width` decides the line
// breaks. An empty title or subtitle takes no room.
int WrappedTextHeight(const QFont& font, const QString& text, int width) {
  if (text.isEmpty()) return 0;
  return QFontMetrics(font).boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap, text).height();
}

// ratio_ is dpi / 96, so 144 dpi gives 1.5; a zero or negative dpi falls back to 1.0 so that
// nothing divides by zero later.
PillPopup::PillPopup(Kind kind, Texts texts, double dpi, std::function<void()> onCancel,
                     std::function<void()> onDiscard)
    : QWidget(nullptr, PopupFlags()),
      kind_(kind),
      texts_(std::move(texts)),
      dpi_(dpi),
      ratio_(dpi > 0 ? dpi / 96.0 : 1.0),
      on_cancel_(std::move(onCancel)),
      on_discard_(std::move(onDiscard)) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setMouseTracking(true);
  const QFont title = PillPopupTitleFont(dpi);
  const QFont text = PillPopupTextFont(dpi);
  if (kind_ == Kind::confirmation) {
    // Titles and body text wrap to the inner width of the popup at this dpi. Button widths come
    // from each label's single-line advance, since the buttons draw their labels on one line.
    const int inner = panels::PopupTextWidth(panels::ConfirmationWidth(dpi), dpi);
    const QFontMetrics buttons(text);
    confirmation_ = panels::LayoutConfirmation(
        WrappedTextHeight(title, texts_.title, inner), WrappedTextHeight(text, texts_.text, inner),
        buttons.horizontalAdvance(texts_.cancel), buttons.horizontalAdvance(texts_.discard), dpi);
    // size_ is in physical pixels; callers build the rectangle for PlaceAt from PhysicalSize().
    size_ = confirmation_.size;
  } else {
    const int inner = panels::PopupTextWidth(panels::ToastWidth(dpi), dpi);
    toast_ = panels::LayoutToast(WrappedTextHeight(title, texts_.title, inner),
                                 WrappedTextHeight(text, texts_.text, inner), dpi);
    size_ = toast_.size;
  }
}

// Spontaneous show events come from the window system after the window is already mapped, so only
// the show that Qt itself sends runs the taskbar step.
void PillPopup::showEvent(QShowEvent* event) {
  // Before Qt maps the window (see KeepOutOfTaskbarAndPager).
  if (!event->spontaneous()) panels::KeepOutOfTaskbarAndPager(this);
  QWidget::showEvent(event);
}

void PillPopup::PlaceAt(const QRect& physical) {
  PlaceWindow(this, physical);
  // The mask is in window coordinates, so the 12-logical-pixel radius is scaled to physical pixels
  // and then divided by ratio_. It is set before show() so the first frame already has rounded
  // corners.
  setMask(panels::RoundedPanelRegion(size(), panels::ScaleLength(12, dpi_) / ratio_));
  show();
  raise();
  update();
}

// Maps window coordinates to layout pixels; at ratio 1.5, (10, 20) becomes (15, 30).
QPoint PillPopup::ToPhysical(const QPointF& local) const { return (local * ratio_).toPoint(); }

PillPopup::Hovered PillPopup::HitTest(const QPoint& physical) const {
  // Toasts have no buttons, so only a confirmation ever reports a hovered button.
  if (kind_ != Kind::confirmation) return Hovered::none;
  if (confirmation_.cancel.contains(physical)) return Hovered::cancel;
  if (confirmation_.discard.contains(physical)) return Hovered::discard;
  return Hovered::none;
}

void PillPopup::paintEvent(QPaintEvent*) {
  // Counts repaints for the paints() accessor. The painter is then scaled so that every coordinate
  // after it is a physical pixel from the layout.
  ++paints_;
  QPainter painter(this);
  painter.scale(1.0 / ratio_, 1.0 / ratio_);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRect area(QPoint(0, 0), size_);
  const double corner = panels::ScaleLength(12, dpi_);
  painter.fillRect(area, panels::ColorFromBgr(kBackground));
  painter.setPen(QPen(kOutline, 1));
  painter.setBrush(Qt::NoBrush);
  // The rectangle is shrunk by one pixel so that the right and bottom edges of the 1-pixel outline
  // stay inside the window.
  painter.drawRoundedRect(QRectF(area.adjusted(0, 0, -1, -1)), corner, corner);

  // Texts are drawn as plain text whatever they contain.
  const QRect titleBox = kind_ == Kind::confirmation ? confirmation_.title : toast_.title;
  const QRect textBox = kind_ == Kind::confirmation ? confirmation_.text : toast_.text;
  painter.setFont(PillPopupTitleFont(dpi_));
  painter.setPen(Qt::white);
  painter.drawText(titleBox, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, texts_.title);
  painter.setFont(PillPopupTextFont(dpi_));
  painter.setPen(kText);
  painter.drawText(textBox, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, texts_.text);

  if (kind_ != Kind::confirmation) return;
  const double buttonCorner = panels::ScaleLength(6, dpi_);
  painter.setFont(PillPopupButtonFont(dpi_));
  auto drawButton = [&](const QRect& rect, const QString& label, const QColor& colour) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    // The fill reaches one pixel past the layout rectangle on the right and bottom, while the
    // label stays centred in the rectangle itself.
    painter.drawRoundedRect(QRectF(rect.adjusted(0, 0, 1, 1)), buttonCorner, buttonCorner);
    painter.setPen(Qt::white);
    painter.drawText(rect, Qt::AlignCenter | Qt::TextSingleLine, label);
  };
  drawButton(confirmation_.cancel, texts_.cancel, hovered_ == Hovered::cancel ? kCancelHovered : kCancel);
  drawButton(confirmation_.discard, texts_.discard, hovered_ == Hovered::discard ? kDiscardHovered : kDiscard);
}

void PillPopup::mouseMoveEvent(QMouseEvent* event) {
  const Hovered now = HitTest(ToPhysical(event->position()));
  // A repaint happens only when the pointer crosses into or out of a button, not on every move.
  if (now != hovered_) {
    hovered_ = now;
    update();
  }
  QWidget::mouseMoveEvent(event);
}

void PillPopup::leaveEvent(QEvent* event) {
  // Without this a button would stay highlighted after the pointer leaves the window, because no
  // further move event arrives.
  if (hovered_ != Hovered::none) {
    hovered_ = Hovered::none;
    update();
  }
  QWidget::leaveEvent(event);
}

void PillPopup::mouseReleaseEvent(QMouseEvent* event) {
  // Acts on release of the left button only. A toast treats a click anywhere as a cancel; a
  // confirmation ignores releases outside its buttons. Nothing touches the popup after a callback
  // runs, since the callback may close it.
  if (event->button() != Qt::LeftButton) return;
  if (kind_ == Kind::toast) {
    if (on_cancel_) on_cancel_();
    return;
  }
  switch (HitTest(ToPhysical(event->position()))) {
    case Hovered::cancel:
      if (on_cancel_) on_cancel_();
      break;
    case Hovered::discard:
      if (on_discard_) on_discard_();
      break;
    case Hovered::none:
      break;
  }
}

PillCloseButton::PillCloseButton(std::function<void()> onHover, std::function<void()> onLeave,
                                 std::function<void()> onClick)
    : QWidget(nullptr, PopupFlags()),
      on_hover_(std::move(onHover)),
      on_leave_(std::move(onLeave)),
      on_click_(std::move(onClick)) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setMouseTracking(true);
}

void PillCloseButton::SetOpacity(int opacity) {
  // Values outside 0..255 are clamped; 51 becomes a window opacity of 0.2.
  opacity_ = std::clamp(opacity, 0, 255);
  setWindowOpacity(opacity_ / 255.0);
  update();
}

void PillCloseButton::PlaceAt(const QRect& physical) {
  // Unlike PillPopup::PlaceAt this does not show the window; the caller shows and raises it.
  PlaceWindow(this, physical);
  // Without per-pixel alpha the round button is cut out of its square.
  setMask(QRegion(rect(), QRegion::Ellipse));
}

void PillCloseButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double w = width();
  const double h = height();
  // The disc is inset by half a pixel so its 1-pixel outline falls on pixel centres. The cross is
  // 9% of the width (at least 1.5) and its arms are 16% of the width: at 30 pixels that is a
  // 2.7-pixel pen reaching 4.8 pixels from the centre each way.
  const QRectF disc(0.5, 0.5, w - 1.5, h - 1.5);
  painter.setPen(QPen(QColor(255, 255, 255, 46), 1));
  painter.setBrush(kCloseDisc);
  painter.drawEllipse(disc);
  QPen cross(QColor(255, 255, 255, 230), std::max(0.09 * w, 1.5));
  cross.setCapStyle(Qt::RoundCap);
  painter.setPen(cross);
  const double arm = 0.16 * w;
  painter.drawLine(QPointF(0.5 * w - arm, 0.5 * h - arm), QPointF(0.5 * w + arm, 0.5 * h + arm));
  painter.drawLine(QPointF(0.5 * w + arm, 0.5 * h - arm), QPointF(0.5 * w - arm, 0.5 * h + arm));
}

bool PillCloseButton::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::Show:
      if (!event->spontaneous()) panels::KeepOutOfTaskbarAndPager(this);
      break;
    case QEvent::Enter:
    // Every move as well as the entry reports a hover, so the owner can keep stopping its hide
    // timer while the pointer rests on the button.
    case QEvent::MouseMove:
      if (on_hover_) on_hover_();
      break;
    case QEvent::Leave:
      if (on_leave_) on_leave_();
      break;
    case QEvent::MouseButtonRelease:
      // A left release is consumed after the click callback runs; other buttons fall through to
      // QWidget.
      if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && on_click_) {
        on_click_();
        return true;
      }
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

}  // namespace norvo
