/*
 * Tests that EventBus delivers through the Qt event queue rather than inside fire. Each listener
 * hears only its own event type, in firing order. Nothing is kept for listeners added later, and a
 * cancelled or destroyed subscription hears nothing. A listener that throws is logged and the
 * others still run.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "support/event_bus.h"
#include "support/logging.h"

using namespace norvo;

namespace {
struct Ping {
  int n;
};
struct Pong {};
void pumpAll() {
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
}
}  // namespace

TEST(EventBus, DeliversLaterInFiringOrderToListenersOfThatTypeOnly) {
  EventBus bus;
  std::vector<std::string> trace;
  auto a = bus.on<Ping>([&](const Ping& p) { trace.push_back("ping " + std::to_string(p.n)); });
  auto b = bus.on<Pong>([&](const Pong&) { trace.push_back("pong"); });
  bus.fire(Ping{1});
  bus.fire(Pong{});
  bus.fire(Ping{2});
  // "fired" must come first in the trace, so no listener ran inside fire.
  trace.push_back("fired");
  pumpAll();
  EXPECT_EQ(trace, (std::vector<std::string>{"fired", "ping 1", "pong", "ping 2"}));
}

TEST(EventBus, NothingIsBufferedForLaterListenersAndCancelledListenersHearNothing) {
  EventBus bus;
  int heard = 0;
  bus.fire(Ping{1});
  pumpAll();
  auto sub = bus.on<Ping>([&](const Ping&) { ++heard; });
  pumpAll();
  EXPECT_EQ(heard, 0);  // the earlier event was lost, not replayed

  bus.fire(Ping{2});
  // Ping{2} is already queued here, and cancelling before the pump must still keep it from sub.
  sub.cancel();
  pumpAll();
  EXPECT_EQ(heard, 0);  // cancelled before delivery

  {
    auto scoped = bus.on<Ping>([&](const Ping&) { ++heard; });
    bus.fire(Ping{3});
    pumpAll();
  }
  // scoped was destroyed with its block: Ping{3} counted once and Ping{4} reaches nobody, so heard
  // ends at 1.
  bus.fire(Ping{4});
  pumpAll();
  EXPECT_EQ(heard, 1);  // the subscription ended with its scope
}

TEST(EventBus, AListenerThatThrowsDoesNotStopOthers) {
  EventBus bus;
  LogCapture logs;
  int heard = 0;
  auto bad = bus.on<Ping>([](const Ping&) { throw std::runtime_error("boom"); });
  auto good = bus.on<Ping>([&](const Ping&) { ++heard; });
  // fire only queues, so the throw happens during pumping, where "boom" is expected in the log and
  // the second listener still counts.
  EXPECT_NO_THROW(bus.fire(Ping{1}));
  pumpAll();
  EXPECT_EQ(heard, 1);
  EXPECT_TRUE(logs.contains("boom"));
}
