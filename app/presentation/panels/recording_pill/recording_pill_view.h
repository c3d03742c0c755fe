#pragma once
// The recording pill's only view, 56 px wide: the product mark, a five-bar
// level meter and one status line (together one control that opens the app),
// then the controls that fit the recording's state. A press on a control
// sends an action key; a press anywhere else asks the host to drag the pill.
// Every 30 minutes of recorded time the pill shakes briefly.

#include <QColor>
#include <QRect>
#include <QString>
#include <QWidget>
#include <array>
#include <memory>
#include <random>
#include <vector>

#include "core/desktop/panels/recording_pill_bridge.h"
#include "presentation/panels/common/round_icon_button.h"
#include "support/clock.h"

namespace norvo {

inline constexpr int kRecordingPillWidth = 56;

// "m:ss": whole minutes without hours, then two-digit seconds.
QString formatPillElapsed(int64_t seconds);
// Recorded seconds: the paused figure while paused, else since the start
// (never below 0).
int64_t pillElapsedSeconds(const RecordingPillSnapshot& snapshot, int64_t nowMs);
// The status line's text and colour.
QString pillSlotText(const RecordingPillSnapshot& snapshot, int64_t nowMs);
QColor pillSlotColor(const RecordingPillSnapshot& snapshot);

enum class PillControl { cancel, pauseResume, stop, discard, start, recordCall };
// The controls for a state, top to bottom.
std::vector<PillControl> pillControls(const RecordingPillSnapshot& snapshot);
int pillControlDiameter(PillControl control);
// The action key a control sends in a state.
std::string pillControlKey(PillControl control, const RecordingPillSnapshot& snapshot);

inline constexpr int kPillBodyHeight = 84;  // 4 + mark 20 + 8 + bars 28 + 8 + status 12 + 4
struct PillGeometry {
  QRect body;
  std::vector<QRect> controls;
  int height = 0;  // what the column needs: 150 with one control, 214 with three
};
PillGeometry pillGeometry(const std::vector<PillControl>& controls, int bodyWidth);

// A bar's height for a level: 4 px flat, 24 px from 1/6 up.
double levelBarHeight(double level);
// The shake's sideways offset at t in 0..1: three swings fading out.
double pillShakeOffset(double t);
struct PillShakeCheck {
  bool shake = false;
  int64_t mark = 0;
};
// Whether to shake at `elapsed` recorded seconds, given the last shake mark.
PillShakeCheck pillShakeCheck(int64_t elapsed, int64_t mark);

namespace panels {
class PillLevelBars;
class PillBody;
}  // namespace panels

class RecordingPillView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int64_t kTickMs = 1000;
  static constexpr int64_t kShakeMs = 500;

  explicit RecordingPillView(std::shared_ptr<RecordingPillBridge> bridge, Clock& clock = appClock(),
                             QWidget* parent = nullptr);
  ~RecordingPillView() override;

  QString statusText() const;
  QColor statusColor() const;
  std::vector<PillControl> shownControls() const { return controls_; }
  panels::PillLevelBars* levelBars() const { return bars_; }
  // The content's sideways offset (the shake), 0 at rest.
  int contentOffset() const;
  int64_t lastShakeMark() const { return shake_mark_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild();
  void place();
  void onTick();
  void startShake();
  void onShakeFrame();
  panels::RoundIconButton* button(PillControl control) const;
  void updateCallPicture(const RecordingPillSnapshot& snapshot);

  std::shared_ptr<RecordingPillBridge> bridge_;
  Clock& clock_;
  int listener_ = 0;
  std::vector<PillControl> controls_;
  QWidget* content_;
  panels::PillBody* body_;
  panels::PillLevelBars* bars_;
  std::vector<std::pair<PillControl, panels::RoundIconButton*>> buttons_;
  std::unique_ptr<ClockTimer> tick_;
  std::unique_ptr<ClockTimer> shake_timer_;
  int64_t shake_mark_ = 0;
  int64_t shake_started_ms_ = -1;
  EncodableValue::Bytes call_icon_bytes_;
};

namespace panels {

// The five bars: the host's levels while it feeds them, a gentle synthetic
// wander while it does not, flat while paused or idle.
class PillLevelBars : public QWidget {
  Q_OBJECT
 public:
  static constexpr int64_t kSyntheticMs = 120;
  static constexpr int64_t kLiveFeedMs = 500;
  static constexpr int64_t kAnimationMs = 100;

  PillLevelBars(std::shared_ptr<RecordingPillBridge> bridge, Clock& clock, QWidget* parent = nullptr);
  ~PillLevelBars() override;

  void setFrozen(bool frozen);
  bool frozen() const { return frozen_; }
  const std::array<double, 5>& levels() const { return levels_; }
  int pushes() const { return pushes_; }
  // The heights drawn now (mid-animation they lie between old and new).
  std::array<double, 5> shownHeights() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void sync();
  void push(double level);
  bool feedIsLive() const;
  void onFrame();

  std::shared_ptr<RecordingPillBridge> bridge_;
  Clock& clock_;
  int listener_ = 0;
  bool frozen_ = true;
  std::array<double, 5> levels_{};
  std::array<double, 5> from_heights_{4, 4, 4, 4, 4};
  int64_t animation_start_ms_ = -1;
  int pushes_ = 0;
  std::unique_ptr<ClockTimer> synthetic_;
  std::unique_ptr<ClockTimer> frame_;
  std::mt19937 random_;
};

// The mark, the bars and the status line: one control that opens the app.
class PillBody : public QAbstractButton {
  Q_OBJECT
 public:
  explicit PillBody(QWidget* parent = nullptr);
  void setStatus(const QString& text, const QColor& color);
  QString statusText() const { return status_; }
  QColor statusColor() const { return status_color_; }
  // The width the body needs for a status text.
  static int widthFor(const QString& status);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QString status_;
  QColor status_color_;
  bool hovered_ = false;
};

}  // namespace panels

}  // namespace norvo
