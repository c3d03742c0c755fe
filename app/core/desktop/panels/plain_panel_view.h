#pragma once
// A stand-in for the panel views (meeting popup, tray popover, recording
// pill) until they are drawn for real: it says "ready" on its panel's channel,
// shows the last state it was sent as plain text and, for the popup, reports
// its height whenever it shows a new state or is asked to measure itself.

#include <QLabel>
#include <memory>
#include <string>

#include "toolkit/binary_messenger.h"
#include "toolkit/method_channel.h"

namespace norvo {

class PlainPanelView : public QLabel {
  Q_OBJECT
 public:
  PlainPanelView(BinaryMessenger* messenger, std::string channel, bool reportsHeight);
  ~PlainPanelView() override;

 private:
  void ReportHeight();

  std::unique_ptr<HandledChannel> channel_;
  bool reports_height_;
};

}  // namespace norvo
