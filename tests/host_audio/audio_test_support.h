#pragma once
// Shared pieces of the audio tests: an app-side channel end that records the
// host's events, and bounded waits on the event loop.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "audio/audio_recorder_host.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/method_channel.h"

namespace norvo::audio::testing {

// Runs the event loop until `done` holds or the time is up.
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

struct Event {
  std::string method;
  EncodableValue args;
};

// The app's end of a host channel ("com.norvoai/audio_recording" unless
// another is named).
class AppEnd {
 public:
  explicit AppEnd(BinaryMessenger* engine, const std::string& channel = kAudioRecordingChannel)
      : channel_(engine, channel) {
    channel_.setMethodCallHandler([this](const MethodCall& call, MethodReply reply) {
      log_.push_back({call.method, call.arguments});
      events_.push_back({call.method, call.arguments});
      reply.success();
    });
  }

  // Calls a method and waits for its answer; the reply is logged in order
  // with the events as "reply:<method>".
  MethodResult Call(const std::string& method, EncodableValue args = {}) {
    bool done = false;
    MethodResult result;
    channel_.invokeMethod(method, args, [&](const MethodResult& r) {
      result = r;
      done = true;
      log_.push_back({"reply:" + method, r.value});
    });
    PumpUntil([&] { return done; });
    return result;
  }

  // Sends without waiting; answers collect in `answers` in arrival order.
  void CallLater(const std::string& method, EncodableValue args = {}) {
    channel_.invokeMethod(method, args, [this](const MethodResult& r) { answers.push_back(r); });
  }
  std::vector<MethodResult> answers;

  std::vector<Event> Named(const std::string& method) const {
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.method == method) out.push_back(e);
    return out;
  }
  std::size_t Count(const std::string& method) const { return Named(method).size(); }
  bool WaitFor(const std::string& method, std::size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return PumpUntil([&] { return Count(method) >= count; }, timeout);
  }
  void Clear() {
    events_.clear();
    log_.clear();
  }
  const std::vector<Event>& log() const { return log_; }

 private:
  MethodChannel channel_;
  std::vector<Event> events_;
  std::vector<Event> log_;
};

inline std::string Message(const MethodResult& r) { return r.value.stringField("message").value_or("<none>"); }
inline bool Success(const MethodResult& r) { return r.value.boolField("success").value_or(false); }

inline const char* kSessionA = "0123456789abcdef01234567";
inline const char* kSessionB = "fedcba9876543210fedcba98";

}  // namespace norvo::audio::testing
