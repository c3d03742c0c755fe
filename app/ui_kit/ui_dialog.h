#pragma once
// The kit's dialogs: a white rounded card centred over the window
// (showUIDialog) and the "Logging you in" dialog with its animated dots.

#include <QCoroTask>
#include <QLabel>
#include <QPointer>
#include <functional>
#include <memory>

#include "support/clock.h"
#include "ui_kit/app_theme.h"
#include "ui_kit/overlay_route.h"

namespace norvo {

// The dialog route: a dim barrier and, inside 24 px (sides) and 16 px (top,
// bottom) of margin, a white card at most `maxWidth` wide and the window's
// height less 32 tall, its content scrolling inside it. The barrier does not
// close it.
class UIDialog : public OverlayRoute {
  Q_OBJECT
 public:
  UIDialog(QWidget* window, QWidget* child, int maxWidth);
  QWidget* card() const { return card_; }
  QWidget* child() const { return child_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();
  QWidget* card_;
  QWidget* child_;
  int maxWidth_;
};

// Opens `child` in a UIDialog over the window of `context` (the root
// navigator's when null); nullptr when there is no window.
UIDialog* openUIDialog(QWidget* context, QWidget* child, int maxWidth);
// The same, completing with the dialog's result when it closes.
QCoro::Task<QVariant> showUIDialog(QWidget* context, QWidget* child, int maxWidth);

// "." to "..." every 500 ms, padded with spaces so its width stays the same.
class AnimatedDots : public QLabel {
  Q_OBJECT
 public:
  static constexpr int64_t kStepMs = 500;
  explicit AnimatedDots(const TextStyle& style, QWidget* parent = nullptr);
  int count() const { return count_; }
  static QString textFor(int count);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void holdWidth();
  int count_ = 1;
  std::unique_ptr<ClockTimer> timer_;
};

// Shows "Logging you in" with the dots, and "Cancel" when `onCancel` is
// given. Returns the dismiss function: it closes the dialog once, and does
// nothing after "Cancel" or once `context` is gone. "Cancel" closes it, then
// runs `onCancel` (also when it was closed already).
std::function<void()> showLoggingInDialog(QWidget* context, std::function<void()> onCancel = {});

// The style of the logging-in dialog's texts: 16 px, weight 400, primary text.
TextStyle loggingInTextStyle();

}  // namespace norvo
