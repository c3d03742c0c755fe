#pragma once
// Shared pieces of the backend tests: a private config and cache folder, a
// network state the test controls, a loopback HTTP server with scripted
// routes, and bounded waits for tasks.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QTemporaryDir>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>

#include "common/test_support.h"
#include "core/app_model.h"
#include "data/datasource/local/data_protector.h"
#include "data/datasource/local/preference_store.h"
#include "data/datasource/remote/app_cache_manager.h"
#include "data/datasource/remote/rest_common.h"
#include "data/services/connectivity_monitor.h"

namespace norvo::test {

using testing::waitUntil;

// Runs `task` on the event loop until it ends (bounded); empty on time-out.
template <typename T>
std::optional<T> awaitTask(QCoro::Task<T> task, int timeoutMs = 10000) {
  auto result = std::make_shared<std::optional<T>>();
  auto run = [](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> out) -> QCoro::Task<> {
    *out = co_await std::move(t);
  };
  auto wrapper = run(std::move(task), result);
  waitUntil([&] { return result->has_value(); }, timeoutMs);
  return *result;
}

inline bool awaitVoid(QCoro::Task<> task, int timeoutMs = 10000) {
  auto done = std::make_shared<bool>(false);
  auto run = [](QCoro::Task<> t, std::shared_ptr<bool> out) -> QCoro::Task<> {
    co_await std::move(t);
    *out = true;
  };
  auto wrapper = run(std::move(task), done);
  return waitUntil([&] { return *done; }, timeoutMs);
}

class FakeNetworkState final : public NetworkState {
 public:
  std::vector<ConnectionKind> kinds{ConnectionKind::ethernet};
  QCoro::Task<std::vector<ConnectionKind>> currentKinds() override {
    // A copy: QCoro 0.8 moves from a non-const lvalue given to co_return.
    std::vector<ConnectionKind> copy = kinds;
    co_return copy;
  }
  int subscribe(Listener) override { return 1; }
  void unsubscribe(int) override {}
};

// A signed-out app with its own config and cache folders, online, and the
// older client pointed at `apiHost()` of the test's server.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    previousConfig_ = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", dir_.filePath("config").toUtf8());
    PreferenceStore::resetInstance();
    DataProtector::resetInstance();
    ASSERT_TRUE(awaitTask(AppModel::init()).value_or(false));
    AppCacheManager::resetInstance(dir_.filePath("cache"));
    network_ = std::make_shared<FakeNetworkState>();
    ConnectivityMonitor::setSharedNetworkState(network_);
    port_ = server_.listen(QHostAddress::LocalHost, 0);
    ASSERT_NE(port_, 0);
    RestCommon::setApiHost("127.0.0.1:" + std::to_string(port_));
  }
  void TearDown() override {
    RestCommon::setApiHost(std::nullopt);
    RestCommon::setSessionExpiredHandler(nullptr);
    ConnectivityMonitor::setSharedNetworkState(nullptr);
    PreferenceStore::resetInstance();
    DataProtector::resetInstance();
    qputenv("XDG_CONFIG_HOME", previousConfig_);
  }

  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void setOffline(bool offline) {
    network_->kinds = offline ? std::vector<ConnectionKind>{ConnectionKind::none}
                              : std::vector<ConnectionKind>{ConnectionKind::ethernet};
  }
  void storeToken(const std::string& access, const std::string& refresh,
                  std::optional<std::string> expiresAt = "2999-01-01T00:00:00") {
    AppToken t;
    t.accessToken = access;
    t.refreshToken = refresh;
    t.accessTokenExpiresAt = expiresAt;
    ASSERT_TRUE(awaitVoid(AppModel::saveAppToken(t)));
  }

  QTemporaryDir dir_;
  QByteArray previousConfig_;
  std::shared_ptr<FakeNetworkState> network_;
  QHttpServer server_;
  quint16 port_ = 0;
};

inline QByteArray headerOf(const QHttpServerRequest& req, const QByteArray& name) {
  for (const auto& [k, v] : req.headers())
    if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
  return {};
}

}  // namespace norvo::test
