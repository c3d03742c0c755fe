#pragma once
// The popover engine's end of "norvo/tray_popover": it owns the snapshot the
// view draws (replaced whole by every "setState") and the last input level,
// and sends the view's presses back to the host as "action".

#include <memory>
#include <string>

#include "core/desktop/panels/tray_popover/tray_popover_snapshot.h"
#include "support/value_notifier.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/method_channel.h"

namespace norvo {

inline constexpr const char* kTrayPopoverChannel = "norvo/tray_popover";

// Compared by identity, so every decoded state notifies, even an equal one.
using TrayPopoverSnapshotPtr = std::shared_ptr<const TrayPopoverSnapshot>;

class TrayPopoverBridge {
 public:
  // Installs the channel handler and says "ready", not awaited; the host
  // answers with the state it holds.
  explicit TrayPopoverBridge(BinaryMessenger* messenger);
  ~TrayPopoverBridge();
  TrayPopoverBridge(const TrayPopoverBridge&) = delete;
  TrayPopoverBridge& operator=(const TrayPopoverBridge&) = delete;

  ValueNotifier<TrayPopoverSnapshotPtr>& snapshot() { return snapshot_; }
  ValueNotifier<double>& level() { return level_; }

  // {"key": key, "closePopover": !keepOpen}; nobody waits for the reply.
  void sendAction(const std::string& key, bool keepOpen = false);

  // The state shown before the host sends one: signed out, nothing scheduled.
  static TrayPopoverSnapshotPtr emptySnapshot();

 private:
  void _handleCall(const MethodCall& call, MethodReply reply);

  ValueNotifier<TrayPopoverSnapshotPtr> snapshot_;
  ValueNotifier<double> level_{0.0};
  // Each complaint about the host's maps once per engine: the host repeats
  // the same map at every push.
  PanelDecodeLog decode_log_{"[TrayPopover]"};
  std::unique_ptr<HandledChannel> channel_;
};

}  // namespace norvo
