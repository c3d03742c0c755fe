/*
 * Drives ConnectivityMonitor through a fake network state and a scripted probe transport. It
 * checks that callbacks fire only when reachability changes, that stale or late probe answers
 * change nothing, and that checkOnline probes a real local HTTP page. SetUp installs the fakes as
 * the monitor's shared transport and network state. TearDown clears them and restores the build's
 * reachability URL, so one test's settings do not leak into the next. Each test builds its own
 * monitor on the same fake state and drives it by notifying new connection kinds.
 */
#include <gtest/gtest.h>

#include <QHttpServer>
#include <QHttpServerResponse>

#include "data/services/connectivity_monitor.h"
#include "support/logging.h"
#include "test_support.h"

namespace norvo {
namespace {

using K = ConnectionKind;
using testing::FakeNetworkState;
using testing::ScriptedTransport;

class ConnectivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<FakeNetworkState>();
    transport_ = std::make_shared<ScriptedTransport>();
    ConnectivityMonitor::setTransport(transport_);
    ConnectivityMonitor::setSharedNetworkState(state_);
  }
  void TearDown() override {
    ConnectivityMonitor::setTransport(nullptr);
    ConnectivityMonitor::setSharedNetworkState(nullptr);
    ConnectivityMonitor::setProbeUrl(QUrl(QStringLiteral(NORVO_REACHABILITY_URL)));
  }
  std::shared_ptr<FakeNetworkState> state_;
  std::shared_ptr<ScriptedTransport> transport_;
  // Bumped by the callbacks handed to startMonitoring; tests compare them after each notify.
  int connected_ = 0, disconnected_ = 0;
};

TEST_F(ConnectivityTest, ReportsOnlyTransitions) {
  struct Step {
    const char* name;
    std::vector<K> kinds;
    int probeStatus;
    bool probes;
    int connected, disconnected;
    const char* line;
  };
  // Steps run in order and each expects running totals. Kinds vpn, none, bluetooth and other go
  // offline without a probe. Kinds wifi, ethernet, mobile and unknown send a probe, and only
  // status 200 counts as reachable, so 503 and 204 both log no internet access. A callback fires
  // only on a change: 'same again' keeps connected at 1 and 'none after offline' keeps
  // disconnected at 2.
  const std::vector<Step> steps = {
      {"same again", {K::wifi}, 200, true, 1, 0, "Internet connection available"},
      {"probe fails on wifi", {K::wifi}, 503, true, 1, 1, "Network connected but no internet access"},
      {"ethernet back", {K::ethernet}, 200, true, 2, 1, "Internet connection available"},
      {"vpn only", {K::vpn}, 200, false, 2, 2, "No internet connection"},
      {"none after offline", {K::none}, 200, false, 2, 2, "No internet connection"},
      {"unknown medium, probe ok", {K::unknown}, 200, true, 3, 2, "Internet connection available"},
      {"bluetooth only", {K::bluetooth, K::other}, 200, false, 3, 3, "No internet connection"},
      {"mobile, probe 204", {K::mobile}, 204, true, 3, 3, "Network connected but no internet access"},
  };
  ConnectivityMonitor monitor(state_);
  LogCapture log;
  monitor.startMonitoring([&] { ++connected_; }, [&] { ++disconnected_; });
  EXPECT_EQ(connected_, 1);  // first check while reachable
  EXPECT_TRUE(log.contains("Connectivity monitoring started"));
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    log.clear();
    transport_->status = s.probeStatus;
    const size_t before = transport_->requests.size();
    state_->notify(s.kinds);
    // Counts only the probes sent by this step, not those sent since the test began.
    EXPECT_EQ(transport_->requests.size() - before, s.probes ? 1u : 0u);
    EXPECT_EQ(connected_, s.connected);
    EXPECT_EQ(disconnected_, s.disconnected);
    EXPECT_TRUE(log.contains(s.line));
  }
  monitor.stopMonitoring();
  // After stopMonitoring a change to wifi fires no callback, so connected stays at 3.
  state_->notify({K::wifi});
  EXPECT_EQ(connected_, 3);
  EXPECT_FALSE(monitor.isOnline());
}

TEST_F(ConnectivityTest, FirstCheckUnreachableCallsNothing) {
  transport_->status = 500;
  ConnectivityMonitor monitor(state_);
  monitor.startMonitoring([&] { ++connected_; }, [&] { ++disconnected_; });
  // A first check that finds no internet reports neither transition.
  EXPECT_EQ(connected_ + disconnected_, 0);
  EXPECT_FALSE(monitor.isOnline());
}

TEST_F(ConnectivityTest, OnlyTheNewestOverlappingCheckChangesState) {
  ConnectivityMonitor monitor(state_);
  monitor.startMonitoring([&] { ++connected_; }, [&] { ++disconnected_; });
  ASSERT_TRUE(monitor.isOnline());
  // Held probes stay unanswered until release(index, status), so two checks can overlap and be
  // answered out of order.
  transport_->hold = true;
  state_->notify({K::wifi});  // older check
  state_->notify({K::wifi});  // newer check
  ASSERT_EQ(transport_->held.size(), 2u);
  // The newer check (index 1) answers first and turns the monitor offline.
  transport_->release(1, 503);
  EXPECT_EQ(disconnected_, 1);
  transport_->release(0, 200);  // late answer of the older check: ignored
  EXPECT_FALSE(monitor.isOnline());
  EXPECT_EQ(connected_, 1);

  // A probe still out when monitoring stops reports nothing.
  state_->notify({K::ethernet});
  monitor.stopMonitoring();
  transport_->release(2, 200);
  EXPECT_EQ(connected_, 1);
  EXPECT_FALSE(monitor.isOnline());
}

TEST_F(ConnectivityTest, CheckOnlineProbesTheReachabilityPageOverHttp) {
  QHttpServer server;
  int answer = 200;
  int hits = 0;
  server.route(QStringLiteral("/generate_204"), QHttpServerRequest::Method::Get, [&] {
    ++hits;
    return QHttpServerResponse(static_cast<QHttpServerResponse::StatusCode>(answer));
  });
  const quint16 port = server.listen(QHostAddress::LocalHost, 0);
  ASSERT_NE(port, 0);
  SystemClock realTime;
  ConnectivityMonitor::setTransport(std::make_shared<QtHttpTransport>(&realTime));
  ConnectivityMonitor::setProbeUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/generate_204").arg(port)));

  struct Case {
    std::vector<K> kinds;
    int status;
    bool online;
    int requests;
  };
  // Unlike the monitor's notifications, checkOnline does probe over vpn; with kind none it returns
  // false without sending any request.
  for (const Case& c : {Case{{K::wifi}, 200, true, 1}, Case{{K::unknown}, 204, false, 1},
                        Case{{K::vpn}, 200, true, 1}, Case{{K::none}, 200, false, 0}}) {
    state_->kinds = c.kinds;
    answer = c.status;
    hits = 0;
    EXPECT_EQ(testing::runTask(ConnectivityMonitor::checkOnline()), c.online) << c.status;
    EXPECT_EQ(hits, c.requests);
  }
}

}  // namespace
}  // namespace norvo
