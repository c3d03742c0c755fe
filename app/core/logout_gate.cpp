/*
 * Keeps one process-wide gate that each running logout holds closed. close() counts a hold and
 * tags it with the current generation; releasing the last counted hold empties the waiter list and
 * completes each waiter on a later turn of the event loop. awaitOpen() queues a Completer and
 * checks again after each wake. Resetting for tests bumps the generation, so holds made earlier no
 * longer count when released.
 */
#include "core/logout_gate.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <memory>
#include <utility>
#include <vector>

#include "support/completer.h"

namespace norvo {

namespace {

struct GateState {
  int holds = 0;
  // Starts at 1, so no real hold carries the 0 of a default-made one.
  uint64_t generation = 1;
  std::vector<std::shared_ptr<Completer<bool>>> waiters;
};

GateState& gate() {
  static GateState state;
  return state;
}

void wakeWaiters() {
  // Swapped out first: a waiter that queues itself while these are woken lands in the fresh list.
  auto waiters = std::exchange(gate().waiters, {});
  if (waiters.empty()) return;
  auto wake = [waiters = std::move(waiters)] {
    for (const auto& w : waiters) w->complete(true);
  };
  // Queued on the app's event loop, so waiters never run inside the release; with no application
  // object they run at once.
  if (auto* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, std::move(wake), Qt::QueuedConnection);
  else
    wake();
}

}  // namespace

LogoutGate::Hold& LogoutGate::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // This hold's own count goes first, then it takes the other's.
    release();
    generation_ = other.generation_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void LogoutGate::Hold::release() {
  if (!std::exchange(held_, false)) return;
  auto& g = gate();
  // A hold from before a reset, or a count already at zero, changes nothing.
  if (generation_ != g.generation || g.holds == 0) return;
  if (--g.holds == 0) wakeWaiters();
}

LogoutGate::Hold LogoutGate::close() {
  auto& g = gate();
  ++g.holds;
  return Hold(g.generation);
}

bool LogoutGate::isClosed() { return gate().holds > 0; }

QCoro::Task<> LogoutGate::awaitOpen() {
  // Another logout may have begun by the time a waiter goes on.
  while (isClosed()) {
    auto waiter = std::make_shared<Completer<bool>>();
    gate().waiters.push_back(waiter);
    auto opened = waiter->future();
    co_await std::move(opened);
  }
}

void LogoutGate::resetForTesting() {
  auto& g = gate();
  ++g.generation;
  g.holds = 0;
  wakeWaiters();
}

}  // namespace norvo
