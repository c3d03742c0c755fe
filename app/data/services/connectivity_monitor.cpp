/*
 * Decides whether the service is reachable by pairing the platform's network state with an HTTP
 * probe. A process-wide Shared record holds the network-state handle, the transport, the probe URL
 * and the answer listeners; it is created on first use and never destroyed. Each
 * ConnectivityMonitor subscribes to its NetworkState, and every change, like the first check, runs
 * _handleConnectivityChange, which probes only when a usable link is present, then commits the
 * result and reports it to the answer listeners. Two numberings drop late answers: latestCheck_
 * guards each monitor's own state, and the shared check counter guards what answer listeners hear.
 * checkOnline is a static one-off answer that feeds the same stream.
 */
#include "data/services/connectivity_monitor.h"

#include <QNetworkInformation>
#include <QObject>
#include <map>

#include "network_core/http_transport.h"
#include "support/input_limits.h"
#include "support/logging.h"
#include "support/tasks.h"

namespace norvo {

// Gives each kind its lower-case name; the trailing return covers a value outside the enumerators,
// such as one cast from an integer.
std::string toString(ConnectionKind kind) {
  switch (kind) {
    case ConnectionKind::mobile: return "mobile";
    case ConnectionKind::wifi: return "wifi";
    case ConnectionKind::ethernet: return "ethernet";
    case ConnectionKind::vpn: return "vpn";
    case ConnectionKind::bluetooth: return "bluetooth";
    case ConnectionKind::other: return "other";
    case ConnectionKind::none: return "none";
    case ConnectionKind::unknown: return "unknown";
  }
  return "unknown";
}

namespace {

class QtNetworkState final : public NetworkState {
 public:
  // Loads Qt's default network-information backend; when none loads, info_ stays null, no signals
  // are connected and every query reports unknown.
  QtNetworkState() {
    QNetworkInformation::loadDefaultBackend();
    info_ = QNetworkInformation::instance();
    if (!info_) return;
    // Both Qt signals share one handler that reads the state afresh, so listeners get the current
    // kinds rather than a signal argument; using context_ as the receiver ties the connections to
    // this object's lifetime.
    auto notify = [this] {
      const auto kinds = current();
      auto listeners = listeners_;  // a listener may unsubscribe
      for (auto& [id, l] : listeners) l(kinds);
    };
    QObject::connect(info_, &QNetworkInformation::reachabilityChanged, &context_, notify);
    QObject::connect(info_, &QNetworkInformation::transportMediumChanged, &context_, notify);
  }
  QCoro::Task<std::vector<ConnectionKind>> currentKinds() override { co_return current(); }
  int subscribe(Listener listener) override {
    // Ids start at 1 and are never reused, so zero or a negative id never names a subscription.
    listeners_[++nextId_] = std::move(listener);
    return nextId_;
  }
  void unsubscribe(int id) override { listeners_.erase(id); }

 private:
  // Returns one kind: unknown without a backend, none when Qt reports Disconnected, otherwise the
  // transport medium; any medium not listed maps to unknown, which hasRealConnection treats as
  // worth a probe.
  std::vector<ConnectionKind> current() const {
    if (!info_) return {ConnectionKind::unknown};
    using R = QNetworkInformation::Reachability;
    if (info_->reachability() == R::Disconnected) return {ConnectionKind::none};
    using M = QNetworkInformation::TransportMedium;
    switch (info_->transportMedium()) {
      case M::Ethernet: return {ConnectionKind::ethernet};
      case M::WiFi: return {ConnectionKind::wifi};
      case M::Cellular: return {ConnectionKind::mobile};
      case M::Bluetooth: return {ConnectionKind::bluetooth};
      default: return {ConnectionKind::unknown};
    }
  }
  QNetworkInformation* info_ = nullptr;
  QObject context_;
  std::map<int, Listener> listeners_;
  int nextId_ = 0;
};

struct Shared {
  std::shared_ptr<NetworkState> state;
  std::shared_ptr<HttpTransport> transport;
  QUrl probeUrl = QUrl(QStringLiteral(NORVO_REACHABILITY_URL));
  // The answer stream: checks are numbered as they start; an answer reports
  // only when no check that started later has reported already.
  uint64_t nextCheck = 0;
  uint64_t reportedCheck = 0;
  std::map<int, ConnectivityMonitor::AnswerListener> answerListeners;
  int nextListener = 0;
};
Shared& shared() {
  // No static destructor: the network state holds QObjects of the engine.
  static auto* s = new Shared();
  return *s;
}

// A link counts when any kind is mobile, wifi, ethernet or unknown; vpn, bluetooth, other and none
// do not, so {bluetooth} gives false and the monitor goes offline without probing; an empty list
// also gives false.
bool hasRealConnection(const std::vector<ConnectionKind>& kinds) {
  for (ConnectionKind k : kinds)
    if (k == ConnectionKind::mobile || k == ConnectionKind::wifi || k == ConnectionKind::ethernet ||
        k == ConnectionKind::unknown)
      return true;
  return false;
}

// Numbers every check process-wide from 1, so the initial reportedCheck of 0 lets the first answer
// through.
uint64_t startCheck() { return ++shared().nextCheck; }

// Drops an answer whose check is not newer than the last one reported: if checks 3 and 4 start and
// 4 answers first, reportedCheck becomes 4 and the late answer of 3 is discarded. Listeners run
// from a copy, and one that an earlier listener unsubscribed is skipped.
void reportAnswer(uint64_t check, bool online) {
  Shared& s = shared();
  if (check <= s.reportedCheck) return;
  s.reportedCheck = check;
  auto listeners = s.answerListeners;  // a listener may unsubscribe
  for (auto& [id, l] : listeners)
    if (s.answerListeners.count(id)) l(online);
}

}  // namespace

// These ids are separate from the NetworkState subscription ids and start at 1.
int ConnectivityMonitor::subscribeAnswers(AnswerListener listener) {
  const int id = ++shared().nextListener;
  shared().answerListeners[id] = std::move(listener);
  return id;
}

void ConnectivityMonitor::unsubscribeAnswers(int id) { shared().answerListeners.erase(id); }

std::shared_ptr<NetworkState> createPlatformNetworkState() { return std::make_shared<QtNetworkState>(); }

// Builds the platform state lazily on first call, and again after endShared has reset it.
std::shared_ptr<NetworkState> ConnectivityMonitor::sharedNetworkState() {
  if (!shared().state) shared().state = createPlatformNetworkState();
  return shared().state;
}
void ConnectivityMonitor::setSharedNetworkState(std::shared_ptr<NetworkState> state) {
  shared().state = std::move(state);
}
void ConnectivityMonitor::setTransport(std::shared_ptr<HttpTransport> transport) {
  shared().transport = std::move(transport);
}
void ConnectivityMonitor::setProbeUrl(QUrl url) { shared().probeUrl = std::move(url); }
// The probe URL and answer listeners stay; a later sharedNetworkState call creates a fresh
// platform state.
void ConnectivityMonitor::endShared() {
  shared().state.reset();
  shared().transport.reset();
}

// alive_ is shared with running coroutines so that, when they resume, they can tell the monitor
// was destroyed.
ConnectivityMonitor::ConnectivityMonitor(std::shared_ptr<NetworkState> networkState)
    : networkState_(std::move(networkState)), alive_(std::make_shared<bool>(true)) {}

// Clearing the flag makes any coroutine still awaiting a probe return without touching this
// object.
ConnectivityMonitor::~ConnectivityMonitor() {
  *alive_ = false;
  if (subscription_ >= 0) networkState_->unsubscribe(subscription_);
}

// Each call replaces the callbacks and starts a fresh check but subscribes only once; the
// subscription's lambda captures this and is removed by stopMonitoring or the destructor.
void ConnectivityMonitor::startMonitoring(std::function<void()> onConnected, std::function<void()> onDisconnected) {
  onConnected_ = std::move(onConnected);
  onDisconnected_ = std::move(onDisconnected);
  startDetached(_checkConnectivity(), "Connectivity check");
  if (subscription_ < 0) {
    subscription_ = networkState_->subscribe([this](std::vector<ConnectionKind> kinds) {
      startDetached(_handleConnectivityChange(std::move(kinds)), "Connectivity change");
    });
  }
  logLine(lcRecording(), LogLevel::debug, "Connectivity monitoring started");
}

// isOnline_ keeps its last value here; only the subscription ends.
void ConnectivityMonitor::stopMonitoring() {
  if (subscription_ >= 0) {
    networkState_->unsubscribe(subscription_);
    subscription_ = -1;
  }
  // Checks still waiting for their probe must not report after the stop.
  ++latestCheck_;
  logLine(lcRecording(), LogLevel::debug, "Connectivity monitoring stopped");
}

QCoro::Task<> ConnectivityMonitor::_checkConnectivity() {
  const auto alive = alive_;
  std::vector<ConnectionKind> kinds;
  try {
    kinds = co_await networkState_->currentKinds();
  } catch (const std::exception& e) {
    if (!*alive) co_return;
    logLine(std::string("Error checking connectivity: ") + e.what());
    // Bumping latestCheck_ voids any probe still in flight; isOnline_ is then cleared directly
    // rather than through commit, so onDisconnected is not called.
    ++latestCheck_;
    isOnline_ = false;
    co_return;
  }
  if (!*alive) co_return;
  co_await _handleConnectivityChange(std::move(kinds));
}

// Takes a per-monitor check number and a process-wide answer number before awaiting; after the
// probe, the result reaches neither the state nor the answer listeners if the monitor died or a
// newer check or stopMonitoring moved latestCheck_ on. The no-link branch does not await, so it
// cannot be overtaken and commits at once.
QCoro::Task<> ConnectivityMonitor::_handleConnectivityChange(std::vector<ConnectionKind> kinds) {
  const auto alive = alive_;
  const uint64_t check = ++latestCheck_;
  const uint64_t answer = startCheck();
  if (hasRealConnection(kinds)) {
    const bool online = co_await probe();
    if (!*alive || check != latestCheck_) co_return;  // a newer check owns the state
    // Being online is the usual state; its loss is what the console shows.
    logLine(lcNorvo(), online ? LogLevel::debug : LogLevel::info,
            online ? "Internet connection available" : "Network connected but no internet access");
    commit(online);
    reportAnswer(answer, online);
  } else {
    logLine("No internet connection");
    commit(false);
    reportAnswer(answer, false);
  }
}

// Callbacks fire only on transitions: online after offline calls onConnected, offline after online
// calls onDisconnected, and a repeated value calls neither. Since isOnline_ starts false, a first
// offline result is silent.
void ConnectivityMonitor::commit(bool online) {
  const bool previous = isOnline_;
  isOnline_ = online;
  if (online && !previous && onConnected_) onConnected_();
  if (!online && previous && onDisconnected_) onDisconnected_();
}

// A transport set with setTransport wins over the library's shared one; the body is capped by the
// input limit, and any status other than 200, redirects included, counts as unreachable.
QCoro::Task<bool> ConnectivityMonitor::probe() {
  auto transport = shared().transport ? shared().transport : QtHttpTransport::shared();
  HttpRequest req;
  req.url = shared().probeUrl;
  req.timeoutMs = 3000;
  req.maxBodyBytes = input_limits::kReachabilityAnswerBytes;
  const HttpResponse res = co_await transport->send(std::move(req));
  co_return res.status == 200;
}

// Unlike the monitor, it probes whenever the first kind is not none, even for an empty list or
// bluetooth alone, and it reports through the same answer stream; an exception while reading the
// state or probing ends as false.
QCoro::Task<bool> ConnectivityMonitor::checkOnline() {
  const uint64_t answer = startCheck();
  bool online = false;
  try {
    const auto kinds = co_await sharedNetworkState()->currentKinds();
    if (kinds.empty() || kinds.front() != ConnectionKind::none) online = co_await probe();
  } catch (const std::exception& e) {
    logLine(std::string("Error checking online status: ") + e.what());
    online = false;
  }
  reportAnswer(answer, online);
  co_return online;
}

}  // namespace norvo
