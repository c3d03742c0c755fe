#pragma once
// One end of a method channel played by a test: records every call the other
// side makes and answers it with success; sends calls and waits for replies.
// Host tests play a panel engine with it, panel-engine tests play the host.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/event_loop.h"
#include "toolkit/method_channel.h"

namespace norvo {
// Readable values in failure messages.
inline void PrintTo(const EncodableValue& value, std::ostream* os) { *os << value.debugString(); }
}  // namespace norvo

namespace norvo::testing {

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

}  // namespace norvo::testing
