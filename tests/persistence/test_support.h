#pragma once
// Shared by the persistence tests: running a task to its end with a bounded
// wait, moving a fake clock only while something waits on it.

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <exception>
#include <optional>

#include "data/services/connectivity_monitor.h"
#include "network_core/http_transport.h"
#include "support/clock.h"
#include "toolkit/callback_awaitable.h"

#include <map>
#include <vector>

namespace norvo::testing {

// Runs `task` until it completes (at most `timeoutMs` of real time). While
// the task waits, `clock` (when given) is moved on whenever one of its timers
// is pending. Rethrows what the task threw; fails when it did not finish.
template <typename T>
T runTask(QCoro::Task<T> task, FakeClock* clock = nullptr, int timeoutMs = 15000) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  QEventLoop loop;
  auto wrapper = [&]() -> QCoro::Task<> {
    try {
      result.emplace(co_await std::move(task));
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
    loop.quit();
  }();
  QTimer pump;
  QObject::connect(&pump, &QTimer::timeout, [&] {
    if (clock && clock->activeTimers() > 0) clock->advance(500);
  });
  pump.start(2);
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  if (!done) loop.exec();
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("task did not finish in time");
  return std::move(*result);
}

inline void runTask(QCoro::Task<> task, FakeClock* clock = nullptr, int timeoutMs = 15000) {
  runTask<bool>([](QCoro::Task<> t) -> QCoro::Task<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)), clock, timeoutMs);
}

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

// A network-state facility whose kinds and notifications the test sets.
class FakeNetworkState final : public NetworkState {
 public:
  std::vector<ConnectionKind> kinds{ConnectionKind::wifi};
  QCoro::Task<std::vector<ConnectionKind>> currentKinds() override { co_return kinds; }
  int subscribe(Listener l) override {
    listeners[++nextId] = std::move(l);
    return nextId;
  }
  void unsubscribe(int id) override { listeners.erase(id); }
  void notify(std::vector<ConnectionKind> k) {
    kinds = k;
    auto copy = listeners;
    for (auto& [id, l] : copy) l(k);
  }
  std::map<int, Listener> listeners;
  int nextId = 0;
};

// Answers every request with `status`, at once or, when `hold` is set, only
// when the test releases it.
class ScriptedTransport final : public HttpTransport {
 public:
  int status = 200;
  bool hold = false;
  std::vector<HttpRequest> requests;
  std::vector<std::function<void(HttpResponse)>> held;
  QCoro::Task<HttpResponse> send(HttpRequest request) override {
    requests.push_back(request);
    if (!hold) co_return answer(status);
    co_return co_await CallbackAwaitable<HttpResponse>(
        [this](std::function<void(HttpResponse)> done) { held.push_back(std::move(done)); });
  }
  void release(size_t i, int withStatus) { held.at(i)(answer(withStatus)); }
  static HttpResponse answer(int s) {
    HttpResponse r;
    r.status = s;
    return r;
  }
};

}  // namespace norvo::testing
