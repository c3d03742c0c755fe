/*
 * Layers method calls over the binary messenger. A call is encoded with StandardMethodCodec, sent
 * on the channel's name, and its reply envelope is decoded back into a MethodResult. A handler
 * receives a MethodReply whose shared state sends at most one answer; a reply dropped without an
 * answer sends an empty envelope, which the caller decodes as not implemented. The coroutine form
 * of invokeMethod wraps the callback form in an awaitable.
 */
#include "toolkit/method_channel.h"

namespace norvo {

// Shared by every copy of one MethodReply, so the default answer is sent only when the last copy
// is destroyed.
struct MethodReply::State {
  BinaryMessenger::Reply reply;
  bool answered = false;
  ~State() {
    // An empty envelope is the not-implemented reply.
    if (!answered && reply) reply(QByteArray());
  }
  // The first answer wins; any later answer is dropped without a sign.
  void send(const QByteArray& bytes) {
    if (answered) return;
    answered = true;
    if (reply) reply(bytes);
  }
};

MethodReply::MethodReply(BinaryMessenger::Reply reply) : state_(std::make_shared<State>()) {
  state_->reply = std::move(reply);
}

void MethodReply::success(const EncodableValue& value) const {
  state_->send(StandardMethodCodec::encodeSuccessEnvelope(value));
}

void MethodReply::error(const std::string& code, const std::string& message, const EncodableValue& details) const {
  state_->send(StandardMethodCodec::encodeErrorEnvelope(code, message, details));
}

void MethodReply::notImplemented() const { state_->send(QByteArray()); }

bool MethodReply::answered() const { return state_->answered; }

MethodChannel::MethodChannel(BinaryMessenger* messenger, std::string name)
    : messenger_(messenger), name_(std::move(name)) {}

// An error result gives its code and message. Every other kind, success included, gets the
// missing-implementation text.
std::string failureText(const MethodResult& result, const std::string& channel, const std::string& method) {
  if (result.kind == MethodResult::Kind::error)
    return "PlatformException(" + result.errorCode + ", " + result.errorMessage + ")";
  return "MissingPluginException(No implementation found for method " + method + " on channel " + channel + ")";
}

void MethodChannel::invokeMethod(const std::string& method, const EncodableValue& arguments,
                                 ResultCallback callback) const {
  // With no callback, no reply function is passed on, and whatever the other side answers is
  // discarded.
  BinaryMessenger::Reply reply;
  if (callback) {
    // Malformed reply bytes become a decode_error result, so the callback is always called and no
    // CodecError leaves the messenger's reply.
    reply = [callback = std::move(callback)](const QByteArray& bytes) {
      MethodResult result;
      try {
        result = StandardMethodCodec::decodeEnvelope(bytes);
      } catch (const CodecError& e) {
        result = MethodResult::error("decode_error", e.what());
      }
      callback(result);
    };
  }
  messenger_->send(name_, StandardMethodCodec::encodeMethodCall({method, arguments}), std::move(reply));
}

QCoro::Task<MethodResult> MethodChannel::invokeMethod(std::string method, EncodableValue arguments) const {
  // Copy what the call needs: the channel object may go away while we wait.
  BinaryMessenger* messenger = messenger_;
  std::string name = name_;
  // Named locals, not temporaries inside the co_await expression: g++ 12
  // mishandles the lifetime of such temporaries.
  CallbackAwaitable<MethodResult>::Start start = [messenger, name, method, arguments](
                                                     std::function<void(MethodResult)> done) {
    // A temporary channel built from the copied messenger and name is enough, because the callback
    // form captures nothing of the channel object.
    MethodChannel(messenger, name).invokeMethod(method, arguments, [done](const MethodResult& r) { done(r); });
  };
  CallbackAwaitable<MethodResult> awaitable(std::move(start));
  // Resumes once done is called with the decoded result.
  MethodResult result = co_await awaitable;
  co_return result;
}

void MethodChannel::setMethodCallHandler(Handler handler) const {
  // A null handler removes the channel's registration with the messenger.
  if (!handler) {
    messenger_->setMessageHandler(name_, {});
    return;
  }
  messenger_->setMessageHandler(
      name_, [handler = std::move(handler)](const QByteArray& message, BinaryMessenger::Reply reply) {
        MethodCall call;
        try {
          call = StandardMethodCodec::decodeMethodCall(message);
        } catch (const CodecError& e) {
          // An undecodable call is answered with decode_error, and the handler is not called.
          MethodReply(std::move(reply)).error("decode_error", e.what());
          return;
        }
        // The handler takes the reply over; if it lets the reply go without answering, the State
        // destructor sends not-implemented.
        handler(call, MethodReply(std::move(reply)));
      });
}

}  // namespace norvo
