/*
 * Holds the two process-wide channels to the host's native tray and recording pill. Each bridge is
 * made on its first instance() call against the main engine's messenger, installs its handler in
 * its constructor and removes it in its destructor; endInstance ends it. Outgoing calls go through
 * guardedInvoke, which drops every failure. Incoming calls become callbacks or the pill's
 * visibility value, and each is answered with success, except tray actions that arrive before
 * onAction is set.
 */
#include "core/desktop/tray_native_macos_bridge.h"

#include <stdexcept>

#include "core/app_engine.h"
#include "support/module_owned.h"

namespace norvo {

namespace {

BinaryMessenger* mainMessenger() {
  auto* context = AppEngine::context();
  // Asking for a bridge before the main engine exists throws rather than building one on a null
  // messenger.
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
  // A non-map argument or a non-text key gives null, so the action is ignored but still answered.
  if (!call.arguments.is<EncodableMap>()) return nullptr;
  const auto* key = call.arguments.field("key");
  return key ? key->getIf<std::string>() : nullptr;
}

}  // namespace

// The process-wide bridges end with the module (the composition root's
// shutdown), while the host's messenger still exists.
namespace {
ModuleOwned<TrayNativeMacosBridge>& trayBridgeSlot() {
  // The slot is allocated on first use and never deleted, so the bridge ends only through end().
  static auto* slot = new ModuleOwned<TrayNativeMacosBridge>();
  return *slot;
}
ModuleOwned<RecordingPillNativeBridge>& pillBridgeSlot() {
  static auto* slot = new ModuleOwned<RecordingPillNativeBridge>();
  return *slot;
}
}  // namespace

TrayNativeMacosBridge& TrayNativeMacosBridge::instance() {
  return trayBridgeSlot().get([] { return std::make_shared<TrayNativeMacosBridge>(mainMessenger()); });
}
void TrayNativeMacosBridge::endInstance() { trayBridgeSlot().end(); }

TrayNativeMacosBridge::TrayNativeMacosBridge(BinaryMessenger* messenger) : channel_(messenger, kChannel) {
  // The destructor clears this handler, so no call can reach a destroyed bridge through the
  // captured pointer.
  channel_.setMethodCallHandler([this](const MethodCall& call, MethodReply reply) { _handle(call, reply); });
}

TrayNativeMacosBridge::~TrayNativeMacosBridge() { channel_.setMethodCallHandler({}); }

void TrayNativeMacosBridge::_handle(const MethodCall& call, MethodReply reply) {
  if (call.method == "action" && !onAction) {
    // Nobody acts on keys yet (the tray service has not started): the host
    // learns so, and quits by itself when it asked for the quit.
    reply.notImplemented();
    return;
  }
  // The whole argument map goes along with the key, so the callback can read other fields.
  if (call.method == "action") {
    if (const auto* key = actionKey(call); key && onAction) onAction(*key, call.arguments.get<EncodableMap>());
  } else if (call.method == "popoverOpened") {
    if (onPopoverOpened) onPopoverOpened();
  } else if (call.method == "popoverClosed") {
    if (onPopoverClosed) onPopoverClosed();
  }
  // Popover notices with no callback, and unknown methods, are answered with success as well.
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

// Any failure, an error reply, a non-bool value or a throw, reads as not visible.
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
  return pillBridgeSlot().get([] { return std::make_shared<RecordingPillNativeBridge>(mainMessenger()); });
}
void RecordingPillNativeBridge::endInstance() { pillBridgeSlot().end(); }

RecordingPillNativeBridge::RecordingPillNativeBridge(BinaryMessenger* messenger) : channel_(messenger, kChannel) {
  channel_.setMethodCallHandler([this](const MethodCall& call, MethodReply reply) { _handle(call, reply); });
}

RecordingPillNativeBridge::~RecordingPillNativeBridge() { channel_.setMethodCallHandler({}); }

void RecordingPillNativeBridge::_handle(const MethodCall& call, MethodReply reply) {
  if (call.method == "action") {
    // The pill's callback gets only the key.
    if (const auto* key = actionKey(call); key && onAction) onAction(*key);
  } else if (call.method == "visibility" && call.arguments.is<EncodableMap>()) {
    // A missing or non-bool "visible" reads as hidden; a non-map argument leaves the value
    // unchanged.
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
