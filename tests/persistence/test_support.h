#pragma once
// Shared by the persistence tests: fakes of the network state and transport.

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <exception>
#include <optional>

#include "common/test_support.h"
#include "data/services/connectivity_monitor.h"
#include "network_core/http_transport.h"
#include "support/clock.h"
#include "toolkit/callback_awaitable.h"

#include <map>
#include <vector>

namespace norvo::testing {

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
