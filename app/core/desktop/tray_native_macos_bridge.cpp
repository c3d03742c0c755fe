#include "core/desktop/tray_native_macos_bridge.h"

#include <stdexcept>

#include "core/app_engine.h"

namespace norvo {

namespace {

BinaryMessenger* mainMessenger() {
  auto* context = AppEngine::context();
  if (!context) throw std::logic_error("the main engine has no host messenger");
  return context->messenger();
}

// Every failure (error reply, not implemented, no handler, a throw) is
// dropped: the tray and pill never report host failures.
QCoro::Task<> guardedInvoke(const MethodChannel& channel, std::string method, EncodableValue args) {
  try {
    (void)co_await channel.invokeMethod(std::move(method), std::move(args));
  } catch (...) {
  }
}

// The text key of an "action" message, when the argument has that shape.
const std::string* actionKey(const MethodCall& call) {
  if (!call.arguments.is<EncodableMap>()) return nullptr;
  const auto* key = call.arguments.field("key");
  return key ? key->getIf<std::string>() : nullptr;
}

}  // namespace

// The process-wide bridges are never destroyed: the host's messenger may be
// gone by the time static objects are torn down.
TrayNativeMacosBridge& TrayNativeMacosBridge::instance() {
  static auto* bridge = new TrayNativeMacosBridge(mainMessenger());
  return *bridge;
}

TrayNativeMacosBridge::TrayNativeMacosBridge(BinaryMessenger* messenger) : channel_(messenger, kChannel) {
  channel_.setMethodCallHandler([this](const MethodCall& call, MethodReply reply) { _handle(call, reply); });
}

TrayNativeMacosBridge::~TrayNativeMacosBridge() { channel_.setMethodCallHandler({}); }

void TrayNativeMacosBridge::_handle(const MethodCall& call, MethodReply reply) {
  if (call.method == "action") {
    if (const auto* key = actionKey(call); key && onAction) onAction(*key, call.arguments.get<EncodableMap>());
  } else if (call.method == "popoverOpened") {
    if (onPopoverOpened) onPopoverOpened();
  } else if (call.method == "popoverClosed") {
    if (onPopoverClosed) onPopoverClosed();
  }
  reply.success();
}

QCoro::Task<> TrayNativeMacosBridge::_invoke(std::string method, EncodableValue args) {
  return guardedInvoke(channel_, std::move(method), std::move(args));
}

QCoro::Task<> TrayNativeMacosBridge::pushState(EncodableMap state) { return _invoke("pushState", std::move(state)); }

QCoro::Task<> TrayNativeMacosBridge::setTooltip(std::string tooltip) {
  return _invoke("setTooltip", EncodableMap{{"tooltip", std::move(tooltip)}});
}

QCoro::Task<> TrayNativeMacosBridge::pushLevel(double level) {
  return _invoke("pushLevel", EncodableMap{{"level", level}});
}

QCoro::Task<> TrayNativeMacosBridge::disposeTray() { return _invoke("disposeTray"); }

QCoro::Task<bool> TrayNativeMacosBridge::isMainWindowEffectivelyVisible() {
  try {
    auto result = co_await channel_.invokeMethod("mainWindowEffectivelyVisible");
    if (result.kind != MethodResult::Kind::success) co_return false;
    const auto* visible = result.value.getIf<bool>();
    co_return visible && *visible;
  } catch (...) {
    co_return false;
  }
}

RecordingPillNativeBridge& RecordingPillNativeBridge::instance() {
  static auto* bridge = new RecordingPillNativeBridge(mainMessenger());
  return *bridge;
}

RecordingPillNativeBridge::RecordingPillNativeBridge(BinaryMessenger* messenger) : channel_(messenger, kChannel) {
  channel_.setMethodCallHandler([this](const MethodCall& call, MethodReply reply) { _handle(call, reply); });
}

RecordingPillNativeBridge::~RecordingPillNativeBridge() { channel_.setMethodCallHandler({}); }

void RecordingPillNativeBridge::_handle(const MethodCall& call, MethodReply reply) {
  if (call.method == "action") {
    if (const auto* key = actionKey(call); key && onAction) onAction(*key);
  } else if (call.method == "visibility" && call.arguments.is<EncodableMap>()) {
    pillVisible.setValue(call.arguments.boolField("visible").value_or(false));
  }
  reply.success();
}

QCoro::Task<> RecordingPillNativeBridge::_invoke(std::string method, EncodableValue args) {
  return guardedInvoke(channel_, std::move(method), std::move(args));
}

QCoro::Task<> RecordingPillNativeBridge::pushState(EncodableMap state) {
  return _invoke("pushState", std::move(state));
}
QCoro::Task<> RecordingPillNativeBridge::showPill() { return _invoke("show"); }
QCoro::Task<> RecordingPillNativeBridge::hidePill() { return _invoke("hide"); }
QCoro::Task<> RecordingPillNativeBridge::armCompletionToast() { return _invoke("armCompletionToast"); }
QCoro::Task<> RecordingPillNativeBridge::configureStrings(EncodableMap strings) {
  return _invoke("configureStrings", std::move(strings));
}

}  // namespace norvo
