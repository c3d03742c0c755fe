/*
 * Painted widgets that make up the popover's rows and cards. PopoverText draws a single string,
 * either elided on one line, wrapped up to a line cap, or with tabular digits, and can pull that
 * string from a source function whenever refresh() is called. PopoverItem gives rows hover,
 * press-and-release taps and an accessibility interface; the row and card classes build on it and
 * paint only fills, dots and icons, while child PopoverTexts draw the words. Buttons hand their
 * clicks to a stored callback, and PopoverLevelBars animates five bars from the bridge's level on
 * its own timers.
 */
#include "presentation/panels/tray_popover/tray_popover_widgets.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QToolTip>
#include <QVBoxLayout>
#include <cmath>

#include "presentation/panels/common/panel_paint.h"
#include "presentation/panels/tray_popover/tray_popover_format.h"
#include "ui_kit/widgets.h"

namespace norvo::tray_popover {

namespace {

constexpr int kRowInset = 6;        // hover highlights stop short of the window's edges
constexpr int kTextLeft = 16;       // left edge of every row's text
constexpr int kTooltipDelayMs = 500;
constexpr int kBarMoveMs = 100;
constexpr int kBarFrameMs = 16;

void setupPainter(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
}

// Adds the same amount to each channel, capped at 255, and keeps alpha; it supplies button hover
// fills.
QColor lighter(const QColor& c, int amount = 24) {
  return QColor(std::min(255, c.red() + amount), std::min(255, c.green() + amount),
                std::min(255, c.blue() + amount), c.alpha());
}

class AccentBar : public QWidget {
 public:
  explicit AccentBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("accentBar"));
    setFixedSize(3, 30);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    setupPainter(p);
    p.setPen(Qt::NoPen);
    p.setBrush(colors::kBlue);
    p.drawRoundedRect(rect(), 1.5, 1.5);
  }
};

class Dot : public QWidget {
 public:
  Dot(QColor color, int size, QWidget* parent) : QWidget(parent), color_(color) {
    setObjectName(QStringLiteral("dot"));
    setFixedSize(size, size);
    // Mouse events pass through, so the row beneath still gets hover and taps.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    setupPainter(p);
    p.setPen(Qt::NoPen);
    p.setBrush(color_);
    p.drawEllipse(QRectF(rect()));
  }

 private:
  QColor color_;
};

}  // namespace

// ---------------------------------------------------------------- PopoverText

PopoverText::PopoverText(const QString& objectName, QFont font, QColor color, QWidget* parent)
    : QWidget(parent), font_(std::move(font)), color_(color) {
  setObjectName(objectName);
  // The text never takes the mouse, so hover and taps reach the row that holds it. The fixed
  // vertical policy lets the font decide the height.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void PopoverText::setText(const QString& text) {
  // Unchanged text returns early, so a refresh on every clock tick repaints only what moved.
  if (text == text_) return;
  text_ = text;
  // Multi-line text fixes its height to its line count at the current width. Before the first
  // layout the width is 0, and resizeEvent does this instead.
  if (max_lines_ > 1 && width() > 0) setFixedHeight(heightForWidth(width()));
  updateGeometry();
  update();
}

void PopoverText::setColor(const QColor& color) {
  color_ = color;
  update();
}

void PopoverText::setMaxLines(int lines) {
  // Clamped to at least 1; any value above 1 turns on height-for-width.
  max_lines_ = std::max(1, lines);
  QSizePolicy policy = sizePolicy();
  policy.setHeightForWidth(max_lines_ > 1);
  setSizePolicy(policy);
  updateGeometry();
}

void PopoverText::setTabular(bool tabular) {
  tabular_ = tabular;
  updateGeometry();
}

void PopoverText::setSource(std::function<QString()> source) {
  source_ = std::move(source);
  refresh();
}

void PopoverText::refresh() {
  // Without a source, refresh does nothing and the text stays as last set.
  if (source_) setText(source_());
}

QSize PopoverText::sizeHint() const {
  const QFontMetricsF fm(font_);
  // Tabular text is measured with equal digit cells, so a clock keeps its width as its digits
  // change. Other text is measured on the prefix that panels::layoutPrefix returns.
  const qreal w = tabular_ ? panels::tabularWidth(text_, font_)
                           : fm.horizontalAdvance(panels::layoutPrefix(text_, panels::layoutChars(panels::kWidestPanelText)));
  // Rounded up and given one extra pixel so the advance is never clipped.
  return QSize(static_cast<int>(std::ceil(w)) + 1, static_cast<int>(std::ceil(fm.height())));
}

QSize PopoverText::minimumSizeHint() const {
  // Elided texts may shrink to nothing; clocks and times keep their width.
  return tabular_ ? sizeHint() : QSize(0, sizeHint().height());
}

int PopoverText::linesFor(qreal width) const {
  // One line for single-line text, or when there is no width yet.
  if (max_lines_ <= 1 || width <= 0) return 1;
  return std::max<int>(1, static_cast<int>(panels::elidedLines(text_, font_, static_cast<int>(width), max_lines_).size()));
}

int PopoverText::heightForWidth(int width) const {
  const QFontMetricsF fm(font_);
  return panels::linesHeight(linesFor(width), font_);
}

void PopoverText::resizeEvent(QResizeEvent*) {
  // Wrapped text takes the height of its lines at the width it was given;
  // layouts inside the scroll area do not ask for heights by width.
  if (max_lines_ <= 1) return;
  const int h = heightForWidth(width());
  // The height is set only when it differs, so a resize that already fits does not start another
  // layout pass.
  if (minimumHeight() != h || maximumHeight() != h) setFixedHeight(h);
}

void PopoverText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  setupPainter(p);
  p.setPen(color_);
  p.setFont(font_);
  const QFontMetricsF fm(font_);
  // Single-line text is centred vertically; wrapped text starts at the top.
  const qreal top = max_lines_ > 1 ? 0 : (height() - fm.height()) / 2;
  if (tabular_) {
    // Tabular text is neither elided nor wrapped.
    panels::paintTabular(p, QRectF(rect()), Qt::AlignLeft | Qt::AlignVCenter, text_, font_);
    return;
  }
  if (max_lines_ <= 1) {
    const QString shown = panels::layoutPrefix(text_, panels::layoutChars(width()));
    // Cut with a trailing ellipsis at the widget's width.
    p.drawText(QPointF(0, top + fm.ascent()), fm.elidedText(shown, Qt::ElideRight, width()));
    return;
  }
  qreal y = 0;
  // Draws each line from elidedLines one lineSpacing below the last.
  for (const QString& line : panels::elidedLines(text_, font_, width(), max_lines_)) {
    p.drawText(QPointF(0, y + fm.ascent()), line);
    y += fm.lineSpacing();
  }
}

// ---------------------------------------------------------------- PopoverItem

namespace {
// Rows are painted, not built from buttons: this tells assistive tools what
// a row says and lets them press the ones that act.
class PopoverItemAccessible final : public QAccessibleWidget {
 public:
  // The role depends on whether the row was tappable when the interface was created.
  explicit PopoverItemAccessible(PopoverItem* item)
      : QAccessibleWidget(item, item->tappable() ? QAccessible::Button : QAccessible::StaticText) {}
  QString text(QAccessible::Text t) const override {
    // An explicit accessible name wins; otherwise the row's text() is used.
    if (t == QAccessible::Name && item()->accessibleName().isEmpty()) return item()->text();
    return QAccessibleWidget::text(t);
  }
  QStringList actionNames() const override {
    // Only tappable rows offer the press action.
    return item()->tappable() ? QStringList{pressAction()} : QAccessibleWidget::actionNames();
  }
  void doAction(const QString& action) override {
    if (action == pressAction() && item()->tappable())
      item()->tap();
    else
      QAccessibleWidget::doAction(action);
  }

 private:
  PopoverItem* item() const { return static_cast<PopoverItem*>(widget()); }
};

// Returns null for anything that is not a PopoverItem, leaving other widgets to Qt's own
// interfaces.
QAccessibleInterface* popoverItemAccessible(const QString&, QObject* object) {
  auto* item = qobject_cast<PopoverItem*>(object);
  return item ? new PopoverItemAccessible(item) : nullptr;
}
}  // namespace

PopoverItem::PopoverItem(const QString& objectName, QWidget* parent) : QWidget(parent) {
  // A plain function in Qt's table, installed once per process.
  [[maybe_unused]] static const bool installed = (QAccessible::installFactory(popoverItemAccessible), true);
  setObjectName(objectName);
  // WA_Hover makes enter and leave events arrive.
  setAttribute(Qt::WA_Hover);
}

void PopoverItem::tap() {
  if (!on_tap_) return;
  // The handler may rebuild the screen and delete this row: copy it first.
  auto handler = on_tap_;
  handler();
}

void PopoverItem::setOnTap(std::function<void()> onTap) {
  on_tap_ = std::move(onTap);
  // The hand cursor is set only for rows that act; clearing the handler does not reset it.
  if (on_tap_) setCursor(Qt::PointingHandCursor);
}

void PopoverItem::enterEvent(QEnterEvent*) {
  // Rows without a handler never highlight.
  if (!on_tap_) return;
  hovered_ = true;
  hoverChanged();
  update();
}

void PopoverItem::leaveEvent(QEvent*) {
  // Only a row that highlighted needs to repaint on leave.
  if (!hovered_) return;
  hovered_ = false;
  hoverChanged();
  update();
}

void PopoverItem::mousePressEvent(QMouseEvent* event) {
  // Other buttons and untappable rows go to QWidget, so parents may handle them.
  if (!on_tap_ || event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  pressed_ = true;
  event->accept();
}

void PopoverItem::mouseReleaseEvent(QMouseEvent* event) {
  if (!on_tap_ || event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  // A tap needs a press on this row and a release inside it; dragging out before release cancels
  // it.
  const bool tap = pressed_ && rect().contains(event->position().toPoint());
  pressed_ = false;
  event->accept();
  if (tap) this->tap();
}

void PopoverItem::paintFill(const QRectF& rect, qreal radius, const QColor& normal, const QColor& hover) {
  const QColor& c = hovered_ ? hover : normal;
  // A fully transparent colour paints nothing, which keeps rows bare until hovered.
  if (c.alpha() == 0) return;
  QPainter p(this);
  setupPainter(p);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRoundedRect(rect, radius, radius);
}

// ---------------------------------------------------------------- TextRow

TextRow::TextRow(const QString& objectName, const QString& text, QFont font, QColor color, QMargins margins,
                 QWidget* parent)
    : PopoverItem(objectName, parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(margins);
  // The label's name is the row's name plus "Text", for example "dayHeaderText". The view finds
  // the label with findChild to give it a source.
  label_ = new PopoverText(objectName + QStringLiteral("Text"), std::move(font), color, this);
  label_->setText(text);
  layout->addWidget(label_);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QString TextRow::text() const { return label_->text(); }

// ---------------------------------------------------------------- CardFrame

CardFrame::CardFrame(const QString& objectName, QWidget* parent) : PopoverItem(objectName, parent) {}

void CardFrame::paintEvent(QPaintEvent*) {
  // Normal and hover use the same colour, so the card never highlights. The fill is inset 8 px
  // sideways and 6 px vertically.
  paintFill(QRectF(rect()).adjusted(8, 6, -8, -6), 12, colors::kCard, colors::kCard);
}

// ---------------------------------------------------------------- MenuRow

MenuRow::MenuRow(const QString& text, std::optional<QColor> dot, QWidget* parent)
    : PopoverItem(QStringLiteral("menuRow"), parent), dot_(dot) {
  setFixedHeight(34);
  auto* layout = new QHBoxLayout(this);
  // With a dot, the text moves 16 px right: an 8 px dot at 16, then an 8 px gap.
  layout->setContentsMargins(dot ? kTextLeft + 16 : kTextLeft, 0, kTextLeft, 0);
  label_ = new PopoverText(QStringLiteral("menuRowText"), panels::panelFont(13, QFont::Medium), colors::kText, this);
  label_->setText(text);
  layout->addWidget(label_);
}

QString MenuRow::text() const { return label_->text(); }

void MenuRow::paintEvent(QPaintEvent*) {
  paintFill(QRectF(rect()).adjusted(kRowInset, 1, -kRowInset, -1), 8, Qt::transparent, colors::kRowHover);
  if (!dot_) return;
  QPainter p(this);
  setupPainter(p);
  p.setPen(Qt::NoPen);
  p.setBrush(*dot_);
  // The 8 px dot sits at the usual text left and is centred vertically.
  p.drawEllipse(QRectF(kTextLeft, height() / 2.0 - 4, 8, 8));
}

// ---------------------------------------------------------------- ActiveCallRow

ActiveCallRow::ActiveCallRow(const ActiveCallAppSnapshot& app, const SendKey& send, QWidget* parent)
    : PopoverItem(QStringLiteral("activeCallRow"), parent) {
  // The key carries the app's bundle id after "record_detected:".
  setOnTap([send, key = "record_detected:" + app.bundleId] { send(key); });
  setFixedHeight(32);
  // PNG bytes from the snapshot. If decoding fails, the pixmap stays null and the phone icon is
  // drawn instead.
  if (app.iconPng) own_icon_.loadFromData(app.iconPng->data(), static_cast<uint>(app.iconPng->size()), "PNG");
  auto* layout = new QHBoxLayout(this);
  // The text starts after the 14 px icon at 16 and an 8 px gap.
  layout->setContentsMargins(kTextLeft + 14 + 8, 0, kTextLeft, 0);
  label_ = new PopoverText(QStringLiteral("activeCallText"), panels::panelFont(12.5, QFont::Medium), colors::kTextDim, this);
  label_->setText(QString::fromStdString(app.appName) + QStringLiteral(" \u2014 tap to record"));
  layout->addWidget(label_);
}

QString ActiveCallRow::text() const { return label_->text(); }

void ActiveCallRow::paintEvent(QPaintEvent*) {
  paintFill(QRectF(rect()).adjusted(kRowInset, 1, -kRowInset, -1), 8, Qt::transparent, colors::kRowHover);
  QPainter p(this);
  setupPainter(p);
  const QRectF iconRect(kTextLeft, height() / 2.0 - 7, 14, 14);
  // The app's own icon is scaled into the 14×14 box; the fallback is rendered at that size.
  if (!own_icon_.isNull())
    p.drawPixmap(iconRect, own_icon_, QRectF(own_icon_.rect()));
  else
    p.drawPixmap(iconRect.topLeft(), svgPixmap(QStringLiteral("ic_phone_call"), QSize(14, 14), std::nullopt, devicePixelRatioF()));
}

// ---------------------------------------------------------------- buttons

PopoverRoundButton::PopoverRoundButton(const QString& objectName, const QString& icon, const QString& tooltip,
                                       std::optional<QColor> color, QWidget* parent)
    : panels::RoundIconButton(objectName,
                              Look{30, color.value_or(QColor(0xFF, 0xFF, 0xFF, 0x1F)), icon, 18, Qt::white,
                                   QColor(0xFF, 0xFF, 0xFF, 0x1A)},
                              parent),
      tooltip_(tooltip) {
  // The tooltip text also serves as the accessible name.
  setAccessibleName(tooltip);
}

PopoverRoundButton::~PopoverRoundButton() = default;

void PopoverRoundButton::setOnTap(std::function<void()> onTap) {
  // Each call adds another connection; earlier handlers stay connected.
  connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] { onTap(); });
}

void PopoverRoundButton::enterEvent(QEnterEvent* event) {
  panels::RoundIconButton::enterEvent(event);
  // Qt's own tooltip would wait longer, and on the wall clock.
  tooltip_timer_ = appClock().createTimer();
  tooltip_timer_->start(kTooltipDelayMs, false, [this] {
    // After 500 ms the tooltip shows only if the button is still hovered, centred 4 px below it.
    if (hovered()) QToolTip::showText(mapToGlobal(QPoint(width() / 2, height() + 4)), tooltip_, this);
  });
}

void PopoverRoundButton::leaveEvent(QEvent* event) {
  hideTooltip();
  panels::RoundIconButton::leaveEvent(event);
}

void PopoverRoundButton::mousePressEvent(QMouseEvent* event) {
  hideTooltip();
  panels::RoundIconButton::mousePressEvent(event);
}

void PopoverRoundButton::hideTooltip() {
  // Dropping the timer cancels a tooltip that has not shown yet.
  tooltip_timer_.reset();
  QToolTip::hideText();
}

panels::PanelButton* popoverButton(const QString& objectName, const QString& text, QColor color, qreal fontSize,
                                   int height, int padding, std::function<void()> onTap, QWidget* parent, bool dot) {
  panels::PanelButton::Look look;
  look.fill = color;
  look.hoverFill = lighter(color);
  look.textColor = Qt::white;
  look.font = panels::panelFont(fontSize, QFont::DemiBold);
  look.icon = dot ? QStringLiteral("dot") : QString();
  look.iconSize = 5;
  look.padding = padding;
  auto* button = new panels::PanelButton(objectName, look, parent);
  button->setText(text);
  const qreal textWidth = QFontMetricsF(look.font).horizontalAdvance(text);
  // The icon sits 8 pixels before the label.
  button->setFixedSize(static_cast<int>(std::ceil(textWidth)) + 2 * padding + (dot ? look.iconSize + 8 : 0), height);
  // The button is the context object, so the connection ends when the button does.
  QObject::connect(button, &QAbstractButton::clicked, button, [onTap = std::move(onTap)] { onTap(); });
  return button;
}

// ---------------------------------------------------------------- PopoverLevelBars

PopoverLevelBars::PopoverLevelBars(ValueNotifier<double>& level, bool paused, QWidget* parent)
    : QWidget(parent), level_(level), paused_(paused) {
  setObjectName(QStringLiteral("levelBars"));
  // Five 3 px bars with 3 px gaps make 27 px; the 28 px height fits the tallest bar, 24 px.
  setFixedSize(kLevelBarCount * 3 + (kLevelBarCount - 1) * 3, 28);
  // The listener only records the latest level and when it arrived; the bars move on the tick, not
  // on each level.
  listener_ = level_.addListener([this](const double& value) {
    last_level_ = value;
    last_change_ms_ = appClock().monotonicMs();
  });
  _syncTimer();
}

PopoverLevelBars::~PopoverLevelBars() {
  // Removed first, since the lambda captures this.
  level_.removeListener(listener_);
  timer_.reset();
  frame_timer_.reset();
}

void PopoverLevelBars::setPaused(bool paused) {
  // Same state: no timer is restarted.
  if (paused == paused_) return;
  paused_ = paused;
  _syncTimer();
}

double PopoverLevelBars::progress() const {
  const int64_t elapsed = appClock().monotonicMs() - moved_at_ms_;
  // 0 right after a move and 1 from 100 ms on, so 50 ms → 0.5.
  return std::clamp(static_cast<double>(elapsed) / kBarMoveMs, 0.0, 1.0);
}

void PopoverLevelBars::_syncTimer() {
  // Any running tick timer is dropped either way; a new one starts only when not paused.
  timer_.reset();
  if (paused_) {
    // Flat at once: a paused recording has nothing to show.
    values_.fill(0.0);
    // from_ matches values_, so the flat bars show at once with no animation.
    from_ = values_;
    frame_timer_.reset();
    update();
    return;
  }
  timer_ = appClock().createTimer();
  // Started with the 120 ms tick interval.
  timer_->start(kLevelBarTickMs, true, [this] { tick(); });
}

void PopoverLevelBars::tick() {
  // The heights drawn now become the start of the next move.
  const double p = progress();
  // from_ takes the heights interpolated at this instant, so a tick that lands mid-move carries on
  // smoothly from where the bars are.
  for (int i = 0; i < kLevelBarCount; ++i) from_[i] = from_[i] + (values_[i] - from_[i]) * p;
  // Bars scroll left: each takes its right neighbour's value, and the newest value enters on the
  // right.
  for (int i = 0; i + 1 < kLevelBarCount; ++i) values_[i] = values_[i + 1];
  values_[kLevelBarCount - 1] = _nextBarValue(last_level_, last_change_ms_, appClock().monotonicMs());
  moved_at_ms_ = appClock().monotonicMs();
  // The frame timer is created once and reused.
  if (!frame_timer_) frame_timer_ = appClock().createTimer();
  if (!frame_timer_->isActive())
    frame_timer_->start(kBarFrameMs, true, [this] {
      update();
      // Repaints every 16 ms and stops once the 100 ms move has finished.
      if (progress() >= 1.0) frame_timer_->stop();
    });
  update();
}

std::array<double, 5> PopoverLevelBars::targetHeights() const {
  std::array<double, 5> heights{};
  // The heights the bars are heading for, ignoring animation progress.
  for (int i = 0; i < kLevelBarCount; ++i) heights[i] = _barHeight(values_[i]);
  return heights;
}

void PopoverLevelBars::paintEvent(QPaintEvent*) {
  QPainter p(this);
  setupPainter(p);
  p.setPen(Qt::NoPen);
  p.setBrush(paused_ ? colors::kFaint : colors::kText);
  for (int i = 0; i < kLevelBarCount; ++i) {
    const double from = _barHeight(from_[i]);
    // Interpolates in pixels between the start and target heights by the current progress.
    const double h = from + (_barHeight(values_[i]) - from) * progress();
    // Bar i sits at x = 6i, centred vertically.
    p.drawRoundedRect(QRectF(i * 6, (height() - h) / 2, 3, h), 1.5, 1.5);
  }
}

// ---------------------------------------------------------------- next meeting

NextMeetingCard::NextMeetingCard(const TrayPopoverMeeting& meeting, const SendKey& send, QWidget* parent)
    : PopoverItem(QStringLiteral("nextMeetingCard"), parent), ongoing_(meeting.isOngoing) {
  // Tapping the card sends "meeting:" followed by the meeting's id.
  setOnTap([send, key = "meeting:" + meeting.id] { send(key); });
  auto* layout = new QVBoxLayout(this);
  // The 8 and 4 px insets match the fill's unpainted edge; the rest is inner padding.
  layout->setContentsMargins(8 + 12, 4 + 10, 8 + 12, 4 + 10);
  layout->setSpacing(4);

  auto* captionRow = new QHBoxLayout();
  captionRow->setSpacing(6);
  // The colour is chosen once from isOngoing and does not follow later caption changes.
  captionRow->addWidget(new Dot(ongoing_ ? colors::kRed : colors::kLightBlue, 6, this), 0, Qt::AlignVCenter);
  caption_ = new PopoverText(QStringLiteral("nextMeetingCaption"), panels::panelFont(11, QFont::DemiBold),
                             ongoing_ ? colors::kRed : colors::kLightBlue, this);
  // The source keeps its own copy of the meeting, so it never refers to a snapshot that has been
  // replaced.
  const TrayPopoverMeeting copy = meeting;
  caption_->setSource([copy] { return _captionFor(copy, appClock().nowLocal()); });
  captionRow->addWidget(caption_, 1);
  layout->addLayout(captionRow);

  title_ = new PopoverText(QStringLiteral("nextMeetingTitle"), panels::panelFont(14, QFont::DemiBold), colors::kText, this);
  title_->setMaxLines(2);
  // An empty title shows as "Untitled meeting", wrapped to at most two lines.
  title_->setText(meeting.title.empty() ? QStringLiteral("Untitled meeting") : QString::fromStdString(meeting.title));
  layout->addWidget(title_);

  auto* timeRow = new QHBoxLayout();
  timeRow->setSpacing(8);
  auto* range = new PopoverText(QStringLiteral("nextMeetingTime"), panels::panelFont(12, QFont::Medium), colors::kTextDim, this);
  range->setTabular(true);
  range->setText(_formatTimeRange(meeting.start, meeting.end));
  timeRow->addWidget(range, 0, Qt::AlignVCenter);
  timeRow->addStretch(1);
  // Shown only with a non-empty link; it sends "join_next" rather than a key with the id.
  if (meeting.meetingLink && !meeting.meetingLink->empty()) {
    auto* join = popoverButton(QStringLiteral("joinNextButton"),
                               ongoing_ ? QStringLiteral("Join now") : QStringLiteral("Join"),
                               ongoing_ ? colors::kRed : colors::kBlue, 12, 26, 14, [send] { send("join_next"); }, this);
    timeRow->addWidget(join, 0, Qt::AlignVCenter);
  }
  layout->addLayout(timeRow);
}

// Caption and title joined; this is the name the accessibility interface reads.
QString NextMeetingCard::text() const { return caption_->text() + " | " + title_->text(); }

void NextMeetingCard::paintEvent(QPaintEvent*) {
  // Unlike CardFrame, this card lightens on hover.
  paintFill(QRectF(rect()).adjusted(8, 4, -8, -4), 12, colors::kCard, colors::kCardHover);
}

// ---------------------------------------------------------------- meeting rows

InitialsStack::InitialsStack(const std::vector<std::string>& attendees, QWidget* parent)
    : QWidget(parent), circles_(_initials(attendees)) {
  setObjectName(QStringLiteral("initialsStack"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // 16 px high, with a width from _initialsStackWidth for this number of circles.
  setFixedSize(_initialsStackWidth(static_cast<int>(circles_.size())), 16);
}

QString InitialsStack::text() const {
  QStringList parts;
  for (const auto& c : circles_) parts << c;
  // Circle labels joined by spaces, for example "A B C +2".
  return parts.join(' ');
}

void InitialsStack::paintEvent(QPaintEvent*) {
  static const QColor kCircleColors[] = {QColor(0x63, 0x66, 0xF1), QColor(0x10, 0xB9, 0x81),
                                         QColor(0xF5, 0x9E, 0x0B), QColor(0xEC, 0x48, 0x99)};
  QPainter p(this);
  setupPainter(p);
  for (size_t i = 0; i < circles_.size(); ++i) {
    // 16 px circles at 11 px steps, so each overlaps the one before by 5.
    const QRectF r(11.0 * i, 0, 16, 16);
    // A ring in the background colour keeps overlapping circles apart.
    p.setPen(QPen(colors::kBackground, 1.5));
    // Each position gets its own fill colour.
    p.setBrush(kCircleColors[i % 4]);
    p.drawEllipse(r.adjusted(0.5, 0.5, -0.5, -0.5));
    const bool extra = circles_[i].startsWith('+');
    p.setPen(Qt::white);
    // The "+n" circle uses a smaller font so two or more characters fit.
    p.setFont(panels::panelFont(extra ? 7.5 : 8.5, QFont::Bold));
    p.drawText(r, Qt::AlignCenter, circles_[i]);
  }
}

IconView::IconView(const QString& objectName, const QString& icon, int size, QWidget* parent)
    : QWidget(parent), icon_(icon) {
  setObjectName(objectName);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFixedSize(size, size);
}

void IconView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  setupPainter(p);
  // Rendered at the device pixel ratio, so it stays sharp on high-density screens.
  p.drawPixmap(QPointF(0, 0), svgPixmap(icon_, size(), std::nullopt, devicePixelRatioF()));
}

MeetingRow::MeetingRow(const TrayPopoverMeeting& meeting, bool includeDate, const SendKey& send, QWidget* parent)
    : PopoverItem(QStringLiteral("meetingRow"), parent) {
  // The key is "meeting:" followed by the id.
  setOnTap([send, key = "meeting:" + meeting.id] { send(key); });
  setProperty("meetingId", QString::fromStdString(meeting.id));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(kTextLeft, 8, 12, 8);
  layout->setSpacing(10);

  auto* timeColumn = new QWidget(this);
  timeColumn->setObjectName(QStringLiteral("timeColumn"));
  timeColumn->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The fixed 58 px column makes start times line up across rows.
  timeColumn->setFixedWidth(58);
  auto* times = new QVBoxLayout(timeColumn);
  times->setContentsMargins(0, 0, 0, 0);
  times->setSpacing(1);
  if (includeDate) {
    auto* date = new PopoverText(QStringLiteral("meetingDate"), panels::panelFont(10, QFont::Medium), colors::kFaint, timeColumn);
    date->setText(_shortDate(meeting.start.date()));
    times->addWidget(date);
  }
  auto* start = new PopoverText(QStringLiteral("meetingStart"), panels::panelFont(12, QFont::DemiBold), colors::kText, timeColumn);
  start->setTabular(true);
  start->setText(_formatTime12h(meeting.start));
  times->addWidget(start);
  // A duration is shown only when it is positive.
  if (const int64_t minutes = _durationMinutes(meeting); minutes > 0) {
    auto* duration = new PopoverText(QStringLiteral("meetingDuration"), panels::panelFont(10, QFont::Medium), colors::kFaint, timeColumn);
    duration->setText(_formatDurationLabel(minutes));
    times->addWidget(duration);
  }
  layout->addWidget(timeColumn, 0, Qt::AlignVCenter);
  layout->addWidget(new AccentBar(this), 0, Qt::AlignVCenter);

  auto* middle = new QVBoxLayout();
  middle->setSpacing(4);
  title_ = new PopoverText(QStringLiteral("meetingTitle"), panels::panelFont(13, QFont::Medium), colors::kText, this);
  title_->setText(meeting.title.empty() ? QStringLiteral("Untitled meeting") : QString::fromStdString(meeting.title));
  middle->addWidget(title_);
  const QString platform = _platformIcon(meeting.meetingType);
  // The extras line appears only when there are attendees or a known platform.
  if (!meeting.attendees.empty() || !platform.isEmpty()) {
    auto* extras = new QHBoxLayout();
    extras->setSpacing(6);
    if (!meeting.attendees.empty()) extras->addWidget(new InitialsStack(meeting.attendees, this));
    if (!platform.isEmpty()) extras->addWidget(new IconView(QStringLiteral("platformIcon"), platform, 12, this));
    extras->addStretch(1);
    middle->addLayout(extras);
  }
  layout->addLayout(middle, 1);

  // Taps on the pills are theirs alone; the row gets the rest.
  if (meeting.isOngoing) {
    // A Record pill appears only for an ongoing meeting and sends "record:" plus the id; as a
    // button, it takes its own clicks, so the row's tap does not fire.
    auto* record = popoverButton(QStringLiteral("recordPill"), QStringLiteral("Record"), colors::kRed, 11, 22, 10,
                                 [send, key = "record:" + meeting.id] { send(key); }, this, /*dot=*/true);
    layout->addWidget(record, 0, Qt::AlignVCenter);
  }
  if (meeting.meetingLink && !meeting.meetingLink->empty()) {
    // The Join pill sends "join:" plus the id, unlike the card's "join_next".
    auto* join = popoverButton(QStringLiteral("joinPill"), QStringLiteral("Join"), colors::kBlue, 11, 22, 11,
                               [send, key = "join:" + meeting.id] { send(key); }, this);
    layout->addWidget(join, 0, Qt::AlignVCenter);
  }
}

QString MeetingRow::text() const { return title_->text(); }

void MeetingRow::paintEvent(QPaintEvent*) {
  paintFill(QRectF(rect()).adjusted(kRowInset, 1, -kRowInset, -1), 8, Qt::transparent, colors::kRowHover);
}

// ---------------------------------------------------------------- Spacer

Spacer::Spacer(const QString& objectName, int height, QColor line, int inset, QWidget* parent)
    : QWidget(parent), line_(line), inset_(inset) {
  setObjectName(objectName);
  setFixedHeight(height);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Spacer::paintEvent(QPaintEvent*) {
  // A transparent line only takes up space.
  if (line_.alpha() == 0) return;
  QPainter p(this);
  // A 1 px line across the vertical middle, inset by the same amount on both sides.
  p.fillRect(QRect(inset_, height() / 2, width() - 2 * inset_, 1), line_);
}

}  // namespace norvo::tray_popover
