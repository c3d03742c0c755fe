#pragma once
// The meeting popup's only view: one alert card (header with the product
// mark, title, subtitle and close button; a headline; up to three buttons)
// drawn from the bridge's snapshot. After every new snapshot it reports the
// card's height so the host can size the panel (it measures while the panel
// is still hidden), then "stateApplied". It never hides anything itself: the
// host does after every press.

#include <QRect>
#include <QString>
#include <QWidget>
#include <memory>
#include <vector>

#include "core/desktop/panels/meeting_detected_popup_bridge.h"

namespace norvo {

namespace panels {
class PanelButton;
class PanelText;
class RoundIconButton;
}  // namespace panels

inline constexpr int kMeetingPopupWidth = 380;

enum class PopupButtonLayout { none, tripleRow, stacked, pairRow };
enum class PopupPress { takeNotes, secondary, tertiary, dismiss };

struct PopupButtonEntry {
  QString objectName;  // "primaryButton", "secondaryButton", "tertiaryButton", "skipButton"
  QString label;
  bool primary = false;
  PopupPress press = PopupPress::dismiss;
  bool operator==(const PopupButtonEntry&) const = default;
};

// What the card shows for one alert.
struct MeetingPopupContent {
  QString title;
  QString subtitle;  // empty: no subtitle
  QString headline;  // empty: no headline
  PopupButtonLayout layout = PopupButtonLayout::none;
  std::vector<PopupButtonEntry> buttons;  // left to right, or top to bottom
};
MeetingPopupContent meetingPopupContent(const MeetingDetectedSnapshot& snapshot);

// Where everything goes on a card `width` wide.
struct MeetingPopupGeometry {
  QRect mark;
  QRect title;
  QRect subtitle;  // empty when there is none
  QRect close;
  QRect headline;  // empty when there is none
  std::vector<QRect> buttons;
  int height = 0;
};

class MeetingDetectedPopupView : public QWidget {
  Q_OBJECT
 public:
  explicit MeetingDetectedPopupView(std::shared_ptr<MeetingDetectedPopupBridge> bridge, QWidget* parent = nullptr);
  ~MeetingDetectedPopupView() override;

  const MeetingPopupContent& content() const { return content_; }
  MeetingPopupGeometry geometryFor(int width) const;
  // The width the card is laid out at: the panel's, or the popup's width
  // before the host has sized the view.
  int cardWidth() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild(const MeetingDetectedSnapshot& snapshot);
  void place();
  void measureAndReport();
  void press(PopupPress press);

  std::shared_ptr<MeetingDetectedPopupBridge> bridge_;
  int listener_ = 0;
  MeetingPopupContent content_;
  QWidget* card_;
  panels::PanelText* title_;
  panels::PanelText* subtitle_;
  panels::PanelText* headline_;
  panels::RoundIconButton* close_;
  // Kept across snapshots, so a press that is under way when a new state
  // arrives still lands.
  std::vector<panels::PanelButton*> buttons_;
};

}  // namespace norvo
