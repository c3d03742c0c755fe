/*
 * Talks to the host over the call-state method channel about the mute state of call apps: which
 * apps are supported, reading and setting mute, watching for changes, choosing an input device and
 * restoring pinned apps. One instance lives in a module-owned slot, created on first use with the
 * engine's messenger, which may be absent. The host's "muteChanged" calls are passed, on a later
 * event-loop turn, to the listeners registered through watch. A shared _alive flag, cleared by the
 * destructor, guards queued deliveries, code resumed after a request and the closures that end a
 * watch.
 */
#include "core/recording/disclosure/channel_mute_controller.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "core/app_engine.h"
#include "support/clock.h"
#include "support/logging.h"
#include "support/module_owned.h"
#include "support/tasks.h"
#include "support/text.h"
#include "toolkit/callback_awaitable.h"
#include "toolkit/method_channel.h"

namespace norvo {
namespace {

// Anything other than the strings "muted" and "unmuted", including a missing value, is unknown.
MuteState muteStateOf(const EncodableValue& value) {
  const auto* text = value.getIf<std::string>();
  if (text && *text == "muted") return MuteState::muted;
  if (text && *text == "unmuted") return MuteState::unmuted;
  return MuteState::unknown;
}

// Success needs a map whose "ok" field is true; any other reply shape counts as failure.
bool replyOk(const EncodableValue& value) { return value.is<EncodableMap>() && value.boolField("ok") == true; }

// Sends one request; the reply value, or nothing after logging `failLog` and
// the failure.
QCoro::Task<std::optional<EncodableValue>> request(BinaryMessenger* messenger, std::string method,
                                                   EncodableValue arguments, std::string failLog) {
  // Without a messenger every request only logs and yields nothing, so callers get their failure
  // values.
  if (!messenger) {
    logLine(failLog + "the call-state channel is not available");
    co_return std::nullopt;
  }
  MethodChannel channel(messenger, ChannelMuteController::kChannelName);
  auto call = channel.invokeMethod(method, std::move(arguments));
  const MethodResult result = co_await std::move(call);
  if (!result.isSuccess()) {
    logLine(failLog + failureText(result, ChannelMuteController::kChannelName, method));
    co_return std::nullopt;
  }
  co_return result.value;
}

}  // namespace

namespace {
ModuleOwned<ChannelMuteController>& controllerSlot() {
  // Allocated with new and never deleted, so the slot outlives static destruction at exit.
  static auto* slot = new ModuleOwned<ChannelMuteController>();
  return *slot;
}
}  // namespace

ChannelMuteController& ChannelMuteController::instance() {
  return controllerSlot().get([] {
    // With no engine context the controller gets a null messenger and works in its no-channel
    // mode.
    return std::make_shared<ChannelMuteController>(AppEngine::context() ? AppEngine::context()->messenger() : nullptr);
  });
}

void ChannelMuteController::endInstance() { controllerSlot().end(); }

ChannelMuteController::ChannelMuteController(BinaryMessenger* messenger) : _messenger(messenger) {
  if (!_messenger) return;
  // The handler captures this; the destructor clears it so no host call reaches a destroyed
  // controller.
  MethodChannel(_messenger, kChannelName).setMethodCallHandler([this](const MethodCall& call, MethodReply reply) {
    _onCall(call, reply);
  });
}

ChannelMuteController::~ChannelMuteController() {
  *_alive = false;
  if (_messenger) MethodChannel(_messenger, kChannelName).setMethodCallHandler({});
}

void ChannelMuteController::_onCall(const MethodCall& call, const MethodReply& reply) {
  if (call.method == "muteChanged") {
    const EncodableValue* state = call.arguments.field("state");
    const MuteState next = state ? muteStateOf(*state) : MuteState::unknown;
    // Listeners hear it on a later turn, never inside the host's delivery.
    std::weak_ptr<bool> alive = _alive;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, alive, next] {
          auto a = alive.lock();
          if (!a || !*a) return;
          // A listener that removes itself or another listener cannot break the loop, since it
          // runs over a copy; the count check skips listeners removed during delivery.
          auto listeners = _muteChanges;
          for (const auto& [id, listener] : listeners)
            if (_muteChanges.count(id)) listener(next);
        },
        Qt::QueuedConnection);
  }
  // "accessibilityGranted" and anything else: nothing to do.
  reply.success();
}

QCoro::Task<> ChannelMuteController::init() {
  auto alive = _alive;
  auto call = request(_messenger, "supportedApps", EncodableValue(), "CallState: supportedApps failed: ");
  const auto reply = co_await std::move(call);
  // A controller ended during the await is left untouched, and a failed request keeps the previous
  // set.
  if (!*alive || !reply) co_return;
  std::set<std::string> apps;
  if (const auto* list = reply->getIf<EncodableList>())
    for (const auto& entry : *list)
      if (const auto* text = entry.getIf<std::string>()) apps.insert(asciiLower(*text));
  _supportedApps = std::move(apps);
}

bool ChannelMuteController::supports(const std::string& appId) const {
  return _supportedApps.count(asciiLower(appId)) > 0;
}

QCoro::Task<MuteState> ChannelMuteController::read(std::string appId) {
  auto call = request(_messenger, "readMuteState", EncodableMap{{"appId", appId}},
                      "CallState: readMuteState(" + appId + ") failed: ");
  const auto reply = co_await std::move(call);
  // A failed request reads as unknown, the same as an unrecognised reply.
  co_return reply ? muteStateOf(*reply) : MuteState::unknown;
}

QCoro::Task<bool> ChannelMuteController::setMuted(std::string appId, bool muted) {
  auto call = request(_messenger, "setMute", EncodableMap{{"appId", appId}, {"muted", muted}},
                      "CallState: setMute(" + appId + ", " + (muted ? "true" : "false") + ") failed: ");
  const auto reply = co_await std::move(call);
  co_return reply && replyOk(*reply);
}

std::function<void()> ChannelMuteController::watch(std::string appId, std::function<void(MuteState)> onChange) {
  // Ids only grow, so ending a watch twice erases nothing and sends nothing the second time.
  const int id = _nextListener++;
  _muteChanges[id] = std::move(onChange);
  // Only the most recent watched app is remembered; startWatching is sent on every watch.
  _watchedApp = appId;
  startDetached(
      [](BinaryMessenger* messenger, std::string app) -> QCoro::Task<> {
        auto call = request(messenger, "startWatching", EncodableMap{{"appId", app}},
                            "CallState: startWatching(" + app + ") failed: ");
        co_await std::move(call);
      }(_messenger, appId),
      "startWatching");
  std::weak_ptr<bool> alive = _alive;
  return [this, alive, id, appId] {
    auto a = alive.lock();
    if (!a || !*a || !_muteChanges.erase(id)) return;
    // stopWatching goes out only if this watch's app is still the watched one. Example: watch A,
    // then watch B, then end A: A's listener goes, but B keeps being watched.
    if (_watchedApp != appId) return;
    _watchedApp.reset();
    // Errors of the stop are of no interest to anyone.
    if (_messenger) MethodChannel(_messenger, kChannelName).invokeMethod("stopWatching", EncodableValue(), nullptr);
  };
}

// True only when the host answers with a map whose "ok" is true.
QCoro::Task<bool> ChannelMuteController::selectInputDevice(std::string appId, std::string deviceName) {
  auto call = request(_messenger, "selectInputDevice", EncodableMap{{"appId", appId}, {"deviceName", deviceName}},
                      "CallState: selectInputDevice(" + appId + ") failed: ");
  const auto reply = co_await std::move(call);
  co_return reply && replyOk(*reply);
}

QCoro::Task<> ChannelMuteController::restorePinnedApps() {
  static const std::string kFail = "CallState: restorePinnedApps failed: ";
  if (!_messenger) {
    logLine(kFail + "the call-state channel is not available");
    co_return;
  }
  // The host may never answer: the first of the reply and the time-out wins.
  BinaryMessenger* messenger = _messenger;
  // Shared so that the start closure and this coroutine both hold the timer; it is stopped once an
  // answer arrives.
  auto timer = std::shared_ptr<ClockTimer>(appClock().createTimer());
  CallbackAwaitable<std::optional<MethodResult>>::Start start =
      [messenger, timer](std::function<void(std::optional<MethodResult>)> done) {
        // Whichever of the reply and the timer comes first resumes the coroutine; the flag turns
        // the later one into a no-op.
        auto fired = std::make_shared<bool>(false);
        auto finish = [fired, done](std::optional<MethodResult> r) {
          if (*fired) return;
          *fired = true;
          done(std::move(r));
        };
        timer->start(kRestorePinnedTimeoutMs, false, [finish] { finish(std::nullopt); });
        MethodChannel(messenger, kChannelName)
            .invokeMethod("restorePinnedApps", EncodableValue(), [finish](const MethodResult& r) { finish(r); });
      };
  CallbackAwaitable<std::optional<MethodResult>> answer(std::move(start));
  const std::optional<MethodResult> result = co_await answer;
  timer->stop();
  // A missing result means the timer won; a host failure is logged with the channel's failure
  // text.
  if (!result)
    logLine(kFail + "timed out after 4 s");
  else if (!result->isSuccess())
    logLine(kFail + failureText(*result, kChannelName, "restorePinnedApps"));
}

}  // namespace norvo
