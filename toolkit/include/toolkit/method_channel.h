#pragma once
// A named method channel over a BinaryMessenger: calls with arguments, and a
// reply that is a success value, an error or "not implemented".

#include <QCoroTask>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "toolkit/binary_messenger.h"
#include "toolkit/callback_awaitable.h"
#include "toolkit/standard_method_codec.h"

namespace norvo {

// Answers one incoming call. Copies share the answer: only the first of
// success/error/notImplemented is sent, later ones are ignored. A call whose
// replies are all dropped unanswered gets "not implemented".
class MethodReply {
 public:
  explicit MethodReply(BinaryMessenger::Reply reply);
  void success(const EncodableValue& value = {}) const;
  void error(const std::string& code, const std::string& message = {}, const EncodableValue& details = {}) const;
  void notImplemented() const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The text of a failed call's result for logs: "PlatformException(code,
// message)" for an error, "MissingPluginException(...)" for not implemented.
std::string failureText(const MethodResult& result, const std::string& channel, const std::string& method);

class MethodChannel {
 public:
  using Handler = std::function<void(const MethodCall& call, MethodReply reply)>;
  using ResultCallback = std::function<void(const MethodResult&)>;

  MethodChannel(BinaryMessenger* messenger, std::string name);

  const std::string& name() const { return name_; }
  BinaryMessenger* messenger() const { return messenger_; }

  // Sends a call; the callback (optional) gets the decoded reply. A reply that
  // cannot be decoded arrives as an error with code "decode_error".
  void invokeMethod(const std::string& method, const EncodableValue& arguments, ResultCallback callback) const;
  // The awaitable form for the app's coroutines.
  QCoro::Task<MethodResult> invokeMethod(std::string method, EncodableValue arguments = {}) const;

  // An empty handler removes it. A call that cannot be decoded is answered
  // with the error "decode_error" and never reaches the handler.
  void setMethodCallHandler(Handler handler) const;

 private:
  BinaryMessenger* messenger_;
  std::string name_;
};

// A channel whose calls go to one handler for as long as the channel object
// lives.
class HandledChannel : public MethodChannel {
 public:
  HandledChannel(BinaryMessenger* messenger, std::string name, Handler handler)
      : MethodChannel(messenger, std::move(name)) {
    setMethodCallHandler(std::move(handler));
  }
  ~HandledChannel() { setMethodCallHandler({}); }
  HandledChannel(const HandledChannel&) = delete;
  HandledChannel& operator=(const HandledChannel&) = delete;
};

}  // namespace norvo
