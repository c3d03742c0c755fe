#include "call_state/call_state_host.h"

#include <QDebug>
#include <thread>

#include "platform/atspi_accessibility_tree.h"
#include "platform/process_table.h"
#include "platform/diagnostics.h"

namespace norvo::call_state {

namespace {

CallStateHost* g_host = nullptr;

EncodableValue SetMuteReply(const SetMuteResult& r) {
  return EncodableMap{{"ok", r.ok}, {"state", std::string(MuteStateText(r.state))}};
}

}  // namespace

// One watcher's state, shared by the GUI thread and its worker. `active` is
// only touched on the GUI thread: a reading that arrives after a stop finds
// it false and is dropped.
struct CallStateHost::Watch {
  std::string appId;
  platform::StopSignal stop;
  bool active = true;
};

CallStateHost::CallStateHost(BinaryMessenger* messenger, QObject* dispatchTarget, Options options)
    : treeFactory_(options.treeFactory ? std::move(options.treeFactory) : platform::AtspiTreeFactory()),
      sleep_(options.sleep ? std::move(options.sleep) : Sleeper([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); })),
      watchInterval_(options.watchInterval),
      queue_(dispatchTarget ? dispatchTarget : &pump_, kCallStateDispatchEvent),
      channel_(messenger, kCallStateChannel) {
  pump_.SetQueue(&queue_);
  channel_.setMethodCallHandler([this](const MethodCall& call, MethodReply reply) { HandleMethodCall(call, std::move(reply)); });
}

CallStateHost::~CallStateHost() {
  channel_.setMethodCallHandler({});
  StopWatching();
  workers_.JoinAll();
  queue_.DetachTarget();
  if (g_host == this) g_host = nullptr;
}

CallStateHost* CallStateHost::Create(BinaryMessenger* messenger, QObject* window) {
  if (g_host) return g_host;
  g_host = new CallStateHost(messenger, window, {});
  if (window) {
    PlatformTaskQueue* queue = &g_host->queue_;
    // Tied to the host's own pump: a host that ends before the window (the
    // main window ends it with the engine) takes the connection with it.
    QObject::connect(window, &QObject::destroyed, &g_host->pump_, [queue] { queue->DetachTarget(); });
  }
  return g_host;
}

void CallStateHost::DrainDispatch() {
  if (g_host) g_host->queue_.Drain();
}

void CallStateHost::Dispatch(std::function<void()> callback) { queue_.Post(std::move(callback)); }

void CallStateHost::HandleMethodCall(const MethodCall& call, MethodReply reply) {
  const std::string& m = call.method;
  const std::string appId = platform::AsciiLower(call.arguments.stringField("appId").value_or(""));

  if (m == "supportedApps") {
    EncodableList apps;
    for (const auto& [id, rule] : MuteButtonRules()) apps.emplace_back(id);
    reply.success(apps);
  } else if (m == "isAccessibilityTrusted" || m == "requestAccessibility") {
    reply.success(true);
  } else if (m == "ensureAccessibility") {
    reply.success(EncodableMap{{"trusted", true}, {"proceed", true}});
  } else if (m == "prepare") {
    RunJob(
        [appId](platform::AccessibilityTree& tree) {
          if (const MuteButtonRule* rule = RuleFor(appId)) FindMuteButton(tree, appId, *rule);
          return EncodableValue();
        },
        EncodableValue(), std::move(reply));
  } else if (m == "readMuteState") {
    RunJob([appId](platform::AccessibilityTree& tree) { return EncodableValue(MuteStateText(ReadMuteState(tree, appId))); },
           EncodableValue(MuteStateText(MuteState::unknown)), std::move(reply));
  } else if (m == "setMute") {
    const bool muted = call.arguments.boolField("muted").value_or(true);
    RunJob([appId, muted, sleep = sleep_](
               platform::AccessibilityTree& tree) { return SetMuteReply(SetMuteState(tree, appId, muted, sleep)); },
           SetMuteReply({}), std::move(reply));
  } else if (m == "startWatching") {
    StartWatching(appId);
    reply.success();
  } else if (m == "stopWatching") {
    StopWatching();
    reply.success();
  } else if (m == "restorePinnedApps") {
    // The app asks for it on every quit. This host never pins a meeting
    // app's microphone (it does not serve "selectInputDevice"), so there is
    // nothing to restore: done.
    reply.success();
  } else {
    reply.notImplemented();
  }
}

void CallStateHost::RunJob(std::function<EncodableValue(platform::AccessibilityTree&)> work, EncodableValue fallback,
                           MethodReply reply) {
  const bool started = workers_.Start([this, work = std::move(work), reply] {
    EncodableValue result;
    if (auto tree = treeFactory_()) result = work(*tree);
    Dispatch([reply, result] { reply.success(result); });
  });
  if (!started) {
    qCWarning(lcHostMonitor).noquote() << "[call_state] no worker thread could be started";
    reply.success(fallback);
  }
}

void CallStateHost::StartWatching(const std::string& appId) {
  StopWatching();
  auto watch = std::make_shared<Watch>();
  watch->appId = appId;
  watch_ = watch;
  const bool started = workers_.Start([this, watch] {
    auto tree = treeFactory_();
    bool first = true;
    MuteState last = MuteState::unknown;
    while (!watch->stop.stopped()) {
      const MuteState now = tree ? ReadMuteState(*tree, watch->appId) : MuteState::unknown;
      if (!first && now != last && !watch->stop.stopped()) {
        Dispatch([this, watch, now] {
          if (!watch->active) return;
          channel_.invokeMethod("muteChanged",
                                EncodableMap{{"appId", watch->appId}, {"state", std::string(MuteStateText(now))}},
                                nullptr);
        });
      }
      first = false;
      last = now;
      if (!watch->stop.WaitFor(watchInterval_)) break;
    }
  });
  if (!started) {
    qCWarning(lcHostMonitor).noquote() << "[call_state] no watcher thread could be started";
    watch_.reset();
  }
}

void CallStateHost::StopWatching() {
  if (!watch_) return;
  // The old watcher ends by itself (within one reading) and is joined later;
  // the GUI thread does not wait for a reading that may be slow.
  watch_->active = false;
  watch_->stop.Stop();
  watch_.reset();
}

}  // namespace norvo::call_state
