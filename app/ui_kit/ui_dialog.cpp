/*
 * Builds the kit's dialog route: a barrier-backed overlay whose white card holds the caller's
 * content in a scroll area, with a shadow widget following the card, a short fade-in, and
 * re-centring whenever the watched window resizes. openUIDialog creates the route, and
 * showUIDialog also awaits its result. AnimatedDots cycles a fixed-width dots label on the app
 * clock. showLoggingInDialog assembles text, dots and an optional Cancel into a 340-wide dialog
 * and returns a close function that acts once.
 */
#include "ui_kit/ui_dialog.h"

#include <QEvent>
#include <algorithm>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui_kit/soft_shadow.h"
#include "ui_kit/ui_kit_colors.h"
#include "ui_kit/widgets.h"

namespace norvo {

namespace {
const QColor kDialogBarrier(0, 0, 0, 0x8A);
}  // namespace

// The card is sized by place() before it is first shown, so the first frame already has the right
// geometry.
UIDialog::UIDialog(QWidget* window, QWidget* child, int maxWidth)
    : OverlayRoute(window, kDialogBarrier), child_(child), maxWidth_(maxWidth) {
  setObjectName(QStringLiteral("uiDialog"));
  card_ = new QFrame(this);
  card_->setObjectName(QStringLiteral("uiDialogCard"));
  card_->setStyleSheet(QStringLiteral("#uiDialogCard { background: white; border-radius: 12px; }"));
  // The shadow is a separate widget that tracks the card, so the card's own contents are not drawn
  // through an effect.
  SoftShadow::attach(card_, SoftShadowStyle{});
  auto* scroll = transparentScrollArea(card_, child_);
  auto* layout = new QVBoxLayout(card_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scroll);
  // Resize events now reach eventFilter, which re-places the card when the watched object is this
  // route's parent widget.
  if (window) window->installEventFilter(this);
  place();
  card_->show();

  // A short fade in; the card's content is there from the first frame. The
  // effect goes when the fade ends: kept, every later repaint of anything in
  // the dialog (the logging-in dots) would draw the whole route again
  // through it.
  auto* opacity = new QGraphicsOpacityEffect(this);
  // The effect is set on the whole route, barrier included, so barrier and card fade together.
  setGraphicsEffect(opacity);
  auto* fade = new QPropertyAnimation(opacity, "opacity", this);
  fade->setDuration(150);
  fade->setStartValue(0.0);
  fade->setEndValue(1.0);
  fade->setEasingCurve(QEasingCurve::OutCubic);
  // Setting a null effect deletes the opacity effect, which is safe only once the animation
  // driving it has finished.
  connect(fade, &QAbstractAnimation::finished, this, [this] { setGraphicsEffect(nullptr); });
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void UIDialog::place() {
  // Example: a route 800 x 600 with maxWidth 340 gives an area at (24, 16) of 752 x 568, a card
  // 340 wide at x = 24 + (752 - 340) / 2 = 230; content wanting 120 tall sits at y = 16 + (568 -
  // 120) / 2 = 240.
  const QRect area = rect().adjusted(24, 16, -24, -16);
  // A route narrower than 48 px would give a negative area width; the width is clamped to 0
  // instead.
  const int width = std::max(0, std::min(maxWidth_, area.width()));
  // Wrapping content reports its height for the actual card width; other content gives its size
  // hint.
  const int wanted = child_->hasHeightForWidth() ? child_->heightForWidth(width) : child_->sizeHint().height();
  const int maxHeight = std::max(0, std::min(area.height(), height() - 32));
  // Taller content gets a card capped at maxHeight, and the scroll area inside the card scrolls
  // it.
  const int h = std::min(wanted, maxHeight);
  card_->setGeometry(area.x() + (area.width() - width) / 2, area.y() + (area.height() - h) / 2, width, h);
}

bool UIDialog::eventFilter(QObject* watched, QEvent* event) {
  // The base filter's answer is returned unchanged; placing the card only follows the resize and
  // does not consume it.
  const bool result = OverlayRoute::eventFilter(watched, event);
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return result;
}

UIDialog* openUIDialog(QWidget* context, QWidget* child, int maxWidth) {
  QWidget* window = overlayWindowFor(context);
  if (!window) {
    // No dialog will own `child`, so it is deleted here rather than left without a parent.
    delete child;
    return nullptr;
  }
  return new UIDialog(window, child, maxWidth);
}

QCoro::Task<QVariant> showUIDialog(QWidget* context, QWidget* child, int maxWidth) {
  // Held as a QPointer so that the route's deletion clears it instead of leaving it dangling; a
  // null route is passed on as is.
  QPointer<OverlayRoute> route = openUIDialog(context, child, maxWidth);
  auto done = awaitRoute(route);
  co_return co_await std::move(done);
}

// ---- animated dots ----

AnimatedDots::AnimatedDots(const TextStyle& style, QWidget* parent) : QLabel(textFor(1), parent) {
  setObjectName(QStringLiteral("animatedDots"));
  setTextFormat(Qt::PlainText);
  applyTextStyle(this, style);
  // Measured after the style is applied, because the width depends on the font.
  holdWidth();
  timer_ = appClock().createTimer();
  timer_->start(kStepMs, true, [this] {
    // Cycles 1 -> 2 -> 3 -> 1: with count 3, 3 % 3 + 1 gives 1.
    count_ = count_ % 3 + 1;
    setText(textFor(count_));
  });
}

void AnimatedDots::holdWidth() {
  // Dots and blanks are not equally wide in most fonts: the widest of the
  // three texts sets the width, so the row around never moves.
  int widest = 0;
  for (int n = 1; n <= 3; ++n) widest = std::max(widest, fontMetrics().horizontalAdvance(textFor(n)));
  // The margins are added so that the widest text still fits inside the contents rect.
  setFixedWidth(widest + contentsMargins().left() + contentsMargins().right());
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

void AnimatedDots::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  // A later setFont, as showLoggingInDialog does, changes the glyph widths, so the width is
  // measured again.
  if (event->type() == QEvent::FontChange) holdWidth();
}

QString AnimatedDots::textFor(int count) {
  // Always three characters for counts 0 to 3; for example, count 2 gives ".." followed by one
  // space.
  return QString(count, QLatin1Char('.')) + QString(3 - count, QLatin1Char(' '));
}

// ---- logging-in dialog ----

TextStyle loggingInTextStyle() {
  TextStyle s = interTextStyle(ui_kit_colors::kPrimaryText, QStringLiteral("Inter"), 400, 16);
  // Line height as a multiple of the font size.
  s.height = 1.25;
  return s;
}

std::function<void()> showLoggingInDialog(QWidget* context, std::function<void()> onCancel) {
  const TextStyle style = loggingInTextStyle();
  auto* content = new QWidget();
  content->setObjectName(QStringLiteral("loggingInDialog"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);
  auto* row = new QHBoxLayout();
  row->setSpacing(0);
  row->addStretch();
  auto* label = new QLabel(QStringLiteral("Logging you in"));
  label->setObjectName(QStringLiteral("loggingInText"));
  applyTextStyle(label, style);
  QFont f = label->font();
  // The dots get the same font below, so both texts share this tighter letter spacing.
  f.setLetterSpacing(QFont::AbsoluteSpacing, -0.32);
  label->setFont(f);
  row->addWidget(label);
  auto* dots = new AnimatedDots(style);
  dots->setFont(f);
  row->addWidget(dots);
  row->addStretch();
  column->addLayout(row);

  QPushButton* cancel = nullptr;
  if (onCancel) {
    cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("loggingInCancel"));
    // Enter activates Cancel while it has focus.
    pressOnEnter(cancel);
    cancel->setFlat(true);
    cancel->setCursor(Qt::PointingHandCursor);
    applyTextStyle(cancel, style);
    cancel->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; color: %1; }")
                              .arg(ui_kit_colors::kPrimaryText.name()));
    column->addWidget(cancel, 0, Qt::AlignHCenter);
  }

  // If there is no window, `content` is deleted by openUIDialog and `dialog` is null, so close
  // only sets its flag.
  QPointer<UIDialog> dialog = openUIDialog(context, content, 340);
  // While this widget lives the dialog can be closed; once it is destroyed, close does nothing.
  QPointer<QWidget> mounted(context ? context : overlayWindowFor(nullptr));
  // Shared, so every copy of close, including the one held by Cancel's handler, sees the same
  // once-only flag.
  auto closed = std::make_shared<bool>(false);
  // Closes this dialog only: whatever else lies on the window stays.
  auto close = [dialog, mounted, closed] {
    if (*closed || !mounted) return;
    *closed = true;
    // The dialog may already have been destroyed, which leaves the QPointer null.
    if (dialog) dialog->finish();
  };
  if (cancel) {
    // The connection's context is the button, so the handler goes away with it. onCancel runs even
    // when close returned early.
    QObject::connect(cancel, &QPushButton::clicked, cancel, [close, onCancel] {
      close();
      onCancel();
    });
  }
  return close;
}

}  // namespace norvo
