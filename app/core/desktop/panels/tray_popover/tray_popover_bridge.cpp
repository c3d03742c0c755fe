#include "core/desktop/panels/tray_popover/tray_popover_bridge.h"

#include <algorithm>
#include <cmath>


namespace norvo {

TrayPopoverSnapshotPtr TrayPopoverBridge::emptySnapshot() { return std::make_shared<const TrayPopoverSnapshot>(); }

TrayPopoverBridge::TrayPopoverBridge(BinaryMessenger* messenger) : snapshot_(emptySnapshot()) {
  channel_ = std::make_unique<HandledChannel>(
      messenger, kTrayPopoverChannel, [this](const MethodCall& call, MethodReply reply) { _handleCall(call, reply); });
  channel_->invokeMethod("ready", EncodableValue(), nullptr);
}

TrayPopoverBridge::~TrayPopoverBridge() = default;

void TrayPopoverBridge::sendAction(const std::string& key, bool keepOpen) {
  channel_->invokeMethod("action", EncodableMap{{"key", key}, {"closePopover", !keepOpen}}, nullptr);
}

void TrayPopoverBridge::_handleCall(const MethodCall& call, MethodReply reply) {
  if (call.method == "setState") {
    if (const auto* map = call.arguments.getIf<EncodableMap>())
      snapshot_.setValue(
          std::make_shared<const TrayPopoverSnapshot>(TrayPopoverSnapshot::fromState(PanelStateReader(*map, decode_log_))));
    return reply.success();
  }
  if (call.method == "level") {
    if (const EncodableValue* v = call.arguments.field("level")) {
      std::optional<double> number;
      if (const auto* d = v->getIf<double>()) number = *d;
      if (const auto* i = v->getIf<int32_t>()) number = *i;
      if (const auto* i = v->getIf<int64_t>()) number = static_cast<double>(*i);
      // NaN is no level at all; clamping would turn it into one.
      if (number && !std::isnan(*number)) level_.setValue(std::clamp(*number, 0.0, 1.0));
    }
    return reply.success();
  }
  reply.success();
}

}  // namespace norvo
