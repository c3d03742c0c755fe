/*
 * Gives the popover engine its bridge: "level" messages are clamped to 0..1 and ignored without a
 * "level" key, and actions ask the host to close the popover unless keepOpen is set.
 */
#include "core/desktop/panels/tray_popover/tray_popover_bridge.h"

namespace norvo {

TrayPopoverBridge::TrayPopoverBridge(BinaryMessenger* messenger, Clock& clock)
    : SnapshotPanelBridge(messenger,
                          {kTrayPopoverChannel, "[TrayPopover]", "level", /*clampLevel=*/true, /*levelRequired=*/true},
                          clock) {}

TrayPopoverBridge* TrayPopoverBridge::instance() {
  return static_cast<TrayPopoverBridge*>(PanelBridge::onChannel(kTrayPopoverChannel));
}

void TrayPopoverBridge::sendAction(const std::string& key, bool keepOpen) const {
  send("action", EncodableMap{{"key", key}, {"closePopover", !keepOpen}});
}

}  // namespace norvo
