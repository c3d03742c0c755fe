#pragma once
// A page laid over a whole window, above the screens: the dialogs, sheets and
// the busy indicator. It follows the window's size, takes the keyboard focus,
// keeps clicks from the screen below and closes once with a result. When it
// closes, the keyboard goes back to the control that had it before.

#include <QCoroTask>
#include <QPointer>
#include <QVariant>
#include <QWidget>

namespace norvo {

// The window overlays go on for `context`: its window, or the root
// navigator's window when `context` is null; nullptr when there is neither.
QWidget* overlayWindowFor(QWidget* context);

// Puts the keyboard focus on `control` as if the person had moved there: a
// text field gets its whole text selected, so what is typed next replaces
// it. False when the control is gone, hidden or disabled.
bool returnKeyboardFocus(QWidget* control);

class OverlayRoute : public QWidget {
  Q_OBJECT
 public:
  // Laid over `window` at once; `barrier` is painted under the content.
  OverlayRoute(QWidget* window, QColor barrier);
  // A route that goes without finish() (its window closed) finishes with no
  // result, so nobody waits on it for ever.
  ~OverlayRoute() override;

  bool isClosed() const { return closed_; }
  // The first call wins: emits finished(result) and deletes the route later.
  // An invalid QVariant means "no result" (closed by the barrier or Escape).
  void finish(QVariant result = {});
  // Whether a click on the barrier or Escape closes the route (with no result).
  void setBarrierDismissible(bool dismissible) { barrierDismissible_ = dismissible; }

 signals:
  void finished(QVariant result);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  // Whether `pos` (route coordinates) lies on the barrier, not the content.
  virtual bool onBarrier(const QPoint& pos) const;

 private:
  // Gives the keyboard back to the control that had it when the route
  // opened, unless the person has taken it elsewhere since.
  void _giveFocusBack();

  QPointer<QWidget> focusBefore_;
  QColor barrier_;
  bool closed_ = false;
  bool barrierDismissible_ = false;
};

// Completes with the route's result once it finishes; at once with no result
// for a null route.
QCoro::Task<QVariant> awaitRoute(QPointer<OverlayRoute> route);

}  // namespace norvo
