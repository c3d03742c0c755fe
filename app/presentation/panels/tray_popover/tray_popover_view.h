#pragma once
// The tray popover's one screen: a fixed header over a scrolling body drawn
// from the bridge's snapshot. Every press goes back through the bridge as an
// action key; the view itself keeps only presentation state (hover, the
// discard confirmation, the level bars, a one-second clock).

#include <QWidget>
#include <memory>

#include "core/desktop/panels/tray_popover/tray_popover_bridge.h"
#include "presentation/panels/tray_popover/tray_popover_format.h"
#include "support/clock.h"

class QScrollArea;
class QVBoxLayout;

namespace norvo::tray_popover {

class PopoverText;
class PopoverLevelBars;
class PopoverRoundButton;

// Start recording, the disclosure notice, the recording card or its discard
// confirmation. Lives as long as the user is signed in, so a confirmation
// that is showing survives every state update.
class RecordingSection : public QWidget {
  Q_OBJECT
 public:
  RecordingSection(TrayPopoverBridge& bridge, QWidget* parent = nullptr);
  void setSnapshot(const TrayPopoverSnapshot& snapshot);
  bool confirmingDiscard() const { return confirming_discard_; }
  RecordingSectionKind kind() const { return kind_; }

 private:
  void rebuild();
  void setConfirming(bool confirming);
  QWidget* buildCard();
  QWidget* buildConfirmCard();
  void updateCard();

  TrayPopoverBridge& bridge_;
  TrayPopoverSnapshot snapshot_;
  bool confirming_discard_ = false;
  RecordingSectionKind kind_ = RecordingSectionKind::hidden;
  bool built_ = false;
  QWidget* content_ = nullptr;
  PopoverLevelBars* bars_ = nullptr;
  PopoverRoundButton* pause_ = nullptr;
  bool pause_shows_resume_ = false;
};

class TrayPopoverView : public QWidget {
  Q_OBJECT
 public:
  explicit TrayPopoverView(TrayPopoverBridge& bridge, QWidget* parent = nullptr);
  ~TrayPopoverView() override;

  // The body's rows, top to bottom (tests walk them).
  QWidget* body() const { return body_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void _buildBody();
  void _buildMeetingRows(const TrayPopoverSnapshot& snapshot);
  void refreshTimeTexts();
  void send(const std::string& key, bool keepOpen = false);

  TrayPopoverBridge& bridge_;
  SnapshotNotifier<TrayPopoverSnapshot>::ListenerId listener_;
  PopoverText* version_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* body_ = nullptr;
  QVBoxLayout* body_layout_ = nullptr;
  RecordingSection* recording_ = nullptr;
  std::unique_ptr<ClockTimer> clock_;
};

// The engine's root: makes the bridge before anything draws, then the view.
class TrayPopoverApp : public QWidget {
  Q_OBJECT
 public:
  explicit TrayPopoverApp(BinaryMessenger* messenger, QWidget* parent = nullptr);
  ~TrayPopoverApp() override;
  TrayPopoverBridge& bridge() { return *bridge_; }
  TrayPopoverView* view() const { return view_; }

 private:
  std::unique_ptr<TrayPopoverBridge> bridge_;
  TrayPopoverView* view_;
};

}  // namespace norvo::tray_popover
