/*
 * Builds the recording pill. Free functions turn a bridge snapshot into status text, colour, a
 * control list, action keys and geometry, and RecordingPillView applies them on every snapshot and
 * on each tick. The view keeps all six round buttons alive and only toggles their visibility. It
 * shakes its content widget sideways each time recorded time passes another 1800 seconds.
 * PillLevelBars eases five bars toward the bridge's levels, or toward a synthetic wander, over 100
 * ms. PillBody paints the mark and the status, and its click sends the open action.
 */
#include "presentation/panels/recording_pill/recording_pill_view.h"

#include <QPaintEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "presentation/panels/common/panel_paint.h"
#include "ui_kit/app_strings.h"

namespace norvo {

namespace {

const QColor kRed(0xE5, 0x39, 0x35);
const QColor kGreen(0x14, 0xCA, 0x6F);
const QColor kBackground(0x1B, 0x1D, 0x21);
const QColor kWhite(0xFF, 0xFF, 0xFF);

// Vertical spacing of the column: 12 px above the body, 10 px between the body and the first
// control, 6 px between controls and 12 px below; pillGeometry adds these up.
constexpr int kTopSpace = 12;
constexpr int kBottomSpace = 12;
constexpr int kBodyGap = 10;
constexpr int kControlGap = 6;
constexpr int kBodyMarginX = 8;
constexpr int kBodyMarginY = 4;
constexpr int kMarkSize = 20;
constexpr int kBodyItemGap = 8;
constexpr int kBarsBoxHeight = 28;
constexpr int kStatusHeight = 12;
constexpr int kBarWidth = 3;
constexpr int kBarGap = 3;
constexpr int kBarsWidth = 5 * kBarWidth + 4 * kBarGap;
constexpr int64_t kShakeEverySeconds = 1800;
constexpr int64_t kFrameMs = 16;
// The level bars move a few pixels over 100 ms, ten times a second, for as
// long as a recording runs: two frames per move (the half-way and the final
// height) read as motion at that size, and each frame costs the pill a
// translucent window repainted and sent to the display.
constexpr int64_t kBarFrameMs = 50;

QFont statusFont() { return panels::panelFont(10, QFont::Medium); }

}  // namespace

// Minutes are never folded into hours and negatives clamp to zero: 125 gives "2:05", 3725 gives
// "62:05" and -3 gives "0:00".
QString formatPillElapsed(int64_t seconds) {
  seconds = std::max<int64_t>(seconds, 0);
  return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Integer division truncates, so 1999 ms after the start still reads 1 second; a missing paused
// figure or a missing start time reads 0.
int64_t pillElapsedSeconds(const RecordingPillSnapshot& s, int64_t nowMs) {
  if (s.isPaused) return std::max<int64_t>(s.recordingPausedElapsedSeconds.value_or(0), 0);
  if (!s.recordingStartedAtMs) return 0;
  return std::max<int64_t>((nowMs - *s.recordingStartedAtMs) / 1000, 0);
}

QString pillSlotText(const RecordingPillSnapshot& s, int64_t nowMs) {
  switch (s.disclosurePhase) {
    case DisclosurePhase::announcing: {
      int64_t n = 0;
      if (s.disclosureClipEndsAtMs) {
        // Rounds the time left up to whole seconds: 1200 ms left shows 2 and 1 ms left shows 1.
        // Once the clip end has passed, or when there is none, the count is 0.
        n = static_cast<int64_t>(std::ceil(static_cast<double>(*s.disclosureClipEndsAtMs - nowMs) / 1000.0));
      }
      return QString::fromStdString(AppStrings::disclosure_pill_seconds(std::max<int64_t>(n, 0)));
    }
    case DisclosurePhase::preparing:
    case DisclosurePhase::unmuting:
    case DisclosurePhase::restoring:
    case DisclosurePhase::confirming: return QStringLiteral("\u2026");
    case DisclosurePhase::critical: return QStringLiteral("LIVE");
    case DisclosurePhase::blocked: return QStringLiteral("\u2715");
    case DisclosurePhase::cancelled: return QStringLiteral("\u2014");
    // idle and done fall through to the recorded-time clock.
    case DisclosurePhase::idle:
    case DisclosurePhase::done: break;
  }
  return formatPillElapsed(pillElapsedSeconds(s, nowMs));
}

QColor pillSlotColor(const RecordingPillSnapshot& s) {
  // Critical is checked before busy, so a state that is both draws red.
  if (s.disclosureCritical()) return kRed;
  if (s.disclosureBusy()) return kGreen;
  return panels::withAlpha(kWhite, 0xA6);
}

std::vector<PillControl> pillControls(const RecordingPillSnapshot& s) {
  // Earlier cases win: a busy disclosure shows only cancel even while recording, and a detected
  // call is offered only when nothing is recording.
  if (s.disclosureBusy()) return {PillControl::cancel};
  if (s.isRecording) return {PillControl::pauseResume, PillControl::stop, PillControl::discard};
  if (s.activeCallBundleId) return {PillControl::recordCall};
  return {PillControl::start};
}

int pillControlDiameter(PillControl control) {
  switch (control) {
    case PillControl::pauseResume: return 28;
    case PillControl::discard: return 24;
    default: return 32;
  }
}

std::string pillControlKey(PillControl control, const RecordingPillSnapshot& s) {
  switch (control) {
    case PillControl::cancel: return "cancel_announcement";
    case PillControl::pauseResume: return s.isPaused ? "resume_recording" : "pause_recording";
    case PillControl::stop: return "stop_recording";
    case PillControl::discard: return "discard_recording";
    case PillControl::start: return "start_recording";
    // With no bundle id, the key ends in the bare colon.
    case PillControl::recordCall: return "record_detected:" + s.activeCallBundleId.value_or("");
  }
  return {};
}

PillGeometry pillGeometry(const std::vector<PillControl>& controls, int bodyWidth) {
  PillGeometry g;
  // The body is capped at the pill width and centred, so a 43 px body sits at x 6.
  bodyWidth = std::min(bodyWidth, kRecordingPillWidth);
  g.body = QRect((kRecordingPillWidth - bodyWidth) / 2, kTopSpace, bodyWidth, kPillBodyHeight);
  // QRect::bottom() is top + height - 1, so the first control starts at 12 + 84 + 10 = 106. One 32
  // px control ends at 138, giving a height of 150. Pause 28, stop 32 and discard 24 with two 6 px
  // gaps end at 202, giving 214.
  int y = g.body.bottom() + 1 + kBodyGap;
  for (size_t i = 0; i < controls.size(); ++i) {
    const int d = pillControlDiameter(controls[i]);
    if (i > 0) y += kControlGap;
    g.controls.push_back(QRect((kRecordingPillWidth - d) / 2, y, d, d));
    y += d;
  }
  g.height = y + kBottomSpace;
  return g;
}

double levelBarHeight(double level) {
  // A non-finite level counts as 0. The level is scaled by 6 and capped, so 0.1 gives 4 + 12 = 16
  // px and anything from 1/6 up gives 24 px.
  const double clamped = std::isfinite(level) ? std::clamp(level, 0.0, 1.0) : 0.0;
  return 4.0 + 20.0 * std::min(6.0 * clamped, 1.0);
}

double pillShakeOffset(double t) {
  t = std::clamp(t, 0.0, 1.0);
  // Three full sine periods over t, shrinking linearly toward the end: at t = 1/12 the offset is 6
  // x 11/12 = 5.5, and it is 0 at both ends.
  return 6.0 * std::sin(6.0 * std::numbers::pi * t) * (1.0 - t);
}

PillShakeCheck pillShakeCheck(int64_t elapsed, int64_t mark) {
  // A shake needs at least 1800 s recorded and at least 1800 s since the mark, and it moves the
  // mark to elapsed. With mark 0 the first shake comes at 1800 and the next at 3600.
  if (elapsed < mark) mark = 0;  // a new recording
  if (elapsed >= kShakeEverySeconds && elapsed - mark >= kShakeEverySeconds) return {true, elapsed};
  return {false, mark};
}

// ---------------------------------------------------------------------------

RecordingPillView::RecordingPillView(std::shared_ptr<RecordingPillBridge> bridge, Clock& clock, QWidget* parent)
    : QWidget(parent), bridge_(std::move(bridge)), clock_(clock) {
  setObjectName(QStringLiteral("recordingPillView"));
  // The size-all cursor shows over the margins where a press starts a drag; PillBody sets its own
  // pointing cursor.
  setCursor(Qt::SizeAllCursor);
  content_ = new QWidget(this);
  content_->setObjectName(QStringLiteral("pillContent"));
  body_ = new panels::PillBody(content_);
  connect(body_, &QAbstractButton::clicked, this, [this] { bridge_->sendAction("open_norvo"); });
  // The bars are a child of the body, so the position place() gives them is relative to the body.
  bars_ = new panels::PillLevelBars(bridge_, clock_, body_);

  const QColor iconWhite = panels::withAlpha(kWhite, 0xD9);
  // These diameters match pillControlDiameter, which sets the rectangles that place() gives the
  // buttons.
  const std::pair<PillControl, panels::RoundIconButton::Look> looks[] = {
      {PillControl::cancel, {32, kRed, QStringLiteral("close"), 16, kWhite}},
      {PillControl::pauseResume, {28, Qt::transparent, QStringLiteral("pause"), 16, iconWhite}},
      {PillControl::stop, {32, kRed, QStringLiteral("check"), 16, kWhite}},
      {PillControl::discard, {24, Qt::transparent, QStringLiteral("close"), 14, panels::withAlpha(kWhite, 0x80)}},
      {PillControl::start, {32, kGreen, QStringLiteral("mic"), 16, kWhite}},
      {PillControl::recordCall, {32, kGreen, QStringLiteral("phone"), 16, kWhite}},
  };
  // The names are taken by index alongside looks, so both arrays must stay in the same order.
  const char* names[] = {"cancelButton", "pauseResumeButton", "stopButton",
                         "discardButton", "startButton", "recordCallButton"};
  int i = 0;
  for (const auto& [control, look] : looks) {
    auto* b = new panels::RoundIconButton(QString::fromLatin1(names[i++]), look, content_);
    // Each button stays hidden until rebuild shows the ones the current state lists.
    b->hide();
    // The key is read when the press lands, from the state on show then.
    connect(b, &QAbstractButton::clicked, this,
            [this, control = control] { bridge_->sendAction(pillControlKey(control, bridge_->snapshot.value())); });
    buttons_.emplace_back(control, b);
  }

  tick_ = clock_.createTimer();
  // onTick refreshes the elapsed text and runs the shake check.
  tick_->start(kTickMs, true, [this] { onTick(); });
  shake_timer_ = clock_.createTimer();
  // The listener is registered before the first rebuild. It is removed in the destructor because
  // the view holds only one share of the bridge.
  listener_ = bridge_->snapshot.addListener([this](const RecordingPillSnapshot&) { rebuild(); });
  rebuild();
}

RecordingPillView::~RecordingPillView() { bridge_->snapshot.removeListener(listener_); }

panels::RoundIconButton* RecordingPillView::button(PillControl control) const {
  // A linear search over the six buttons. The constructor creates one for every PillControl value,
  // so the callers' dereferences find a button.
  for (const auto& [c, b] : buttons_)
    if (c == control) return b;
  return nullptr;
}

QString RecordingPillView::statusText() const { return body_->statusText(); }
QColor RecordingPillView::statusColor() const { return body_->statusColor(); }
int RecordingPillView::contentOffset() const { return content_->x(); }

void RecordingPillView::updateCallPicture(const RecordingPillSnapshot& s) {
  const EncodableValue::Bytes bytes = s.activeCallIconPng.value_or(EncodableValue::Bytes{});
  // The PNG is decoded only when the bytes change. An absent icon compares as empty bytes, and it
  // clears the picture with a null image.
  if (bytes == call_icon_bytes_) return;
  call_icon_bytes_ = bytes;
  QImage picture;
  if (!bytes.empty())
    picture = QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()));
  button(PillControl::recordCall)->setPicture(picture, 20);
}

void RecordingPillView::rebuild() {
  const RecordingPillSnapshot& s = bridge_->snapshot.value();
  controls_ = pillControls(s);
  // Frozen while paused or not recording. setFrozen ignores repeats, so the per-second rebuild
  // does not restart the bars' animation.
  bars_->setFrozen(s.isPaused || !s.isRecording);
  body_->setStatus(pillSlotText(s, clock_.nowMs()), pillSlotColor(s));
  auto* pause = button(PillControl::pauseResume);
  // The pause button's look is copied and only its icon swapped, so its diameter and colours stay.
  auto look = pause->look();
  look.icon = s.isPaused ? QStringLiteral("play") : QStringLiteral("pause");
  pause->setLook(look);
  updateCallPicture(s);
  // The controls stay the same widgets from state to state: a press that is
  // under way when a new state arrives still lands.
  for (const auto& [control, b] : buttons_)
    b->setVisible(std::find(controls_.begin(), controls_.end(), control) != controls_.end());
  // Layout runs after the status is set, because the body's width depends on the new text.
  place();
}

void RecordingPillView::place() {
  // The body's width follows the status text, so a longer time string widens the body and it is
  // re-centred.
  const PillGeometry g = pillGeometry(controls_, panels::PillBody::widthFor(body_->statusText()));
  // The content is at least as tall as the view, so the shake moves the whole column. It is taller
  // when the controls need more height than the host has given.
  content_->resize(kRecordingPillWidth, std::max(height(), g.height));
  body_->setGeometry(g.body);
  // The 27 px bar row is centred in the body's width and starts 4 + 20 + 8 = 32 px down, below the
  // mark.
  bars_->setGeometry((g.body.width() - kBarsWidth) / 2, kBodyMarginY + kMarkSize + kBodyItemGap, kBarsWidth,
                     kBarsBoxHeight);
  // controls_ and g.controls come from the same list, so they have the same length and order.
  for (size_t i = 0; i < controls_.size(); ++i) button(controls_[i])->setGeometry(g.controls[i]);
}

void RecordingPillView::onTick() {
  const RecordingPillSnapshot& s = bridge_->snapshot.value();
  // Shake checks run only while a started recording is not paused; otherwise the mark stays as it
  // is.
  if (!s.isPaused && s.recordingStartedAtMs) {
    const int64_t elapsed = std::max<int64_t>((clock_.nowMs() - *s.recordingStartedAtMs) / 1000, 0);
    const PillShakeCheck check = pillShakeCheck(elapsed, shake_mark_);
    shake_mark_ = check.mark;
    if (check.shake) startShake();
  }
  rebuild();
}

void RecordingPillView::startShake() {
  // Restarting resets the start time, so a second shake during a running one begins again from t =
  // 0.
  shake_started_ms_ = clock_.monotonicMs();
  shake_timer_->start(kFrameMs, true, [this] { onShakeFrame(); });
}

void RecordingPillView::onShakeFrame() {
  // t runs from 0 to 1 over kShakeMs (500 ms). At the end the content snaps back to x 0, so
  // contentOffset reads 0 at rest.
  const double t = static_cast<double>(clock_.monotonicMs() - shake_started_ms_) / kShakeMs;
  if (t >= 1.0) {
    shake_timer_->stop();
    content_->move(0, 0);
    return;
  }
  // Rounded to whole pixels: at t = 1/12 the offset of 5.5 becomes 6.
  content_->move(static_cast<int>(std::lround(pillShakeOffset(t))), 0);
}

void RecordingPillView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Re-placed on every resize so the content keeps at least the view's height.
  place();
}

void RecordingPillView::mousePressEvent(QMouseEvent* event) {
  // Controls take their own presses; what reaches here fell on the margins,
  // the gaps or the sides of the controls.
  if (event->button() == Qt::LeftButton) bridge_->startDrag();
  // Accepted for every button, so no press propagates to the parent.
  event->accept();
}

void RecordingPillView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The whole view is filled, including the strip the shaken content uncovers.
  painter.fillRect(rect(), kBackground);
}

// ---------------------------------------------------------------------------

namespace panels {

PillLevelBars::PillLevelBars(std::shared_ptr<RecordingPillBridge> bridge, Clock& clock, QWidget* parent)
    : QWidget(parent),
      bridge_(std::move(bridge)),
      clock_(clock),
      synthetic_(clock.createTimer()),
      frame_(clock.createTimer()),
      random_(QRandomGenerator::global()->generate()) {
  setObjectName(QStringLiteral("levelBars"));
  // Mouse events pass through the bars to the body beneath, so a press on the meter still opens
  // the app.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Levels that arrive while frozen are dropped, not queued.
  listener_ = bridge_->level.addListener([this](double level) {
    if (!frozen_) push(level);
  });
  // frozen_ starts true, so the first sync takes the flatten path from the 4 px defaults.
  sync();
}

PillLevelBars::~PillLevelBars() { bridge_->level.removeListener(listener_); }

void PillLevelBars::setFrozen(bool frozen) {
  if (frozen == frozen_) return;
  frozen_ = frozen;
  sync();
}

void PillLevelBars::sync() {
  // The synthetic timer is stopped on every switch and restarted only when unfrozen.
  synthetic_->stop();
  if (frozen_) {
    // Zeroing the levels makes every target 4 px, and the bars ease down from wherever they are
    // shown.
    from_heights_ = shownHeights();
    levels_.fill(0.0);
    animation_start_ms_ = clock_.monotonicMs();
    frame_->start(kBarFrameMs, true, [this] { onFrame(); });
    update();
    return;
  }
  synthetic_->start(kSyntheticMs, true, [this] {
    // A synthetic level is pushed only when no real level has arrived for 500 ms. Levels from 0.03
    // to 0.15 give bars of about 7.6 to 22 px.
    if (!feedIsLive()) push(0.03 + 0.12 * std::uniform_real_distribution<double>(0.0, 1.0)(random_));
  });
}

bool PillLevelBars::feedIsLive() const {
  const auto last = bridge_->lastLevelAtMs();
  // If no level was ever received, the feed counts as not live.
  return last && clock_.monotonicMs() - *last < kLiveFeedMs;
}

void PillLevelBars::push(double level) {
  // Captured before the shift, so a push mid-animation continues from the partly moved heights
  // instead of jumping.
  from_heights_ = shownHeights();
  // Shifts left by one: the leftmost level drops out and the new level becomes the rightmost bar.
  std::rotate(levels_.begin(), levels_.begin() + 1, levels_.end());
  levels_.back() = level;
  ++pushes_;
  animation_start_ms_ = clock_.monotonicMs();
  // The bars start from where they are shown: the first frame draws the move.
  frame_->start(kBarFrameMs, true, [this] { onFrame(); });
}

std::array<double, 5> PillLevelBars::shownHeights() const {
  std::array<double, 5> out{};
  // A negative start means no animation yet, which counts as fully arrived. Otherwise t is the
  // clamped fraction of 100 ms: 50 ms into a move from 4 to 24 px gives 14 px.
  const double t = animation_start_ms_ < 0
                       ? 1.0
                       : std::clamp(static_cast<double>(clock_.monotonicMs() - animation_start_ms_) / kAnimationMs,
                                    0.0, 1.0);
  for (size_t i = 0; i < out.size(); ++i) {
    const double target = levelBarHeight(levels_[i]);
    out[i] = from_heights_[i] + (target - from_heights_[i]) * t;
  }
  return out;
}

void PillLevelBars::onFrame() {
  // With 50 ms frames this repaints at the half-way point and at or after the end, where it stops
  // the timer. update() still runs that last time, so the final heights are drawn.
  if (clock_.monotonicMs() - animation_start_ms_ >= kAnimationMs) frame_->stop();
  update();
}

void PillLevelBars::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(kGreen);
  const auto heights = shownHeights();
  for (size_t i = 0; i < heights.size(); ++i) {
    // Bars stand 6 px apart and are centred vertically in the 28 px box.
    const double x = static_cast<double>(i) * (kBarWidth + kBarGap);
    const double y = (height() - heights[i]) / 2.0;
    painter.drawRoundedRect(QRectF(x, y, kBarWidth, heights[i]), 1.5, 1.5);
  }
}

PillBody::PillBody(QWidget* parent) : QAbstractButton(parent) {
  setObjectName(QStringLiteral("pillBody"));
  // The pointing cursor overrides the view's size-all cursor over the body.
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
}

int PillBody::widthFor(const QString& status) {
  // Takes the widest of the mark (20), the bar row (27) and the status text, then adds 8 px on
  // each side. A status narrower than 27 px gives 43, and pillGeometry caps any result at 56.
  const int content = std::max({kMarkSize, kBarsWidth, static_cast<int>(std::ceil(tabularWidth(status, statusFont())))});
  return content + 2 * kBodyMarginX;
}

void PillBody::setStatus(const QString& text, const QColor& color) {
  // Unchanged text and colour skip the repaint, which matters because rebuild runs every second.
  if (text == status_ && color == status_color_) return;
  status_ = text;
  status_color_ = color;
  update();
}

void PillBody::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  if (hovered_) {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 16, 16);
    painter.fillPath(path, withAlpha(kWhite, 0x1A));
  }
  // The level bars above this repaint many times a second while they move;
  // the mark and the status are drawn only when their own area is asked for.
  const QRectF mark((width() - kMarkSize) / 2.0, kBodyMarginY, kMarkSize, kMarkSize);
  if (event->rect().intersects(mark.toAlignedRect()))
    paintIcon(painter, QStringLiteral("norvo-circle"), mark, withAlpha(kWhite, 0xEB));
  // The status sits 4 + 20 + 8 + 28 + 8 = 68 px down and is 12 px tall, which leaves the 4 px
  // bottom margin of the 84 px body.
  const QRectF status(0, kBodyMarginY + kMarkSize + kBodyItemGap + kBarsBoxHeight + kBodyItemGap, width(),
                      kStatusHeight);
  if (event->rect().intersects(status.toAlignedRect())) {
    painter.setPen(status_color_);
    paintTabular(painter, status, Qt::AlignHCenter, status_, statusFont());
  }
}

void PillBody::enterEvent(QEnterEvent* event) {
  // The hover flag turns on the rounded highlight at the next paint.
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void PillBody::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

}  // namespace panels

}  // namespace norvo
