/*
 * Provides the shared pieces of the sign-in screens. SignInDialogs::current() is one process-wide
 * table of dialog functions that set() replaces and LoggingInDialogSlot reads. SubmitButton embeds
 * a BusySpinner and, like HeldKeyboard, takes keyboard focus away while a field or button is
 * unusable and gives it back afterwards. SignInPage supplies the header, the scrolling and a
 * centred column that the screens fill with AuthTextField, linkLine and passwordRulesText pieces.
 */
#include "presentation/auth/sign_in_widgets.h"

#include <QFocusEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <utility>

#include "ui_kit/overlay_route.h"
#include "ui_kit/ui_kit_colors.h"
#include "ui_kit/widgets.h"

namespace norvo {

namespace {
using namespace sign_in_colors;

// #RRGGBB without alpha, the form the stylesheets below take.
QString rgb(const QColor& c) { return c.name(QColor::HexRgb); }

// A label whose link the keyboard reaches in one step: Tab (or Shift+Tab)
// into it selects the link at once, so Enter follows it. A plain label takes
// the focus with nothing selected and needs a second Tab for its link.
class LinkLabel : public QLabel {
 protected:
  // The base handler runs first, so the label has focus before the link is selected.
  void focusInEvent(QFocusEvent* event) override {
    QLabel::focusInEvent(event);
    if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason)
      focusNextPrevChild(event->reason() == Qt::TabFocusReason);
  }
};
}  // namespace

// A function-local static built from appDialogs() on first use. set() overwrites it, so every
// later read, in any screen, sees the replacement.
SignInDialogs& SignInDialogs::current() {
  static SignInDialogs dialogs = appDialogs();
  return dialogs;
}

void SignInDialogs::set(SignInDialogs dialogs) { current() = std::move(dialogs); }

// Shows the dialog when busy begins and dismisses it when busy ends; repeated calls with the same
// busy value do nothing. With no loggingIn function set, nothing shows and dismiss_ stays empty,
// so a later busy call tries again.
void LoggingInDialogSlot::follow(QWidget* context, bool busy, std::function<void()> onCancel) {
  if (busy && !dismiss_) {
    if (auto& show = SignInDialogs::current().loggingIn) dismiss_ = show(context, std::move(onCancel));
  } else if (!busy && dismiss_) {
    // Moved out and cleared before the call, so a follow() re-entered from inside dismiss sees no
    // dialog left.
    auto dismiss = std::move(dismiss_);
    dismiss_ = nullptr;
    dismiss();
  }
}

// Remembers only a field that holds its window's focus and clears that focus. Called when no
// listed field has focus, it forgets any field remembered earlier.
void HeldKeyboard::take(std::initializer_list<QWidget*> fields) {
  field_ = nullptr;
  for (QWidget* field : fields)
    if (field && field->window()->focusWidget() == field) {
      field_ = field;
      field->clearFocus();
    }
}

// Returns focus only if the field still exists and nothing else has focus; the remembered field is
// forgotten either way.
void HeldKeyboard::giveBack() {
  QPointer<QWidget> field = std::exchange(field_, nullptr);
  if (field && !field->window()->focusWidget()) returnKeyboardFocus(field);
}

QLabel* passwordRulesText() {
  auto* rules = interText(QStringLiteral("Must be at least 8 characters with 1 uppercase, 1 lowercase, 1 number, and "
                                         "1 special character."),
                          kGrey, 12);
  rules->setObjectName(QStringLiteral("passwordRules"));
  rules->setWordWrap(true);
  return rules;
}

// The ticker is parented to the spinner, so it dies with it; turning_ is the clock that drives the
// angle.
BusySpinner::BusySpinner(int size, QColor color, QWidget* parent)
    : QWidget(parent), color_(std::move(color)), ticker_(new QTimer(this)) {
  setObjectName(QStringLiteral("busySpinner"));
  setFixedSize(size, size);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  ticker_->setTimerType(Qt::PreciseTimer);
  connect(ticker_, &QTimer::timeout, this, [this] { tick(); });
  turning_.start();
  // Every button with a spinner holds one, shown or not: frames come only
  // while it shows (showEvent, hideEvent).
}

// Samples five points of the spinner's rectangle in window coordinates. A point that hits nothing,
// the spinner, a child of it or one of its ancestors means it can be seen, so the result is clear.
// Only when all five hit other widgets is it covered, or dimmed if any of those widgets is
// see-through. A hidden spinner, or one that is its own window, counts as clear.
BusySpinner::Sight BusySpinner::sight() const {
  QWidget* top = window();
  if (!isVisible() || top == this) return Sight::clear;
  const QRect area(mapTo(top, QPoint(0, 0)), size());
  bool dimmed = false;
  for (const QPoint& p : {area.topLeft(), area.topRight(), area.bottomLeft(), area.bottomRight(), area.center()}) {
    QWidget* hit = top->childAt(p);
    if (!hit || hit == this || isAncestorOf(hit) || hit->isAncestorOf(this)) return Sight::clear;
    // A dimming barrier or a translucent layer shows what lies below.
    if (hit->testAttribute(Qt::WA_NoSystemBackground) || hit->testAttribute(Qt::WA_TranslucentBackground))
      dimmed = true;
  }
  return dimmed ? Sight::dimmed : Sight::covered;
}

// While covered the timer keeps running at the recheck rate, yet this reports false.
bool BusySpinner::isSpinning() const { return ticker_->isActive() && !covered_; }

int BusySpinner::frameInterval() const { return isSpinning() ? ticker_->interval() : 0; }

// Picks the next interval from what can be seen: the recheck interval when covered, a slower frame
// when dimmed, and the full rate otherwise. A covered spinner does not repaint.
void BusySpinner::tick() {
  const Sight now = sight();
  covered_ = now == Sight::covered;
  ticker_->setInterval(covered_ ? kCoveredRecheckMs : now == Sight::dimmed ? kDimmedFrameMs : kFrameMs);
  if (covered_) return;
  // The angle follows the clock, so the turn keeps its speed at any rate.
  angle_ = static_cast<int>(turning_.elapsed() % kTurnMs * 360 / kTurnMs);
  QWidget::update();
}

// Resets covered_ so the first tick after showing measures sight afresh, at the full rate.
void BusySpinner::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  covered_ = false;
  ticker_->start(kFrameMs);
}

// A hidden spinner gets no timer events at all.
void BusySpinner::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  ticker_->stop();
}

void BusySpinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // At least 2 px, or a ninth of the width: 20 px gives about 2.2. The rect is inset by that width
  // so the stroke is not clipped.
  const qreal pen = qMax(2.0, width() / 9.0);
  p.setPen(QPen(color_, pen, Qt::SolidLine, Qt::RoundCap));
  const QRectF r = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
  // Qt angles are in sixteenths of a degree, counter-clockwise; a negative start makes the
  // 270-degree arc turn clockwise as angle_ grows.
  p.drawArc(r, -angle_ * 16, 270 * 16);
}

AuthTextField::AuthTextField(const QString& objectName, const QString& hint, bool password, QWidget* parent)
    : QLineEdit(parent) {
  setObjectName(objectName);
  setPlaceholderText(hint);
  setMinimumHeight(48);
  QFont f = font();
  f.setFamily(QStringLiteral("Inter"));
  f.setPixelSize(14);
  setFont(f);
  // The first arg fills %1 to %3; each later arg fills the lowest placeholder left, so %4, %5 and
  // %6 in turn. Password fields get 44 px of right padding for the eye button. On focus the border
  // grows by 1 px and both paddings shrink by 1 (14 to 13, 44 to 43), so the text does not move.
  setStyleSheet(QStringLiteral("QLineEdit { background: %1; border: 1px solid %2; border-radius: 12px;"
                               " padding: 0 %4px 0 14px; color: %5; }"
                               "QLineEdit:focus { border: 2px solid %3; padding: 0 %6px 0 13px; }")
                    .arg(rgb(kFieldFill), rgb(kFieldBorder), rgb(kAccent))
                    .arg(password ? 44 : 14)
                    .arg(rgb(ui_kit_colors::kPrimaryText))
                    .arg(password ? 43 : 13));
  // Non-password fields have no eye button.
  if (!password) return;
  eye_ = new QToolButton(this);
  eye_->setObjectName(objectName + QStringLiteral("Visibility"));
  eye_->setCursor(Qt::PointingHandCursor);
  // NoFocus keeps Tab from stopping on the eye, and a click on it leaves focus in the text.
  eye_->setFocusPolicy(Qt::NoFocus);
  eye_->setAutoRaise(true);
  eye_->setIconSize(QSize(20, 20));
  eye_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 10, 0);
  row->addStretch();
  row->addWidget(eye_);
  connect(eye_, &QToolButton::clicked, this, [this] { setTextHidden(!isHidden()); });
  setTextHidden(true);
}

// Uses eye_, so it is only valid on a field built with password set.
void AuthTextField::setTextHidden(bool hidden) {
  setEchoMode(hidden ? QLineEdit::Password : QLineEdit::Normal);
  // A crossed-out eye while the text is hidden, an open one while shown.
  eye_->setIcon(QIcon(svgPixmap(hidden ? QStringLiteral("ic_eye_off") : QStringLiteral("ic_eye"), QSize(20, 20),
                                std::nullopt, devicePixelRatioF())));
  eye_->setToolTip(hidden ? QStringLiteral("Show password") : QStringLiteral("Hide password"));
}

// The spinner sits centred over the button through a layout; while busy the label text is cleared
// so the two never overlap.
SubmitButton::SubmitButton(const QString& objectName, const QString& label, std::function<void()> onPressed,
                           QWidget* parent)
    : QPushButton(label, parent), label_(label), spinner_(new BusySpinner(20, Qt::white, this)) {
  setObjectName(objectName);
  setFixedHeight(48);
  setCursor(Qt::PointingHandCursor);
  pressOnEnter(this);
  QFont f = font();
  f.setFamily(QStringLiteral("InterMedium"));
  f.setPixelSize(16);
  f.setWeight(QFont::Medium);
  setFont(f);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(spinner_, 0, Qt::AlignCenter);
  spinner_->hide();
  connect(this, &QPushButton::clicked, this, [onPressed = std::move(onPressed)] { onPressed(); });
  update(false, false);
}

// Enabled only when valid and not busy. If the button is disabled while it holds focus, focus is
// dropped and keyboardWaits_ set; when it is enabled again and nothing else has focus, focus comes
// back. E.g. Enter starts a request, so busy drops focus; the request fails, so valid and not busy
// return it.
void SubmitButton::update(bool valid, bool busy) {
  const bool enable = valid && !busy;
  if (!enable && isEnabled() && window()->focusWidget() == this) {
    keyboardWaits_ = true;
    clearFocus();
  }
  setEnabled(enable);
  if (enable && std::exchange(keyboardWaits_, false) && !window()->focusWidget()) returnKeyboardFocus(this);
  spinner_->setVisible(busy);
  setText(busy ? QString() : label_);
  // The colours follow valid alone, so a busy but valid button stays dark behind its spinner.
  const QColor fill = valid ? kDarkFill : kDisabledFill;
  const QColor text = valid ? QColor(Qt::white) : kDisabledLabel;
  setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 24px; }")
                    .arg(rgb(fill), rgb(text)));
}

// All three texts are HTML-escaped, so a < or & in them shows as written. The href is only a
// placeholder: any activation calls onLink, and hovering switches to a pointing hand only over the
// link.
QLabel* linkLine(const QString& objectName, const QString& before, const QString& link, const QString& after,
                 std::function<void()> onLink, int fontSize) {
  auto* label = new LinkLabel();
  label->setObjectName(objectName);
  label->setTextFormat(Qt::RichText);
  label->setText(QStringLiteral("<span style=\"color:%1\">%2</span><a href=\"#\" style=\"color:%3;"
                                " text-decoration:none; font-weight:500\">%4</a><span style=\"color:%1\">%5</span>")
                     .arg(rgb(kGrey), before.toHtmlEscaped(), rgb(kAccent), link.toHtmlEscaped(),
                          after.toHtmlEscaped()));
  QFont f = label->font();
  f.setFamily(QStringLiteral("Inter"));
  f.setPixelSize(fontSize);
  label->setFont(f);
  label->setAlignment(Qt::AlignCenter);
  label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  QObject::connect(label, &QLabel::linkActivated, label, [onLink = std::move(onLink)](const QString&) { onLink(); });
  QObject::connect(label, &QLabel::linkHovered, label, [label](const QString& link) {
    label->setCursor(link.isEmpty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
  });
  return label;
}

SignInPage::SignInPage(const QString& objectName, const QString& title, std::function<void()> onBack,
                       QWidget* parent)
    : QWidget(parent) {
  setObjectName(objectName);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, kPageBackground);
  setPalette(pal);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* header = new QWidget(this);
  header->setObjectName(QStringLiteral("header"));
  header->setAutoFillBackground(true);
  QPalette white = header->palette();
  white.setColor(QPalette::Window, Qt::white);
  header->setPalette(white);
  header->setFixedHeight(kTitleBarHeight);
  auto* bar = new QHBoxLayout(header);
  bar->setContentsMargins(4, 0, 4, 0);
  // The kit's back control and title, shared with the in-app browser page.
  auto* back = backArrowButton(header);
  connect(back, &QToolButton::clicked, this, [onBack = std::move(onBack)] { onBack(); });
  bar->addWidget(back);
  auto* titleLabel = titleBarText(title, header);
  titleLabel->setObjectName(QStringLiteral("headerTitle"));
  bar->addWidget(titleLabel, 1);
  // As wide as the back control, so the title sits in the middle.
  bar->addSpacing(back->width());
  outer->addWidget(header);
  auto* divider = new QFrame(this);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: #E6E7EA;"));
  outer->addWidget(divider);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("scrollArea"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  applyThinScrollBars(scroll);
  auto* body = new QWidget();
  body->setObjectName(QStringLiteral("body"));
  body->setStyleSheet(QStringLiteral("#body { background: %1; }").arg(rgb(kPageBackground)));
  // The column takes up to 400 px of the width and sits in the middle of
  // what is left; it scrolls when the window is shorter than the form.
  auto* rows = new QVBoxLayout(body);
  rows->setContentsMargins(16, 24, 16, 24);
  auto* centre = new QHBoxLayout();
  auto* columnView = new QWidget(body);
  columnView->setObjectName(QStringLiteral("column"));
  columnView->setMaximumWidth(400);
  // Expanding up to the 400 px cap; with stretch 1000 against 1 on each side, the column takes
  // nearly all the width until it reaches the cap.
  columnView->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
  column_ = new QVBoxLayout(columnView);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(16);
  centre->addStretch(1);
  centre->addWidget(columnView, 1000);
  centre->addStretch(1);
  // Equal stretches above and below centre the column vertically when the window is taller than
  // the form.
  rows->addStretch(1);
  rows->addLayout(centre);
  rows->addStretch(1);
  scroll->setWidget(body);
  outer->addWidget(scroll, 1);
}

// Adds the logo, then the heading, then the subheading only if line is not empty. tintLogo
// recolours the logo with the primary text colour; otherwise it keeps its own colours.
void SignInPage::addIntro(const QString& heading, const QString& line, bool tintLogo) {
  auto* logo = svgIcon(QStringLiteral("ic_norvo_big"), 56, 56,
                       tintLogo ? std::optional<QColor>(ui_kit_colors::kPrimaryText) : std::nullopt);
  logo->setObjectName(QStringLiteral("logo"));
  column_->addWidget(logo, 0, Qt::AlignHCenter);
  auto* title = interMediumText(heading, ui_kit_colors::kPrimaryText, 24, Qt::AlignCenter);
  title->setObjectName(QStringLiteral("heading"));
  title->setWordWrap(true);
  column_->addWidget(title);
  if (line.isEmpty()) return;
  auto* text = interText(line, kGrey, 14, Qt::AlignCenter);
  text->setObjectName(QStringLiteral("subheading"));
  text->setWordWrap(true);
  column_->addWidget(text);
}

}  // namespace norvo
