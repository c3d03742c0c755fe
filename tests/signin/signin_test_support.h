#pragma once
// The sign-in tests' world: a signed-out app with its own folders, the dev
// service's REST routes served in-process on a loopback port, the app's
// typed client and auth repository pointed at them, and the session stores
// open so a sign-in can empty them.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "backend/backend_test_util.h"
#include "backend/fake_browser.h"
#include "core/app_model.h"
#include "data/datasource/local/box_store.h"
#include "data/datasource/remote/app_cache_manager.h"
#include "data/datasource/remote/desktop_oauth_service.h"
#include "data/models/session_metadata.h"
#include "network_core/auth_repository.h"
#include "network_core/backend_dependencies.h"
#include "rest_routes.h"
#include "support/service_locator.h"
#include "support/state_holder.h"
#include "toolkit/session_paths.h"

namespace norvo::signin_test {

using test::awaitTask;
using test::awaitVoid;
using testing::waitUntil;

// Every state a holder emits, in order.
template <typename S>
struct StateLog {
  explicit StateLog(StateHolder<S>& holder) { holder.listen([this](const S& s) { states.push_back(s); }); }
  std::vector<S> states;
};

// Forwards to the app's repository and notes which calls were made with
// which bodies.
class SpyAuthRepository final : public AuthRepository {
 public:
  explicit SpyAuthRepository(std::shared_ptr<AuthRepository> inner) : inner_(std::move(inner)) {}
  std::vector<std::pair<std::string, Json>> calls;

  QCoro::Task<ApiResult<LoginResponse>> login(Json b) override { return note("login", b), inner_->login(b); }
  QCoro::Task<ApiResult<RegisterResponse>> register_(Json b) override {
    return note("register", b), inner_->register_(b);
  }
  QCoro::Task<ApiResult<LoginResponse>> verifyOtp(Json b) override { return note("verifyOtp", b), inner_->verifyOtp(b); }
  QCoro::Task<ApiResult<VerifyForgotPasswordOtpResponse>> verifyForgotPasswordOtp(Json b) override {
    return note("verifyForgotPasswordOtp", b), inner_->verifyForgotPasswordOtp(b);
  }
  QCoro::Task<ApiResult<Json>> resendOtp(Json b) override { return note("resendOtp", b), inner_->resendOtp(b); }
  QCoro::Task<ApiResult<Json>> forgotPassword(Json b) override {
    return note("forgotPassword", b), inner_->forgotPassword(b);
  }
  QCoro::Task<ApiResult<Json>> resetPassword(Json b) override {
    return note("resetPassword", b), inner_->resetPassword(b);
  }

 private:
  void note(const char* name, const Json& body) { calls.emplace_back(name, body); }
  std::shared_ptr<AuthRepository> inner_;
};

// The sign-in world over any of the tests' signed-out app fixtures: the dev
// service's REST routes on the fixture's loopback server, the app's auth
// repository (watched by `spy`) talking to them, the session stores open,
// and the desktop OAuth flow's system browser played by `oauthBrowser`.
template <typename Base>
class SignInFixture : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    registerRestRoutes(this->server_);
    backend_.reset();
    registerBackendDependencies(backend_, this->baseUrl());
    spy = std::make_shared<SpyAuthRepository>(backend_.getShared<AuthRepository>());
    serviceLocator().reset();
    serviceLocator().registerLazySingleton<AuthRepository>([s = spy]() -> std::shared_ptr<AuthRepository> { return s; });

    // The session stores live under the data folder: this test's own, so
    // tests running side by side never share a database.
    previousData_ = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", this->dir_.filePath("data").toUtf8());
    session_paths::setDocumentsDirOverride(this->dir_.filePath("docs"));
    BoxStore::resetForTesting();
    ASSERT_TRUE(awaitVoid(UploadQueueStorage::initialize()));
    ASSERT_TRUE(awaitVoid(SessionMetadataStorage::initialize()));

    oauthBrowser = std::make_shared<test::FakeBrowser>();
    DesktopOAuthService::setUrlLauncher(oauthBrowser);
    DesktopOAuthService::setApiHost("127.0.0.1:" + std::to_string(this->port_));
  }
  void TearDown() override {
    DesktopOAuthService::cancel();
    DesktopOAuthService::setUrlLauncher(nullptr);
    DesktopOAuthService::setApiHost(std::nullopt);
    testing::drainEvents();
    BoxStore::resetForTesting();
    session_paths::setDocumentsDirOverride(QString());
    qputenv("XDG_DATA_HOME", previousData_);
    serviceLocator().reset();
    Base::TearDown();
  }

  // The provider consents (or, with the code "deny", refuses) as soon as
  // the sign-in has opened the oauthBrowser.
  void consentWhenAsked(const char* provider, const QString& code) {
    ASSERT_TRUE(waitUntil([&] { return !oauthBrowser->lastUrl.empty(); }));
    oauthBrowser->get(test::oauthServiceCallback(this->baseUrl(), provider, code, oauthBrowser->state()));
  }

  // A recording of an earlier user waiting for upload: its chunk folder and
  // its stored session.
  void leavePendingUpload(const std::string& sessionId) {
    QDir().mkpath(*session_paths::sessionChunkDir(sessionId));
    auto s = std::make_shared<SessionMetadata>(sessionId, "earlier", QDateTime::currentDateTime(), 1, true, false, 1, 1);
    ASSERT_TRUE(awaitVoid(SessionMetadataStorage::saveSession(s)));
  }

  QByteArray previousData_;
  ServiceLocator backend_;
  std::shared_ptr<SpyAuthRepository> spy;
  std::shared_ptr<test::FakeBrowser> oauthBrowser;
};

using SignInTest = SignInFixture<test::BackendTest>;

}  // namespace norvo::signin_test
