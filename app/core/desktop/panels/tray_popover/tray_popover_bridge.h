#pragma once
// The popover engine's end of "norvo/tray_popover": the snapshot the view
// draws (replaced whole by every "setState"), the last input level, and the
// view's presses sent back to the host as "action".

#include <string>

#include "core/desktop/panels/panel_bridge.h"
#include "core/desktop/panels/tray_popover/tray_popover_snapshot.h"

namespace norvo {

inline constexpr const char* kTrayPopoverChannel = "norvo/tray_popover";

class TrayPopoverBridge : public SnapshotPanelBridge<TrayPopoverSnapshot> {
 public:
  explicit TrayPopoverBridge(BinaryMessenger* messenger, Clock& clock = appClock());

  // The engine's bridge while one lives.
  static TrayPopoverBridge* instance();

  // {"key": key, "closePopover": !keepOpen}; nobody waits for the reply. The
  // host hides the popover after the action unless it is asked to stay open.
  void sendAction(const std::string& key, bool keepOpen = false) const;
};

}  // namespace norvo
