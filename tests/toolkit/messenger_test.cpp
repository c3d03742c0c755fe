/*
 * Tests BinaryMessenger and MethodChannel over a MessengerLink joining a host end and an engine
 * end. Messages and replies are delivered only when the Qt event loop runs, in one FIFO queue.
 * Calls with no handler or no answer yield notImplemented, and only the first answer to a call
 * counts. Undecodable calls get decode_error without reaching the handler. pumpUntil and pumpAll
 * drive the loop.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include "toolkit/method_channel.h"

using namespace norvo;

namespace {

// Runs the event loop until `done` or a bounded time has passed.
template <typename F>
bool pumpUntil(F done, int maxMs = 2000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < maxMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

void pumpAll() {
  // Twenty passes, so a reply posted while a message is handled is also delivered before the
  // checks.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

}  // namespace

TEST(BinaryMessenger, DeliveryIsQueuedAndFifoWithRepliesInTheSameQueue) {
  MessengerLink link;
  std::vector<std::string> trace;
  link.engineEnd()->setMessageHandler("ch", [&](const QByteArray& msg, BinaryMessenger::Reply reply) {
    trace.push_back("handle " + msg.toStdString());
    reply("re " + msg);
  });
  link.hostEnd()->send("ch", "1", [&](const QByteArray& r) { trace.push_back(r.toStdString()); });
  link.hostEnd()->send("ch", "2", [&](const QByteArray& r) { trace.push_back(r.toStdString()); });
  trace.push_back("sent");
  EXPECT_EQ(trace, std::vector<std::string>{"sent"});  // nothing ran inside send
  pumpAll();
  // Both messages were queued before either reply, so they are handled first.
  EXPECT_EQ(trace, (std::vector<std::string>{"sent", "handle 1", "handle 2", "re 1", "re 2"}));
}

TEST(BinaryMessenger, UnhandledChannelAnswersNotImplemented) {
  MessengerLink link;
  std::optional<MethodResult> result;
  MethodChannel channel(link.hostEnd(), "nobody.listens");
  // The result arrives through the callback during pumping, as notImplemented because no handler
  // is set for this channel.
  channel.invokeMethod("anything", EncodableValue(), [&](const MethodResult& r) { result = r; });
  ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
  EXPECT_EQ(result->kind, MethodResult::Kind::notImplemented);
}

TEST(MethodChannel, CallsReachTheHandlerAndRepliesComeBack) {
  MessengerLink link;
  MethodChannel host(link.hostEnd(), "com.example/test");
  MethodChannel app(link.engineEnd(), "com.example/test");
  std::optional<MethodReply> pending;
  host.setMethodCallHandler([&](const MethodCall& call, MethodReply reply) {
    if (call.method == "echo") {
      reply.success(call.arguments);
    } else if (call.method == "fail") {
      reply.error("oops", "it failed");
    } else if (call.method == "later") {
      pending = reply;  // answered after the handler returned
    }
    // anything else: the reply is dropped unanswered -> not implemented
  });

  auto call = [&](const std::string& method) {
    // waitFor runs the event loop until the call's task completes, so each call returns its result
    // directly.
    return QCoro::waitFor(app.invokeMethod(method, EncodableValue(int64_t{5})));
  };
  MethodResult echo = call("echo");
  EXPECT_TRUE(echo.isSuccess());
  EXPECT_EQ(echo.value, EncodableValue(int64_t{5}));

  MethodResult fail = call("fail");
  EXPECT_EQ(fail.kind, MethodResult::Kind::error);
  EXPECT_EQ(fail.errorCode, "oops");

  EXPECT_EQ(call("unknown").kind, MethodResult::Kind::notImplemented);

  std::optional<MethodResult> late;
  app.invokeMethod("later", EncodableValue(), [&](const MethodResult& r) { late = r; });
  ASSERT_TRUE(pumpUntil([&] { return pending.has_value(); }));
  pending->success(EncodableValue("done"));
  // Only the first answer reaches the caller, so late ends as "done".
  pending->success(EncodableValue("ignored second answer"));
  ASSERT_TRUE(pumpUntil([&] { return late.has_value(); }));
  EXPECT_EQ(late->value, EncodableValue("done"));
}

TEST(MethodChannel, UndecodableCallGetsADecodeErrorAndNeverReachesTheHandler) {
  MessengerLink link;
  bool handled = false;
  MethodChannel(link.hostEnd(), "ch").setMethodCallHandler([&](const MethodCall&, MethodReply) { handled = true; });
  std::optional<MethodResult> result;
  // Raw bytes bypass the codec, and the reply is an encoded error envelope decoded here.
  link.engineEnd()->send("ch", QByteArray("\x63garbage"), [&](const QByteArray& r) {
    result = StandardMethodCodec::decodeEnvelope(r);
  });
  ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
  EXPECT_FALSE(handled);
  EXPECT_EQ(result->kind, MethodResult::Kind::error);
  EXPECT_EQ(result->errorCode, "decode_error");
}

TEST(BinaryMessenger, MessagesQueuedForADestroyedLinkAreDropped) {
  bool handled = false;
  {
    MessengerLink link;
    link.engineEnd()->setMessageHandler("ch", [&](const QByteArray&, BinaryMessenger::Reply) { handled = true; });
    // The link is destroyed before any pump, so the queued delivery must be dropped.
    link.hostEnd()->send("ch", "x");
  }
  pumpAll();
  EXPECT_FALSE(handled);
}
