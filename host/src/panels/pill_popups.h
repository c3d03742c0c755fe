#pragma once
// The small windows the host draws itself beside the recording pill, without
// an engine: the discard confirmation, the completion toast (both in one popup
// slot) and the close button. All lengths are physical pixels; painting maps
// them onto the window with the pill screen's scale.

#include <QFont>
#include <QString>
#include <QWidget>
#include <functional>

#include "panels/panel_geometry.h"

namespace norvo {

// Fonts of the popups at `dpi`.
QFont PillPopupTitleFont(double dpi);
QFont PillPopupTextFont(double dpi);
QFont PillPopupButtonFont(double dpi);
// Height of `text` word-wrapped to `width` in `font`; 0 for an empty text.
int WrappedTextHeight(const QFont& font, const QString& text, int width);

class PillPopup : public QWidget {
  Q_OBJECT
 public:
  enum class Kind { confirmation, toast };
  enum class Hovered { none = 0, cancel = 1, discard = 2 };

  struct Texts {
    QString title, text, cancel, discard;
  };

  // Measures and lays itself out; `onCancel` runs for Cancel and for a click
  // on the toast, `onDiscard` for Discard.
  PillPopup(Kind kind, Texts texts, double dpi, std::function<void()> onCancel, std::function<void()> onDiscard);

  Kind kind() const { return kind_; }
  // Size in physical pixels.
  QSize PhysicalSize() const { return size_; }
  const panels::ConfirmationLayout& Confirmation() const { return confirmation_; }
  const panels::ToastLayout& Toast() const { return toast_; }
  Hovered hovered() const { return hovered_; }
  int paints() const { return paints_; }
  // Places and shows the popup at `physical` (on the screen under it).
  void PlaceAt(const QRect& physical);
  // Scale between this popup's physical pixels and its window coordinates.
  double Ratio() const { return ratio_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QPoint ToPhysical(const QPointF& local) const;
  Hovered HitTest(const QPoint& physical) const;

  Kind kind_;
  Texts texts_;
  double dpi_;
  double ratio_;
  std::function<void()> on_cancel_;
  std::function<void()> on_discard_;
  panels::ConfirmationLayout confirmation_;
  panels::ToastLayout toast_;
  QSize size_;
  Hovered hovered_ = Hovered::none;
  int paints_ = 0;
};

class PillCloseButton : public QWidget {
  Q_OBJECT
 public:
  PillCloseButton(std::function<void()> onHover, std::function<void()> onLeave, std::function<void()> onClick);
  // 0 (transparent) to 255; without a compositor the button shows at once.
  void SetOpacity(int opacity);
  int Opacity() const { return opacity_; }
  void PlaceAt(const QRect& physical);

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  std::function<void()> on_hover_, on_leave_, on_click_;
  int opacity_ = 0;
};

}  // namespace norvo
