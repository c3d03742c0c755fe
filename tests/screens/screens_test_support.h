#pragma once
// Shared pieces of the screen tests: a private config folder with the
// session store open, helpers that store a user and a token, a browser
// controller that records what the screens ask of it, and a URL launcher
// that records what would leave the app.

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend_test_util.h"
#include "common/fake_engine_context.h"
#include "common/test_support.h"
#include "core/alert_manager.h"
#include "core/app_engine.h"
#include "core/app_model.h"
#include "core/pending_web_path.h"
#include "core/web_shell/shell_web_controller.h"
#include "core/web_shell/web_app_endpoint.h"
#include "data/datasource/local/data_protector.h"
#include "data/datasource/local/preference_store.h"
#include "data/datasource/remote/app_cache_manager.h"
#include "data/datasource/remote/rest_common.h"
#include "data/services/connectivity_monitor.h"
#include "toolkit/engine_context.h"
#include "toolkit/plugins.h"

namespace norvo::screens_test {

using testing::drainEvents;
using testing::waitUntil;

// Records every call; a script whose text contains `failScriptsContaining`
// fails when it runs.
class FakeWebController final : public ShellWebController {
 public:
  struct Log {
    std::vector<QUrl> loads;
    std::vector<QString> scripts;
    QString userAgent;
    int cookieClears = 0;
    std::vector<QUrl> originClears;
    QString failScriptsContaining;
    // The page's address for scripts tied to an origin; none means the web app.
    std::optional<QUrl> pageUrl;
    std::vector<QString> droppedScripts;
    // Scripts for the start of each document, by name; taken only when
    // `documentScripts` is set (a browser that can run them).
    bool documentScripts = false;
    std::map<QString, QString> startScripts;
  };

  explicit FakeWebController(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  void configure(NavigationPolicy policy, PageFinished finished, MainFrameError error, Progress progress) override {
    policy_ = std::move(policy);
    finished_ = std::move(finished);
    error_ = std::move(error);
    progress_ = std::move(progress);
  }
  QCoro::Task<> setUserAgent(QString ua) override {
    log_->userAgent = ua;
    co_return;
  }
  QWidget* buildWidget() override {
    if (!view_) view_ = new QWidget();
    return view_;
  }
  QCoro::Task<> loadUrl(QUrl url) override {
    log_->loads.push_back(url);
    co_return;
  }
  QCoro::Task<> runJavaScript(QString script) override {
    log_->scripts.push_back(script);
    if (!log_->failScriptsContaining.isEmpty() && script.contains(log_->failScriptsContaining))
      throw std::runtime_error("script failed");
    co_return;
  }
  QCoro::Task<> runJavaScriptInOrigin(QString script, QUrl origin) override {
    if (!WebAppEndpoint::sameOrigin(log_->pageUrl.value_or(WebAppEndpoint::uri()), origin)) {
      log_->droppedScripts.push_back(script);
      co_return;
    }
    auto run = runJavaScript(std::move(script));
    co_await std::move(run);
  }
  void setJsMessageHandler(QString, JsHandler handler, QUrl) override { handler_ = std::move(handler); }
  void removeJsMessageHandler(QString) override { handler_ = nullptr; }
  bool addDocumentStartScript(QString name, QString source) override {
    if (!log_->documentScripts) return false;
    log_->startScripts[name] = source;
    return true;
  }
  void removeDocumentStartScript(QString name) override { log_->startScripts.erase(name); }
  QCoro::Task<> clearAllCookies() override {
    ++log_->cookieClears;
    co_return;
  }
  QCoro::Task<> clearOriginStorage(QUrl origin) override {
    log_->originClears.push_back(origin);
    co_return;
  }
  void dispose() override {}

  // What the browser would report.
  bool navigate(const QUrl& url) { return policy_ ? policy_(url) : true; }
  void finish(const QString& url) {
    if (finished_) finished_(url);
  }
  void fail(const QString& description) {
    if (error_) error_(description);
  }
  void post(const QString& text) {
    if (handler_) handler_(text);
  }

 private:
  std::shared_ptr<Log> log_;
  NavigationPolicy policy_;
  PageFinished finished_;
  MainFrameError error_;
  Progress progress_;
  JsHandler handler_;
  QWidget* view_ = nullptr;
};

class RecordingLauncher final : public UrlLauncherPlugin {
 public:
  bool launchUrl(const std::string& url) override {
    launched.push_back(url);
    return true;
  }
  std::vector<std::string> launched;
};


// A signed-out app (the backend tests' set-up), the web app at a loopback
// origin, and the fake browser installed.
class ScreensTest : public test::BackendTest {
 protected:
  void SetUp() override {
    test::BackendTest::SetUp();
    WebAppEndpoint::setForTesting(QUrl(QStringLiteral("http://127.0.0.1:9")));
    PendingWebPath::set(std::nullopt);
    PendingWebPath::setShareId(std::nullopt);
    browser = std::make_shared<FakeWebController::Log>();
    ShellWebController::setFactory([this] {
      auto c = std::make_unique<FakeWebController>(browser);
      controllers.push_back(c.get());
      return c;
    });
    context.plugins[UrlLauncherPlugin::kPluginName] = &launcher;
    AppEngine::attach(&context);
  }
  void TearDown() override {
    AppEngine::attach(nullptr);
    ShellWebController::setFactory(nullptr);
    WebAppEndpoint::setForTesting(QUrl());
    AlertManager::instance().resetForTesting();
    PendingWebPath::set(std::nullopt);
    PendingWebPath::setShareId(std::nullopt);
    drainEvents();
    test::BackendTest::TearDown();
  }

  static void storeUser(const std::string& email, const std::string& name = "Dev User") {
    UserDo user;
    user.email = email;
    user.name = name;
    user.onboardingCompleted = true;
    ASSERT_TRUE(test::awaitVoid(AppModel::saveUser(user)));
  }
  static void storeSession(std::optional<std::string> access, std::optional<std::string> refresh) {
    AppToken t;
    t.accessToken = std::move(access);
    t.refreshToken = std::move(refresh);
    t.accessTokenExpiresAt = "2999-01-01T00:00:00";
    ASSERT_TRUE(test::awaitVoid(AppModel::saveAppToken(t)));
  }
  // Signs the dev service's seeded account in and stores its token and user.
  static void signInToDevService(const QString& address) {
    QNetworkAccessManager net;
    QNetworkRequest req(QUrl(address + QStringLiteral("/authentication/login")));
    req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply =
        net.post(req, QByteArray(R"({"method":"simple_auth","data":{"email":"dev@norvo.local","password":"password"}})"));
    ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));
    auto body = parseJson(reply->readAll().toStdString());
    reply->deleteLater();
    ASSERT_TRUE(body && body->is_object());
    AppToken t = AppToken::fromJson(*body);
    ASSERT_TRUE(test::awaitVoid(AppModel::saveAppToken(t)));
    storeUser(body->value("email", ""), body->value("name", ""));
  }

  std::shared_ptr<FakeWebController::Log> browser;
  std::vector<FakeWebController*> controllers;
  RecordingLauncher launcher;
  testing::FakeEngineContext context;
};

}  // namespace norvo::screens_test
