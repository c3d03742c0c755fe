/*
 * Shows at most one toast at a time, centred at the top of a window. CustomToast keeps the live
 * entry, its auto-dismiss timer and a shared dismissing flag in one process-wide state. Each
 * UIToastTransition hosts a UIToastCard and animates a value from 0 to 1 on entry, then back to 0
 * once the flag turns true. When the leave ends it calls CustomToast::remove, which deletes only
 * that same entry. The curve, frame and width helpers are free functions, so the animation maths
 * can be computed apart from the widgets.
 */
#include "ui_kit/custom_toast.h"

#include <QAccessible>
#include <cmath>
#include <QEasingCurve>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QSettings>
#include <QStandardPaths>
#include <algorithm>

#include "ui_kit/compositor.h"
#include "ui_kit/mobile_theme.h"
#include "ui_kit/overlay_route.h"
#include "ui_kit/ui_kit_colors.h"
#include "ui_kit/ui_kit_scope.h"
#include "ui_kit/ui_text.h"
#include "ui_kit/widgets.h"

namespace norvo {

namespace {
constexpr int kEdge = 16;          // from the window's sides and top
constexpr int kMaxCardWidth = 420;
constexpr int kShadowRoom = 8;     // around the card, so its shadow is not cut
constexpr int kCardRadius = 12;
// The longest wait between two animation ticks.
constexpr int64_t kFrameMs = 16;

// reducedMotion, when set, overrides the GTK setting (used by tests).
struct ToastState {
  QPointer<QWidget> entry;
  std::unique_ptr<ClockTimer> timer;
  std::shared_ptr<ValueNotifier<bool>> dismissing;
  std::optional<bool> reducedMotion;
};
ToastState& state() {
  // No static destructor: its timer belongs to the engine; end() lets go.
  static auto* s = new ToastState();
  return *s;
}

QEasingCurve bezier(QPointF c1, QPointF c2) {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(c1, c2, QPointF(1, 1));
  return curve;
}
}  // namespace

int64_t toastShownForMs(UIToastSeverity severity) {
  switch (severity) {
    case UIToastSeverity::error: return 6000;
    case UIToastSeverity::warning: return 5000;
    case UIToastSeverity::info:
    case UIToastSeverity::neutral: return 4000;
    case UIToastSeverity::success: return 3000;
  }
  // Reached only for a value outside the enum's named ones.
  return 4000;
}

double toastEnterCurve(double v) {
  // The first control point's y of 1.2 lets the curve rise past 1 before it settles, which gives a
  // small overshoot.
  static const QEasingCurve curve = bezier(QPointF(0.22, 1.2), QPointF(0.36, 1.0));
  return curve.valueForProgress(std::clamp(v, 0.0, 1.0));
}

double toastLeaveCurve(double v) {
  static const QEasingCurve curve = bezier(QPointF(0.4, 0.0), QPointF(1.0, 1.0));
  return curve.valueForProgress(std::clamp(v, 0.0, 1.0));
}

// On entry t runs from 0 to 1: opacity goes 0 to 1, offset -10 to 0 and scale 0.96 to 1. On
// leaving t runs from 1 to 0 and ends at offset -6 and scale 0.98. Only opacity is clamped, so an
// overshooting t of 1.05 gives an offset of +0.5 and a scale of 1.002.
ToastFrame toastFrame(double t, bool leaving) {
  ToastFrame f;
  f.opacity = std::clamp(t, 0.0, 1.0);
  f.offsetY = (leaving ? -6.0 : -10.0) * (1.0 - t);
  f.scale = leaving ? 0.98 + 0.02 * t : 0.96 + 0.04 * t;
  return f;
}

// A 300 px window gives 268, a 1000 px window gives 420, and one narrower than 32 px gives 0.
int toastCardWidth(int windowWidth) { return std::max(0, std::min(windowWidth - 2 * kEdge, kMaxCardWidth)); }

bool systemPrefersReducedMotion() {
  if (state().reducedMotion) return *state().reducedMotion;
  // Read once per process. A missing file or key counts as animations enabled; only "false" or "0"
  // means reduced motion.
  static const bool reduced = [] {
    const QString file =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/gtk-3.0/settings.ini");
    QSettings gtk(file, QSettings::IniFormat);
    const QString value = gtk.value(QStringLiteral("Settings/gtk-enable-animations"), QStringLiteral("true")).toString();
    return value == QLatin1String("false") || value == QLatin1String("0");
  }();
  return reduced;
}

// ---- CustomToast ----

void CustomToast::show(QWidget* context, const QString& message) {
  auto& s = state();
  if (s.entry) {
    // A toast that is entering or shown stops the new message from appearing; one already leaving
    // is removed at once to make room.
    if (!(s.dismissing && s.dismissing->value())) return;  // one is entering or shown
    remove(s.entry);
  }
  QWidget* window = overlayWindowFor(context);
  if (!window) return;

  // Each toast gets a fresh flag, so an old toast's listener never hears the new one's dismissal.
  auto dismissing = std::make_shared<ValueNotifier<bool>>(false);
  s.dismissing = dismissing;
  // The card's close button dismisses whichever toast is current, just as the timer does.
  auto* card = new UIToastCard(message, UIToastSeverity::neutral, [] { CustomToast::dismiss(); });
  auto* entry = new UIToastTransition(window, dismissing, {}, card);
  // The transition removes itself only: a late exit cannot remove a newer toast.
  QPointer<QWidget> weak(entry);
  entry->setOnRemove([weak] { CustomToast::remove(weak); });
  s.entry = entry;
  s.timer = appClock().createTimer();
  s.timer->start(toastShownForMs(UIToastSeverity::neutral), false, [] { CustomToast::dismiss(); });
}

void CustomToast::dismiss() {
  auto& s = state();
  if (!s.entry) return;
  s.timer.reset();
  // setValue notifies only on a change, so a second dismiss does not restart the leave.
  if (s.dismissing) s.dismissing->setValue(true);
}

// Deletes the entry at once with no leave animation, and drops the timer so that nothing fires
// afterwards.
void CustomToast::end() {
  auto& s = state();
  s.timer.reset();
  s.dismissing.reset();
  if (QWidget* entry = s.entry) {
    s.entry = nullptr;
    delete entry;
  }
}

void CustomToast::remove(QWidget* entry) {
  auto& s = state();
  // Only the current entry is removed: a late callback from a replaced toast finds a different
  // entry and does nothing.
  if (!entry || entry != s.entry) return;
  s.timer.reset();
  s.entry = nullptr;
  s.dismissing.reset();
  entry->hide();
  // Deleted later because remove runs from inside the entry's own tick; deleting it now would free
  // an object whose method is still running.
  entry->deleteLater();
}

QWidget* CustomToast::current() { return state().entry; }
bool CustomToast::isLeaving() { return state().entry && state().dismissing && state().dismissing->value(); }
void CustomToast::setReducedMotionForTesting(std::optional<bool> reduced) { state().reducedMotion = reduced; }

// ---- UIToastTransition ----

UIToastTransition::UIToastTransition(QWidget* window, std::shared_ptr<ValueNotifier<bool>> dismissing,
                                     std::function<void()> onRemove, QWidget* card)
    : QWidget(window), dismissing_(std::move(dismissing)), onRemove_(std::move(onRemove)), card_(card) {
  setObjectName(QStringLiteral("toast"));
  // With a compositor the card fades and casts a soft shadow. Without one,
  // translucent pixels over the embedded browser's page show the page rather
  // than the card: the card is drawn opaque, cut to its rounded outline by a
  // mask, and comes and goes without fading.
  translucent_ = compositorRunning();
  const int room = translucent_ ? kShadowRoom : 0;
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(room, room, room, room);
  card_->setParent(this);
  layout->addWidget(card_);
  if (translucent_) {
    setAttribute(Qt::WA_TranslucentBackground);
    // The fading effect exists only with a compositor; without one, apply finds no effect and
    // skips the opacity.
    setGraphicsEffect(new QGraphicsOpacityEffect(this));
  }
  reduced_ = systemPrefersReducedMotion();
  ticker_ = appClock().createTimer();
  if (window) window->installEventFilter(this);

  QPointer<UIToastTransition> self(this);
  listener_ = dismissing_->addListener([self](const bool& leaving) {
    if (self && leaving) self->play(false);
  });
  // A flag that is already true means the toast should go, so it starts fully shown and plays the
  // leave.
  if (dismissing_->value()) {
    value_ = 1;
    play(false);
  } else {
    play(true);
  }
  apply();
  QWidget::show();
  raise();
  // The card is announced as an alert for assistive technology.
  QAccessibleEvent alert(card_, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
}

UIToastTransition::~UIToastTransition() {
  if (dismissing_) dismissing_->removeListener(listener_);
}

void UIToastTransition::play(bool forward) {
  forward_ = forward;
  // Starting from the current value lets a leave that interrupts the entry turn back from wherever
  // the entry got to.
  fromValue_ = value_;
  startedMs_ = appClock().monotonicMs();
  tick();
}

void UIToastTransition::tick() {
  const double target = forward_ ? 1.0 : 0.0;
  const double span = std::abs(target - fromValue_);
  const int64_t fullMs = reduced_ ? 1 : (forward_ ? CustomToast::kEnterMs : CustomToast::kLeaveMs);
  // The run time scales with the distance left, so leaving from 0.5 takes half of kLeaveMs.
  // Reduced motion uses 1 ms, and a zero distance finishes at once.
  const double runMs = fullMs * span;
  const int64_t elapsed = appClock().monotonicMs() - startedMs_;
  const double p = runMs <= 0 ? 1.0 : std::min(1.0, elapsed / runMs);
  value_ = fromValue_ + (target - fromValue_) * p;
  apply();
  if (p < 1.0) {
    const int64_t left = static_cast<int64_t>(std::ceil(runMs)) - elapsed;
    QPointer<UIToastTransition> self(this);
    // The next tick comes when the run ends or after one frame, whichever is sooner, and at least
    // 1 ms later: 5 ms left waits 5 ms, while 40 ms left waits 16 ms.
    ticker_->start(std::clamp<int64_t>(left, 1, kFrameMs), false, [self] {
      if (self) self->tick();
    });
    return;
  }
  ticker_->stop();
  if (!forward_) {
    // Only a finished leave removes the toast; a finished entry just stops ticking.
    if (onRemove_) onRemove_();
  }
}

void UIToastTransition::apply() {
  const double t = forward_ ? toastEnterCurve(value_) : toastLeaveCurve(value_);
  frame_ = toastFrame(t, !forward_);
  if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect())) effect->setOpacity(frame_.opacity);
  QWidget* window = parentWidget();
  if (!window) return;
  const int cardWidth = toastCardWidth(window->width());
  card_->setFixedWidth(cardWidth);
  const int cardHeight = card_->hasHeightForWidth() ? card_->heightForWidth(cardWidth) : card_->sizeHint().height();
  const int room = translucent_ ? kShadowRoom : 0;
  // The card itself is centred, and the widget starts room px further left to leave space for the
  // shadow: an 800 px window, a 420 px card and 8 px of room give x = 182.
  const int x = (window->width() - cardWidth) / 2 - room;
  const int y = kEdge + static_cast<int>(std::lround(frame_.offsetY)) - room;
  const QRect geometry(x, y, cardWidth + 2 * room, cardHeight + 2 * room);
  // The rounded mask is rebuilt only when the size changes, and only in opaque mode, where it cuts
  // the card's corners.
  if (geometry.size() != size() && !translucent_) {
    QPainterPath outline;
    outline.addRoundedRect(QRectF(0, 0, geometry.width(), geometry.height()), kCardRadius, kCardRadius);
    setMask(QRegion(outline.toFillPolygon().toPolygon()));
  }
  setGeometry(geometry);
}

void UIToastTransition::paintEvent(QPaintEvent*) {
  if (!translucent_) return;  // the card covers it all
  // A soft shadow under the card: layers of faint black, wider and lower.
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0, 0, 0, 4));
  const QRectF card = QRectF(card_->geometry()).translated(0, 3);
  // Draws eight overlapping layers of alpha 4 around the card outline moved 3 px down. Each layer
  // is i px wider at the sides and bottom and half that at the top, and the overlaps darken
  // towards the card.
  for (int i = kShadowRoom; i >= 1; --i)
    painter.drawRoundedRect(card.adjusted(-i, -i / 2.0, i, i), kCardRadius + i, kCardRadius + i);
}

bool UIToastTransition::eventFilter(QObject* watched, QEvent* event) {
  // The toast is laid out again when the window resizes, and the event still goes on to the
  // window.
  if (watched == parentWidget() && event->type() == QEvent::Resize) apply();
  return QWidget::eventFilter(watched, event);
}

// ---- card and close button ----

ToastDismissButton::ToastDismissButton(std::function<void()> onTap, QWidget* parent) : QToolButton(parent) {
  setObjectName(QStringLiteral("toastDismissButton"));
  pressOnEnter(this);
  setToolTip(QStringLiteral("Dismiss"));
  setAccessibleName(QStringLiteral("Dismiss"));
  setFixedSize(20, 20);
  setIconSize(QSize(14, 14));
  setIcon(QIcon(svgPixmap(QStringLiteral("close"), QSize(14, 14), ui_kit_colors::kMutedText, 2.0)));
  setCursor(Qt::PointingHandCursor);
  setAutoRaise(true);
  setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 10px; background: transparent; }"
                               "QToolButton:hover { background: %1; }")
                    .arg(ui_kit_colors::kToastButtonHover.name()));
  // Connected only when a callback is given.
  if (onTap) connect(this, &QToolButton::clicked, this, [cb = std::move(onTap)] { cb(); });
}

UIToastCard::UIToastCard(const QString& message, UIToastSeverity severity, std::function<void()> onDismiss,
                         QWidget* parent)
    : QFrame(parent), severity_(severity) {
  setObjectName(QStringLiteral("toastCard"));
  setAccessibleName(message);
  setStyleSheet(QStringLiteral("#toastCard { background: white; border: 1px solid %1; border-radius: 12px; }")
                    .arg(ui_kit_colors::kToastBorder.name()));
  // Its shadow is drawn by the transition around it: an effect of its own
  // inside the transition's fading one would not be drawn at all.

  // Lies outside the app's view tree (on the window itself): brings its own
  // theme so its text finds the body styles.
  auto* row = new QWidget();
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  rowLayout->setSpacing(12);
  // The text style is taken straight from the mobile typography, and the row is then wrapped in a
  // scope that carries the mobile theme.
  TextStyle label = MobileTypographyImpl().labelM();
  auto* text = new UIText(message, UITextOptions{std::nullopt, label, ui_kit_colors::kPrimaryText});
  text->setObjectName(QStringLiteral("toastMessage"));
  rowLayout->addWidget(text, 1);
  rowLayout->addWidget(new ToastDismissButton(std::move(onDismiss)), 0, Qt::AlignVCenter);
  // The scope takes the row as its child, and it is the scope that the card's layout holds.
  auto* scope = new UIKitScope(std::make_shared<MobileTheme>(), row);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 12, 12, 12);
  layout->addWidget(scope);
}

}  // namespace norvo
