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
    // A named awaitable: g++ 12 mishandles temporaries inside co_await.
    CallbackAwaitable<HttpResponse> answered(
        [this](std::function<void(HttpResponse)> done) { held.push_back(std::move(done)); });
    co_return co_await answered;
  }
  void release(size_t i, int withStatus) { held.at(i)(answer(withStatus)); }
  static HttpResponse answer(int s) {
    HttpResponse r;
    r.status = s;
    return r;
  }
};

// The connectivity monitor answered by the fakes above while this lives:
// online is a network kind plus a probe answered 200.
struct FakeConnectivity {
  FakeConnectivity() {
    ConnectivityMonitor::setSharedNetworkState(net);
    ConnectivityMonitor::setTransport(transport);
    ConnectivityMonitor::setProbeUrl(QUrl("http://127.0.0.1:9/reachability"));
  }
  ~FakeConnectivity() {
    ConnectivityMonitor::setTransport(nullptr);
    ConnectivityMonitor::setSharedNetworkState(nullptr);
    ConnectivityMonitor::setProbeUrl(QUrl(QStringLiteral(NORVO_REACHABILITY_URL)));
  }
  void setOnline(bool online) {
    net->kinds = {online ? ConnectionKind::wifi : ConnectionKind::none};
    transport->status = online ? 200 : 503;
  }

  std::shared_ptr<FakeNetworkState> net = std::make_shared<FakeNetworkState>();
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
};

}  // namespace norvo::testing
