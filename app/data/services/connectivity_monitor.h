#pragma once
// Whether the service is reachable: a one-off answer (`checkOnline`) and a
// monitor that confirms every network change with a reachability probe and
// reports only transitions.

#include <QCoroTask>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace norvo {

class HttpTransport;

// `unknown`: connected, but the platform cannot tell over what (common on
// Linux); the probe decides.
enum class ConnectionKind { mobile, wifi, ethernet, vpn, bluetooth, other, none, unknown };

std::string toString(ConnectionKind kind);

// The platform's network-state facility.
class NetworkState {
 public:
  using Listener = std::function<void(std::vector<ConnectionKind>)>;
  virtual ~NetworkState() = default;
  virtual QCoro::Task<std::vector<ConnectionKind>> currentKinds() = 0;
  // Returns a subscription id for `unsubscribe`.
  virtual int subscribe(Listener listener) = 0;
  virtual void unsubscribe(int id) = 0;
};

// Over QNetworkInformation. Without a usable backend it reports `unknown`,
// leaving the decision to the probe.
std::shared_ptr<NetworkState> createPlatformNetworkState();

class ConnectivityMonitor {
 public:
  explicit ConnectivityMonitor(std::shared_ptr<NetworkState> networkState);
  ~ConnectivityMonitor();
  ConnectivityMonitor(const ConnectivityMonitor&) = delete;
  ConnectivityMonitor& operator=(const ConnectivityMonitor&) = delete;

  void startMonitoring(std::function<void()> onConnected, std::function<void()> onDisconnected);
  void stopMonitoring();
  bool isOnline() const { return isOnline_; }

  // One answer now: false when the first reported kind is none, otherwise
  // the probe's answer. Never throws.
  static QCoro::Task<bool> checkOnline();

  // GET of the reachability page: true only for status 200 within 3 s.
  static QCoro::Task<bool> probe();

  // Every answer the process gets to "is the service reachable" (each
  // `checkOnline` and each monitor's check), so that whoever shows the
  // connection follows the same answers that pause and resume the uploads.
  // Only the newest check reports: an older one that answers late is
  // dropped. Listeners are called at once, on the event loop.
  using AnswerListener = std::function<void(bool online)>;
  static int subscribeAnswers(AnswerListener listener);
  static void unsubscribeAnswers(int id);

  // Process-wide parts (tests replace them): the shared network-state handle,
  // the transport and the probe URL (a build setting by default).
  static std::shared_ptr<NetworkState> sharedNetworkState();
  static void setSharedNetworkState(std::shared_ptr<NetworkState> state);
  static void setTransport(std::shared_ptr<HttpTransport> transport);
  static void setProbeUrl(QUrl url);
  // Lets go of the shared network-state handle and transport (the composition
  // root, at shutdown).
  static void endShared();

 private:
  QCoro::Task<> _checkConnectivity();
  QCoro::Task<> _handleConnectivityChange(std::vector<ConnectionKind> kinds);
  void commit(bool online);

  std::shared_ptr<NetworkState> networkState_;
  int subscription_ = -1;
  bool isOnline_ = false;
  // Each check takes the next number; only the newest check's result may
  // change state, so an older probe that answers late cannot undo a newer one.
  uint64_t latestCheck_ = 0;
  std::function<void()> onConnected_;
  std::function<void()> onDisconnected_;
  std::shared_ptr<bool> alive_;
};

}  // namespace norvo
