// Desktop sign-in end to end: the fake browser plays the provider (which
// consents at once) and follows the development service's OAuth callback
// redirect to the client's loopback server.

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpServer>
#include <QUrlQuery>

#include "backend_test_util.h"
#include "fake_browser.h"
#include "data/datasource/remote/desktop_oauth_service.h"
#include "rest_routes.h"
#include "support/clock.h"

namespace norvo::test {
namespace {

class OAuthTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    registerRestRoutes(server_);
    browser_ = std::make_shared<FakeBrowser>();
    DesktopOAuthService::setUrlLauncher(browser_);
    DesktopOAuthService::setApiHost("127.0.0.1:" + std::to_string(port_));
  }
  void TearDown() override {
    DesktopOAuthService::cancel();
    DesktopOAuthService::setUrlLauncher(nullptr);
    DesktopOAuthService::setApiHost(std::nullopt);
    BackendTest::TearDown();
  }
  using Result = std::optional<DesktopOAuthService::Params>;
  std::shared_ptr<std::optional<Result>> start(bool google = true) {
    auto out = std::make_shared<std::optional<Result>>();
    auto run = [](bool g, std::shared_ptr<std::optional<Result>> o) -> QCoro::Task<> {
      auto t = g ? DesktopOAuthService::signInWithGoogle() : DesktopOAuthService::signInWithMicrosoft();
      *o = co_await std::move(t);
    };
    tasks_.push_back(run(google, out));
    return out;
  }
  // What the provider does after consent: back to the service's callback.
  QUrl serviceCallback(const char* provider, const QString& code, const QString& state) {
    return oauthServiceCallback(baseUrl(), provider, code, state);
  }
  QUrl loopback(const QString& pathAndQuery) {
    const QUrl state(browser_->state());
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(state.port()).arg(pathAndQuery));
  }
  QString nonce() const { return QUrl(browser_->state()).path(); }

  std::shared_ptr<FakeBrowser> browser_;
  std::vector<QCoro::Task<>> tasks_;
};

TEST_F(OAuthTest, SuccessAndProviderErrorReachTheCaller) {
  // The service redirects to the state address with its answer as the query
  // and no `state`; "localhost" may be either loopback address.
  const bool hasIPv6 = QTcpServer().listen(QHostAddress::LocalHostIPv6, 0);
  for (const char* provider : {"google", "microsoft"}) {
    for (const char* localhost : {"127.0.0.1", "::1"}) {
      SCOPED_TRACE(std::string(provider) + " via " + localhost);
      if (std::string(localhost) == "::1" && !hasIPv6) continue;
      browser_->localhostIs = localhost;
      auto result = start(std::string(provider) == "google");
      ASSERT_TRUE(DesktopOAuthService::isPending());
      const QUrl auth(QString::fromStdString(browser_->lastUrl));
      EXPECT_EQ(QUrlQuery(auth).queryItemValue("redirect_uri", QUrl::FullyDecoded).toStdString(),
                "https://127.0.0.1:" + std::to_string(port_) + "/authentication/" + provider + "/oauth-callback");
      EXPECT_TRUE(QRegularExpression("^http://localhost:[0-9]+/[0-9a-f]{32}$").match(browser_->state()).hasMatch())
          << browser_->state().toStdString();

      // The page icon first: 204, still waiting.
      EXPECT_EQ(browser_->get(loopback("/favicon.ico")).first, 204);
      EXPECT_FALSE(result->has_value());

      auto [status, page] = browser_->get(serviceCallback(provider, "c0de", browser_->state()));
      EXPECT_EQ(status, 200);
      EXPECT_TRUE(page.contains("You are signed in"));
      ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
      ASSERT_TRUE(result->value().has_value());
      EXPECT_FALSE(result->value()->at("access_token").empty());
      EXPECT_EQ(result->value()->count("state"), 0u);
      EXPECT_FALSE(DesktopOAuthService::isPending());
    }
  }

  auto denied = start();
  auto [status, page] = browser_->get(serviceCallback("google", "deny", browser_->state()));
  EXPECT_TRUE(page.contains("Sign-in failed"));
  ASSERT_TRUE(waitUntil([&] { return denied->has_value(); }));
  EXPECT_EQ(denied->value()->at("error"), "access_denied");
}

// The dev service stands in for both providers' pages: the authorization
// address as built goes, through the service's callback, to the loopback.
TEST_F(OAuthTest, TheDevServicePlaysBothProvidersAndConsentsAtOnce) {
  for (const bool google : {true, false}) {
    SCOPED_TRACE(google ? "google" : "microsoft");
    auto result = start(google);
    QUrl auth(QString::fromStdString(browser_->lastUrl));
    EXPECT_EQ(auth.path(), google ? "/o/oauth2/v2/auth" : "/common/oauth2/v2.0/authorize");
    auth.setPort(port_);  // this test's service, not the build's
    auto [status, page] = browser_->get(auth);
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(page.contains("You are signed in"));
    ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
    ASSERT_TRUE(result->value().has_value());
    EXPECT_EQ(result->value()->at("email"), google ? "oauth-dev-google@norvo.local" : "oauth-dev-microsoft@norvo.local");
  }
  // Not an authorization request of this client: refused.
  EXPECT_EQ(browser_->get(QUrl(QString::fromStdString(baseUrl()) + "o/oauth2/v2/auth?response_type=code")).first, 400);
}

TEST_F(OAuthTest, TheLoopbackPortIsHeldOnBothAddresses) {
  if (!QTcpServer().listen(QHostAddress::LocalHostIPv6, 0)) GTEST_SKIP() << "no IPv6 loopback";
  auto result = start();
  const quint16 port = QUrl(browser_->state()).port();
  // Nobody else can take the port on either address while the sign-in waits.
  for (const auto& address : {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
    QTcpServer squatter;
    EXPECT_FALSE(squatter.listen(address, port)) << address.toString().toStdString();
  }
  DesktopOAuthService::cancel();
  ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
}

TEST_F(OAuthTest, ForgedCallbacksAreRefused) {
  auto result = start();
  // No nonce, a guessed one, the nonce only as `state`, a longer path, and
  // a POST: all refused; the sign-in waits.
  for (const QString& forged : {QStringLiteral("/?access_token=evil"), QStringLiteral("/?error=evil"),
                                QStringLiteral("/0123456789abcdef0123456789abcdef?access_token=evil"),
                                QStringLiteral("/?access_token=evil&state=") +
                                    QUrl::toPercentEncoding(browser_->state()),
                                nonce() + QStringLiteral("/x?access_token=evil")}) {
    EXPECT_EQ(browser_->get(loopback(forged)).first, 403) << forged.toStdString();
  }
  EXPECT_EQ(browser_->get(loopback(nonce() + "?access_token=evil"), "POST").first, 405);
  EXPECT_FALSE(result->has_value());
  // The service refuses a state that points away from loopback.
  EXPECT_EQ(browser_->get(serviceCallback("google", "c0de", "https://attacker.example/")).first, 400);

  auto [status, page] = browser_->get(serviceCallback("google", "c0de", browser_->state()));
  ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
  EXPECT_NE(result->value()->at("access_token"), "evil");
}

TEST_F(OAuthTest, CancelEndsWithNoneATimeOutOrAnUnopenedBrowserWithAnError) {
  auto cancelled = start();
  ASSERT_TRUE(DesktopOAuthService::isPending());
  const QUrl loop = loopback("/");
  DesktopOAuthService::cancel();
  ASSERT_TRUE(waitUntil([&] { return cancelled->has_value(); }));
  EXPECT_FALSE(cancelled->value().has_value());
  EXPECT_EQ(browser_->get(loop).first, 0);  // server closed
  DesktopOAuthService::cancel();            // idle: nothing happens

  FakeClock clock;
  setAppClock(&clock);
  auto timedOut = start();
  clock.advance(DesktopOAuthService::kTimeoutMs - 1);
  QCoreApplication::processEvents();
  EXPECT_FALSE(timedOut->has_value());
  clock.advance(1);
  ASSERT_TRUE(waitUntil([&] { return timedOut->has_value(); }));
  // Said as a failure the screen shows, not as a quiet cancel.
  ASSERT_TRUE(timedOut->value().has_value());
  EXPECT_EQ(timedOut->value()->at("error"), DesktopOAuthService::kTimedOut);
  EXPECT_FALSE(DesktopOAuthService::isPending());
  setAppClock(nullptr);

  // An opener that started and then failed (xdg-open finding no browser)
  // ends the wait at once; its word after the wait ended changes nothing.
  auto failedLater = start();
  ASSERT_TRUE(browser_->onFailed);
  EXPECT_FALSE(failedLater->has_value());
  const QUrl waiting = loopback("/");
  browser_->onFailed("xdg-open exited with 3");
  ASSERT_TRUE(waitUntil([&] { return failedLater->has_value(); }));
  ASSERT_TRUE(failedLater->value().has_value());
  EXPECT_EQ(failedLater->value()->at("error"), DesktopOAuthService::kBrowserUnavailable);
  EXPECT_FALSE(DesktopOAuthService::isPending());
  EXPECT_EQ(browser_->get(waiting).first, 0);  // server closed
  auto cancelledFirst = start();
  auto lateWord = browser_->onFailed;
  DesktopOAuthService::cancel();
  lateWord("xdg-open exited with 1");
  ASSERT_TRUE(waitUntil([&] { return cancelledFirst->has_value(); }));
  EXPECT_FALSE(cancelledFirst->value().has_value());

  // A browser that does not open, or none at all: an error the screen
  // shows, and the loopback server closed.
  browser_->opens = false;
  auto unopened = start();
  ASSERT_TRUE(waitUntil([&] { return unopened->has_value(); }));
  ASSERT_TRUE(unopened->value().has_value());
  EXPECT_EQ(unopened->value()->at("error"), DesktopOAuthService::kBrowserUnavailable);
  EXPECT_FALSE(DesktopOAuthService::isPending());
  DesktopOAuthService::setUrlLauncher(nullptr);
  auto noBrowser = start();
  ASSERT_TRUE(waitUntil([&] { return noBrowser->has_value(); }));
  ASSERT_TRUE(noBrowser->value().has_value());
  EXPECT_EQ(noBrowser->value()->at("error"), DesktopOAuthService::kBrowserUnavailable);
  EXPECT_FALSE(DesktopOAuthService::isPending());
}

}  // namespace
}  // namespace norvo::test
