#pragma once
// What the panel tests share: the stand-in module's panel engines, a channel
// end that records what the host sends and answers it, and a settings folder
// of the test's own.

#include <gtest/gtest.h>

#include <QLibrary>
#include <QSettings>
#include <QStandardPaths>
#include <ostream>
#include <string>
#include <vector>

#include "common/event_loop.h"
#include "panels/panel_window.h"
#include "support/clock.h"
#include "toolkit/engine.h"
#include "toolkit/method_channel.h"

namespace norvo {
// Readable values in failure messages.
inline void PrintTo(const EncodableValue& value, std::ostream* os) { *os << value.debugString(); }
}  // namespace norvo

namespace norvo::testing {

inline EngineProject StandInProject() {
  EngineProject project;
  project.appLibraryPath = QStringLiteral(HOST_TEST_APP_PATH);
  return project;
}

// The context of the stand-in module's engine last started at `entry`.
inline EngineContext* StandInContext(const char* entry) {
  QLibrary module(QStringLiteral(HOST_TEST_APP_PATH));
  using Lookup = EngineContext* (*)(const char*);
  auto lookup = reinterpret_cast<Lookup>(module.resolve("fake_engine_context"));
  return lookup ? lookup(entry) : nullptr;
}

// The engine's end of the messenger of the stand-in engine last started at
// `entry` (the panel's own Messenger() is the host's end).
inline BinaryMessenger* EngineEnd(const char* entry) {
  EngineContext* context = StandInContext(entry);
  EXPECT_NE(context, nullptr) << entry;
  return context ? context->messenger() : nullptr;
}

// One end of a channel, playing an engine: records every call the host makes
// and answers it with success; sends calls to the host and keeps the replies.
class ChannelEnd {
 public:
  ChannelEnd(BinaryMessenger* messenger, std::string name)
      : channel_(messenger, std::move(name), [this](const MethodCall& call, MethodReply reply) {
          calls.push_back(call);
          reply.success();
        }) {}

  // Sends and waits for the reply.
  MethodResult Call(const std::string& method, const EncodableValue& arguments = {}) {
    std::optional<MethodResult> result;
    channel_.invokeMethod(method, arguments, [&](const MethodResult& r) { result = r; });
    EXPECT_TRUE(waitUntil([&] { return result.has_value(); }, 5000)) << method;
    return result.value_or(MethodResult::error("no_reply"));
  }

  int Count(const std::string& method) const {
    int n = 0;
    for (const auto& c : calls) n += c.method == method;
    return n;
  }
  // Arguments of the last call of `method`, or null.
  EncodableValue Last(const std::string& method) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->method == method) return it->arguments;
    return {};
  }

  std::vector<MethodCall> calls;

 private:
  HandledChannel channel_;
};

// Settings of this test run only (QSettings follows the test-mode folders).
inline void UseTestSettings() {
  QStandardPaths::setTestModeEnabled(true);
  QSettings(QStringLiteral("norvo"), QStringLiteral("norvo")).remove(QStringLiteral("recording_pill"));
}

}  // namespace norvo::testing
