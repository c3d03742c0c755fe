#pragma once
// Bounded waits on the event loop, for tests of any part (host or app).

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

namespace norvo::testing {

// Processes events until `pred` holds (bounded).
template <typename Pred>
bool waitUntil(Pred pred, int timeoutMs = 10000) {
  if (pred()) return true;
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (pred()) loop.quit();
  });
  poll.start(1);
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  loop.exec();
  return pred();
}

// Lets the events already queued (channel deliveries, bus events, detached
// steps) be delivered, without waiting for any clock.
inline void drainEvents(int rounds = 20) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace norvo::testing
