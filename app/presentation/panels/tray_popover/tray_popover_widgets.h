#pragma once
// The popover's controls. Each paints from its own inputs; the rows and
// buttons that react to the mouse share PopoverItem (hover highlight, hand
// cursor, a tap is a press and a release inside). Every text from outside
// (titles, app names, attendees) is drawn as plain text.

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/desktop/panels/tray_popover/tray_popover_bridge.h"
#include "presentation/panels/common/panel_button.h"
#include "presentation/panels/common/round_icon_button.h"
#include "support/clock.h"

namespace norvo::tray_popover {

namespace colors {
inline const QColor kBackground(0x1B, 0x1B, 0x1D);
inline const QColor kText(0xFF, 0xFF, 0xFF);
inline const QColor kTextDim(0xFF, 0xFF, 0xFF, 0xC8);
inline const QColor kFaint(0xFF, 0xFF, 0xFF, 0x73);
inline const QColor kDivider(0xFF, 0xFF, 0xFF, 0x1A);
inline const QColor kRowHover(0xFF, 0xFF, 0xFF, 0x10);
inline const QColor kCard(0xFF, 0xFF, 0xFF, 0x0F);
inline const QColor kCardHover(0xFF, 0xFF, 0xFF, 0x1A);
inline const QColor kRed(0xE5, 0x48, 0x4D);
inline const QColor kBlue(0x3B, 0x82, 0xF6);
inline const QColor kLightBlue(0x7C, 0xC4, 0xFF);
inline const QColor kTodayBlue(0x5A, 0xA9, 0xFF);
}  // namespace colors

// Sends an action key that closes the popover.
using SendKey = std::function<void(const std::string& key)>;


// One run of text: single-line with an ellipsis, or wrapped over up to
// `maxLines` with the last line cut. Lets the mouse through to its row.
class PopoverText : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString text READ text)
 public:
  PopoverText(const QString& objectName, QFont font, QColor color, QWidget* parent = nullptr);
  QString text() const { return text_; }
  void setText(const QString& text);
  void setColor(const QColor& color);
  void setMaxLines(int lines);
  // Digits in equal cells (clocks, times).
  void setTabular(bool tabular);
  // Texts that move with the clock: the view's one-second tick re-reads them.
  void setSource(std::function<QString()> source);
  void refresh();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return max_lines_ > 1; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  int linesFor(qreal width) const;

  QString text_;
  QFont font_;
  QColor color_;
  int max_lines_ = 1;
  bool tabular_ = false;
  std::function<QString()> source_;
};

// A control that reacts to the mouse: hover flag, hand cursor while tappable.
class PopoverItem : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString text READ text)
  Q_PROPERTY(bool hovered READ hovered)
 public:
  explicit PopoverItem(const QString& objectName, QWidget* parent = nullptr);
  virtual QString text() const { return {}; }
  bool hovered() const { return hovered_; }
  void setOnTap(std::function<void()> onTap);
  bool tappable() const { return static_cast<bool>(on_tap_); }
  // What a click does; assistive tools press the row through it.
  void tap();

 protected:
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  // A rounded fill over `rect`, the hover shade while hovered.
  void paintFill(const QRectF& rect, qreal radius, const QColor& normal, const QColor& hover);
  virtual void hoverChanged() {}

 private:
  bool hovered_ = false;
  bool pressed_ = false;
  std::function<void()> on_tap_;
};

// A line of text that does not react: headers, "+ 2 more", "No upcoming
// meetings".
class TextRow : public PopoverItem {
  Q_OBJECT
 public:
  TextRow(const QString& objectName, const QString& text, QFont font, QColor color, QMargins margins,
          QWidget* parent = nullptr);
  QString text() const override;

 private:
  PopoverText* label_;
};

// A rounded card behind its children, inset from the window's edges.
class CardFrame : public PopoverItem {
  Q_OBJECT
 public:
  CardFrame(const QString& objectName, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

class MenuRow : public PopoverItem {
  Q_OBJECT
 public:
  MenuRow(const QString& text, std::optional<QColor> dot, QWidget* parent = nullptr);
  QString text() const override;
  PopoverText* label() const { return label_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  PopoverText* label_;
  std::optional<QColor> dot_;
};

class ActiveCallRow : public PopoverItem {
  Q_OBJECT
 public:
  ActiveCallRow(const ActiveCallAppSnapshot& app, const SendKey& send, QWidget* parent = nullptr);
  QString text() const override;
  bool hasOwnIcon() const { return !own_icon_.isNull(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  PopoverText* label_;
  QPixmap own_icon_;
};

// A 30-pixel round button with an 18-pixel white icon and a tooltip that
// shows once the mouse has rested on it for 500 ms.
class PopoverRoundButton : public panels::RoundIconButton {
  Q_OBJECT
  Q_PROPERTY(QString tooltipText READ tooltipText)
 public:
  PopoverRoundButton(const QString& objectName, const QString& icon, const QString& tooltip,
                     std::optional<QColor> color, QWidget* parent = nullptr);
  ~PopoverRoundButton() override;
  QString tooltipText() const { return tooltip_; }
  void setOnTap(std::function<void()> onTap);

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void hideTooltip();

  QString tooltip_;
  std::unique_ptr<ClockTimer> tooltip_timer_;
};

// A capsule with a centred label (and a dot before it): the discard card's
// buttons, "Record" and "Join" in a meeting row, "Join" on the next meeting.
panels::PanelButton* popoverButton(const QString& objectName, const QString& text, QColor color, qreal fontSize,
                                   int height, int padding, std::function<void()> onTap, QWidget* parent,
                                   bool dot = false);

// Five bars that follow the input level while recording and lie flat while
// paused.
class PopoverLevelBars : public QWidget {
  Q_OBJECT
 public:
  PopoverLevelBars(ValueNotifier<double>& level, bool paused, QWidget* parent = nullptr);
  ~PopoverLevelBars() override;
  void setPaused(bool paused);
  bool paused() const { return paused_; }
  const std::array<double, 5>& values() const { return values_; }
  // The heights the bars are moving to, in pixels.
  std::array<double, 5> targetHeights() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void _syncTimer();
  void tick();

  ValueNotifier<double>& level_;
  ValueNotifier<double>::ListenerId listener_;
  bool paused_;
  std::array<double, 5> values_{};
  std::array<double, 5> from_{};
  double last_level_ = 0.0;
  std::optional<int64_t> last_change_ms_;
  std::unique_ptr<ClockTimer> timer_;
  // Each tick moves the bars to their new heights over 100 ms of the app's
  // clock, redrawn by a frame timer that runs only while they move.
  std::unique_ptr<ClockTimer> frame_timer_;
  int64_t moved_at_ms_ = 0;
  double progress() const;
};

class NextMeetingCard : public PopoverItem {
  Q_OBJECT
 public:
  NextMeetingCard(const TrayPopoverMeeting& meeting, const SendKey& send, QWidget* parent = nullptr);
  QString text() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool ongoing_;
  PopoverText* caption_;
  PopoverText* title_;
};

class InitialsStack : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString text READ text)
 public:
  InitialsStack(const std::vector<std::string>& attendees, QWidget* parent = nullptr);
  QString text() const;
  int circles() const { return static_cast<int>(circles_.size()); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::vector<QString> circles_;
};

class IconView : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString icon READ icon)
 public:
  IconView(const QString& objectName, const QString& icon, int size, QWidget* parent = nullptr);
  QString icon() const { return icon_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString icon_;
};

class MeetingRow : public PopoverItem {
  Q_OBJECT
 public:
  MeetingRow(const TrayPopoverMeeting& meeting, bool includeDate, const SendKey& send, QWidget* parent = nullptr);
  QString text() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  PopoverText* title_;
};

// A fixed piece of chrome: divider, row separator, gap, accent bar.
class Spacer : public QWidget {
  Q_OBJECT
 public:
  Spacer(const QString& objectName, int height, QColor line = Qt::transparent, int inset = 0,
         QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor line_;
  int inset_;
};

}  // namespace norvo::tray_popover
