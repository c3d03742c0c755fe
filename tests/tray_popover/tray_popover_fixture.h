#pragma once
// The host's end of "norvo/tray_popover" over the real messenger: it pushes
// states and levels the way the host relays them and records every call the
// popover makes. Time is a fake clock the test moves.

#include <QCoreApplication>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/event_loop.h"
#include "core/desktop/panels/tray_popover/tray_popover_bridge.h"
#include "support/clock.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/method_channel.h"

namespace norvo::testing {

class PopoverHost {
 public:
  PopoverHost() : channel_(link_.hostEnd(), kTrayPopoverChannel) {
    channel_.setMethodCallHandler([this](const MethodCall& call, MethodReply reply) {
      calls.push_back(call);
      reply.success();
    });
  }
  BinaryMessenger* engineEnd() { return link_.engineEnd(); }

  // Sends "setState" and waits for the popover's answer.
  MethodResult setState(EncodableValue state) { return call("setState", std::move(state)); }
  MethodResult level(EncodableValue args) { return call("level", std::move(args)); }
  MethodResult call(const std::string& method, EncodableValue args) {
    std::optional<MethodResult> result;
    channel_.invokeMethod(method, args, [&](const MethodResult& r) { result = r; });
    waitUntil([&] { return result.has_value(); }, 2000);
    return result.value_or(MethodResult{});
  }

  // The keys of the "action" calls so far, as "key" or "key (stays open)".
  std::vector<std::string> actions() {
    drainEvents();
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.method != "action") continue;
      const std::string key = c.arguments.stringField("key").value_or("<no key>");
      const bool close = c.arguments.boolField("closePopover").value_or(true);
      out.push_back(close ? key : key + " (stays open)");
    }
    return out;
  }
  std::vector<std::string> methods() {
    drainEvents();
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.method);
    return out;
  }

  std::vector<MethodCall> calls;

 private:
  MessengerLink link_;
  MethodChannel channel_;
};

// Installs a fake clock for the test's lifetime.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(int64_t startMs) : clock(startMs) { setAppClock(&clock); }
  ~ScopedFakeClock() { setAppClock(nullptr); }
  FakeClock clock;
};

// A meeting map as the tray service writes it.
inline EncodableMap meetingMap(const std::string& id, int64_t startMs, int64_t endMs, const std::string& title = "Sync") {
  return EncodableMap{{"id", id},          {"title", title},       {"startMs", startMs},
                      {"endMs", endMs},    {"meetingLink", nullptr}, {"isOngoing", false},
                      {"meetingType", nullptr}, {"attendees", EncodableList{}}};
}

}  // namespace norvo::testing
