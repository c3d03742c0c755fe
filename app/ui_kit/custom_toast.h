#pragma once
// One toast at a time at the top of the window. A new toast is refused while
// one is entering or shown, and replaces one that is already leaving. Each
// leaves by itself after its severity's time, by its close button, or by
// CustomToast::dismiss().

#include <QFrame>
#include <QPointer>
#include <QString>
#include <QToolButton>
#include <functional>
#include <memory>

#include "support/clock.h"
#include "support/value_notifier.h"

namespace norvo {

enum class UIToastSeverity { error, warning, info, neutral, success };

// How long a toast of that severity stays before it leaves by itself.
int64_t toastShownForMs(UIToastSeverity severity);

// What the transition draws at a point of its animation: `t` is the curved
// animation value (it may overshoot 1 while entering).
struct ToastFrame {
  double opacity = 0;
  double offsetY = 0;  // px, negative is up
  double scale = 1;
};
ToastFrame toastFrame(double t, bool leaving);
// The curves: entering overshoots slightly, leaving accelerates.
double toastEnterCurve(double v);
double toastLeaveCurve(double v);
// The card's width in a window `windowWidth` wide.
int toastCardWidth(int windowWidth);

// Whether the desktop asks for reduced motion (GTK's "gtk-enable-animations"
// turned off); then the toast comes and goes in 1 ms.
bool systemPrefersReducedMotion();

class CustomToast {
 public:
  CustomToast() = delete;
  static constexpr int64_t kEnterMs = 200;
  static constexpr int64_t kLeaveMs = 130;

  // Shows a neutral toast on the window of `context` (the root navigator's
  // window when `context` is null); nothing when there is no window.
  static void show(QWidget* context, const QString& message);
  // Starts the current toast's exit; nothing when there is none or it is
  // already leaving.
  static void dismiss();
  // Removes the toast at once and stops its timer (the composition root, at
  // shutdown).
  static void end();

  // The toast on screen, nullptr when none (tests and screenshots).
  static QWidget* current();
  static bool isLeaving();
  // Tests: force the reduced-motion answer (nullopt: ask the desktop).
  static void setReducedMotionForTesting(std::optional<bool> reduced);

 private:
  friend class UIToastTransition;
  static void remove(QWidget* entry);
};

// Plays the toast's entrance and exit around its card and runs `onRemove`
// once the exit completes.
class UIToastTransition : public QWidget {
  Q_OBJECT
 public:
  UIToastTransition(QWidget* window, std::shared_ptr<ValueNotifier<bool>> dismissing,
                    std::function<void()> onRemove, QWidget* card);
  ~UIToastTransition() override;

  void setOnRemove(std::function<void()> onRemove) { onRemove_ = std::move(onRemove); }
  double animationValue() const { return value_; }
  ToastFrame frame() const { return frame_; }
  // Whether it fades and casts a shadow (a compositor runs) or is drawn
  // opaque.
  bool translucent() const { return translucent_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void play(bool forward);
  void tick();
  void apply();

  std::shared_ptr<ValueNotifier<bool>> dismissing_;
  int listener_ = 0;
  std::function<void()> onRemove_;
  QWidget* card_;
  std::unique_ptr<ClockTimer> ticker_;
  bool forward_ = true;
  bool reduced_ = false;
  bool translucent_ = true;
  double value_ = 0;  // the animation's linear value, 0..1
  double fromValue_ = 0;
  int64_t startedMs_ = 0;
  ToastFrame frame_;
};

// The toast's close button: a 20 px circle with a 14 px cross.
class ToastDismissButton : public QToolButton {
  Q_OBJECT
 public:
  explicit ToastDismissButton(std::function<void()> onTap, QWidget* parent = nullptr);
};

// A white card: the message and the close button in a row. Every severity
// looks alike.
class UIToastCard : public QFrame {
  Q_OBJECT
 public:
  UIToastCard(const QString& message, UIToastSeverity severity, std::function<void()> onDismiss,
              QWidget* parent = nullptr);
  UIToastSeverity severity() const { return severity_; }

 private:
  UIToastSeverity severity_;
};

}  // namespace norvo
