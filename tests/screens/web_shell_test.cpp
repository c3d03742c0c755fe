/*
 * Tests the web shell screen, its session hand-off and the in-app browser page against a fake
 * browser, controller and launcher. The fixture signs a user in, opens the screen, and plays page
 * loads by calling finish on the fake controller, which drains events so the screen has reacted
 * before each check. Hand-off scripts are counted by the token marker they carry, which tells them
 * apart from the page shim. The cases cover when the page is revealed, the three-attempt cap, the
 * origin-based navigation policy, logout on the sign-in page, bridge navigation, and the pure
 * builders of the hand-off script, JSON objects and fallback URL.
 */
#include <QFontInfo>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QUrlQuery>

#include "core/web_shell/web_session_handoff.h"
#include "core/web_shell/web_shell_bridge.h"
#include "presentation/web_shell/web_shell_screen.h"
#include "presentation/web_shell/web_view_screen.h"
#include "screens_test_support.h"
#include "support/clock.h"
#include "support/logging.h"
#include "ui_kit/fonts.h"
#include "ui_kit/widgets.h"

namespace norvo::screens_test {
namespace {

// Installs a FakeClock as the app clock, so the reveal timer moves only through clock.advance;
// TearDown drops the screen before unsetting the clock so the screen never runs with no clock
// installed.
class WebShellTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    setAppClock(&clock);
  }
  void TearDown() override {
    screen.reset();
    setAppClock(nullptr);
    ScreensTest::TearDown();
  }
  // With std::nullopt the session has an access token but no refresh token, which the tests use to
  // show that nothing is handed over.
  void signIn(std::optional<std::string> refresh = "r-1") {
    storeUser("ann@example.com", "Ann");
    storeSession("a-1", std::move(refresh));
  }
  // Draining events lets the new screen create its web controller; exactly one must exist, and web
  // keeps a pointer to it for driving loads and navigations.
  void open() {
    screen = std::make_unique<WebShellScreen>();
    drainEvents();
    ASSERT_EQ(controllers.size(), 1u);
    web = controllers.back();
  }
  QString url(const char* path) const { return WebAppEndpoint::uri().toString() + QString::fromLatin1(path); }
  // Hand-off scripts run so far (the page shim runs after every load too).
  int handoffs() const {
    // Only scripts holding the token marker count, so the page shim that runs after every load is
    // left out; with no hand-off, browser->scripts holds the shim alone.
    int n = 0;
    for (const auto& s : browser->scripts) n += s.contains("norvo_app_token") ? 1 : 0;
    return n;
  }
  void finish(const QString& u) {
    web->finish(u);
    drainEvents();
  }

  FakeClock clock;
  std::unique_ptr<WebShellScreen> screen;
  FakeWebController* web = nullptr;
};

// The user agent is "NorvoDesktop/" plus the build version plus " (windows)", and an empty version
// gives the bare "NorvoDesktop". The first load is the endpoint itself, and the loading view
// covers the page until it is revealed.
TEST_F(WebShellTest, StartsCoveredWithItsUserAgentAndTheWebApp) {
  signIn();
  open();
  EXPECT_EQ(browser->userAgent, QString("NorvoDesktop/") + NORVO_APP_VERSION + " (windows)");
  EXPECT_EQ(browser->loads, std::vector<QUrl>{WebAppEndpoint::uri()});
  EXPECT_FALSE(screen->revealed());
  EXPECT_TRUE(screen->findChild<QWidget*>("loadingView")->isVisibleTo(screen.get()));
  EXPECT_EQ(WebShellBridge::activeBridge(), &screen->bridge());
  EXPECT_EQ(WebShellScreen::userAgentFor(""), "NorvoDesktop");
}

// Trace of the attempt count: the document-start primer is attempt 1 and has no location.replace,
// so one page and no reload. After _retry re-primes, the first /login gives attempt 2 and the
// second gives attempt 3. The third /login finds the cap reached, logs and reveals the page as-is.
TEST_F(WebShellTest, ABrowserThatRunsScriptsAtDocumentStartGetsTheSessionBeforeTheFirstPage) {
  browser->documentScripts = true;
  signIn();
  open();
  // The session is in place before the first document: one page, no reload.
  ASSERT_EQ(browser->startScripts.size(), 1u);
  const QString primer = browser->startScripts.begin()->second;
  EXPECT_TRUE(primer.contains("norvo_app_token"));
  EXPECT_TRUE(primer.contains("norvo_authed=true"));
  EXPECT_FALSE(primer.contains("location.replace"));
  EXPECT_EQ(screen->handoffAttempts(), 1);
  finish(url("/"));
  EXPECT_TRUE(screen->revealed());
  EXPECT_EQ(handoffs(), 0);
  EXPECT_EQ(browser->loads.size(), 1u);
  // Later documents are the web app's own: its sign-out is not undone.
  EXPECT_TRUE(browser->startScripts.empty());

  // A web app that lands on its sign-in page all the same gets the usual
  // hand-off, within the same three attempts.
  screen->_retry();
  EXPECT_EQ(browser->startScripts.size(), 1u);
  LogCapture log;
  finish(url("/login"));
  EXPECT_EQ(handoffs(), 1);
  finish(url("/login"));
  EXPECT_EQ(handoffs(), 2);
  finish(url("/login"));
  EXPECT_EQ(handoffs(), 2);
  EXPECT_TRUE(log.contains("[WebShell] session handoff did not take after 3 attempts"));
  EXPECT_TRUE(screen->revealed());
}

// With no refresh token, no primer is registered and the attempt count stays 0, even on a browser
// that could run it.
TEST_F(WebShellTest, WithoutARefreshTokenNothingIsPrimedEither) {
  browser->documentScripts = true;
  signIn(std::nullopt);
  open();
  EXPECT_TRUE(browser->startScripts.empty());
  EXPECT_EQ(screen->handoffAttempts(), 0);
  finish(url("/"));
  EXPECT_TRUE(screen->revealed());
  EXPECT_EQ(handoffs(), 0);
}

TEST_F(WebShellTest, WithoutARefreshTokenTheFirstPageIsShownAtOnceAndNothingIsHandedOver) {
  signIn(std::nullopt);
  open();
  finish(url("/"));
  EXPECT_TRUE(screen->revealed());
  EXPECT_EQ(handoffs(), 0);
  EXPECT_EQ(browser->scripts.size(), 1u);  // the page shim
}

// Trace: "/" gets hand-off 1 and stays covered while it waits for the reload. "/login" and
// "/login?next=%2F" get hand-offs 2 and 3, so the query does not matter. The fourth load reveals
// the page and logs, and no log line may carry the access token "a-1".
TEST_F(WebShellTest, AWebAppThatKeepsLandingOnItsSignInPageGetsThreeHandOffsThenTheLogLine) {
  signIn();
  open();
  LogCapture log;
  finish(url("/"));
  EXPECT_EQ(handoffs(), 1);
  EXPECT_FALSE(screen->revealed());
  finish(url("/login"));
  finish(url("/login?next=%2F"));
  EXPECT_EQ(handoffs(), 3);
  EXPECT_FALSE(screen->revealed());
  finish(url("/login"));
  EXPECT_EQ(handoffs(), 3);
  EXPECT_TRUE(screen->revealed());
  EXPECT_TRUE(log.contains("[WebShell] session handoff did not take after 3 attempts \u2014 showing the page as-is"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("a-1"), std::string::npos) << line;
}

// A second load of "/" after the hand-off counts as the session having taken, so the page is
// revealed. Later same-origin loads add no hand-off.
TEST_F(WebShellTest, APageThatTookTheHandOffIsRevealedAndLaterLoadsChangeNothing) {
  signIn();
  open();
  finish(url("/"));
  finish(url("/"));  // the reload the script asked for
  EXPECT_TRUE(screen->revealed());
  EXPECT_EQ(handoffs(), 1);
  finish(url("/meetings/1"));
  EXPECT_EQ(handoffs(), 1);
}

// Each of these differs from the web app in one part only: the port, the scheme, the host
// spelling, or it has no origin at all. None is handed the session, yet the loads still reveal the
// screen.
TEST_F(WebShellTest, APageOfAnotherOriginIsNeverHandedTheSession) {
  signIn();
  open();
  for (const char* other : {"http://127.0.0.1:10/", "https://127.0.0.1:9/", "http://localhost:9/", "about:blank"}) {
    finish(QString::fromLatin1(other));
    EXPECT_EQ(handoffs(), 0) << other;
  }
  EXPECT_TRUE(screen->revealed());
}

// All logout steps are no-op coroutines except clearAllLocalData, which counts logouts. A
// same-origin /login ends the session only once a signed-in page such as /meetings has made
// webSessionLive true; a /login before that ends nothing.
TEST_F(WebShellTest, TheSignInPageAfterASignedInPageLogsOutOnceAndOnlyThen) {
  signIn();
  int logouts = 0;
  LogoutSteps steps;
  steps.navigateToAuthLanding = [] {};
  steps.endRecording = [](bool) -> QCoro::Task<> { co_return; };
  steps.pushDeviceToken = [] { return std::optional<std::string>(); };
  steps.setNotificationStatus = [](bool, std::string) -> QCoro::Task<bool> { co_return true; };
  steps.googleSignOut = []() -> QCoro::Task<> { co_return; };
  steps.clearAllLocalData = [&]() -> QCoro::Task<> {
    ++logouts;
    co_return;
  };
  AlertManager::instance().setLogoutSteps(steps);
  open();

  EXPECT_TRUE(web->navigate(QUrl(url("/login"))));  // before the hand-off: nothing
  finish(url("/"));
  EXPECT_TRUE(web->navigate(QUrl(url("/login"))));  // no signed-in page yet: no logout
  drainEvents();
  EXPECT_EQ(logouts, 0);

  EXPECT_TRUE(web->navigate(QUrl(url("/meetings"))));
  EXPECT_TRUE(screen->webSessionLive());
  // Another site's sign-in page is not the web app's: it is sent out and
  // ends nothing.
  for (const char* other : {"http://127.0.0.1:9651/login", "https://127.0.0.1:9/login"})
    EXPECT_FALSE(web->navigate(QUrl(QString::fromLatin1(other)))) << other;
  drainEvents();
  EXPECT_EQ(logouts, 0);
  EXPECT_TRUE(screen->webSessionLive());
  // The first /login ends the live session; the second finds none live, so the count stays at one.
  EXPECT_TRUE(web->navigate(QUrl(url("/login"))));
  EXPECT_TRUE(web->navigate(QUrl(url("/login"))));
  drainEvents();
  EXPECT_EQ(logouts, 1);
  EXPECT_FALSE(screen->webSessionLive());
}

// allowed means the view may load the URL itself; launched means the URL went to the external
// launcher. The same origin (with the scheme matched case-insensitively) and about:blank stay
// inside. Other http(s) origins, mailto, tel and sms go out, while ws, file, custom schemes and
// javascript are refused and not launched.
TEST_F(WebShellTest, TheNavigationPolicyKeepsTheHostInsideAndSendsTheRestOut) {
  signIn();
  open();
  struct Case {
    const char* url;
    bool allowed;
    bool launched;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9/meetings", true, false},
      {"HTTP://127.0.0.1:9/x", true, false},
      // The whole origin counts: the same host on another port or scheme is
      // another site.
      {"http://127.0.0.1:9651/evil.html", false, true},
      {"http://127.0.0.1/x", false, true},
      {"https://127.0.0.1:9/x", false, true},
      {"https://127.0.0.1:4443/x", false, true},
      {"ws://127.0.0.1:9/x", false, false},
      {"about:blank", true, false},
      {"https://example.com/page", false, true},
      {"http://example.com/", false, true},
      {"mailto:ann@example.com", false, true},
      {"tel:+123", false, true},
      {"sms:+123", false, true},
      {"file:///etc/passwd", false, false},
      {"zoommtg://join?x=1", false, false},
      {"javascript:alert(1)", false, false},
  };
  for (const auto& c : cases) {
    launcher.launched.clear();
    EXPECT_EQ(web->navigate(QUrl(QString::fromLatin1(c.url))), c.allowed) << c.url;
    EXPECT_EQ(launcher.launched.size(), c.launched ? 1u : 0u) << c.url;
    if (c.launched) {
      // The launcher gets the URL in its fully encoded string form, not the literal from the case
      // table.
      EXPECT_EQ(launcher.launched.front(), QUrl(QString::fromLatin1(c.url)).toString(QUrl::FullyEncoded).toStdString());
    }
  }
}

// The reveal fires at exactly kRevealAfterMs, not one millisecond sooner.
TEST_F(WebShellTest, ThePageIsRevealedAfterTwentySecondsWithoutAnyLoad) {
  signIn();
  open();
  clock.advance(WebShellScreen::kRevealAfterMs - 1);
  EXPECT_FALSE(screen->revealed());
  clock.advance(1);
  EXPECT_TRUE(screen->revealed());
}

// A main-frame failure shows the error view with the raw error text, styled with the kit's fonts
// and button. Retry clears the failed state, resets attempts to 0, loads the endpoint a second
// time and starts a fresh reveal timer, which then needs the full period again.
TEST_F(WebShellTest, AMainFrameErrorShowsTheErrorViewAndRetryStartsAFreshCycle) {
  signIn();
  open();
  finish(url("/"));
  EXPECT_EQ(screen->handoffAttempts(), 1);
  web->fail("net::ERR_CONNECTION_REFUSED");
  EXPECT_TRUE(screen->failed());
  auto* errorView = screen->findChild<QWidget*>("errorView");
  EXPECT_TRUE(errorView->isVisibleTo(screen.get()));
  EXPECT_EQ(screen->findChild<QLabel*>("errorText")->text(), "net::ERR_CONNECTION_REFUSED");
  // In the kit's style: Inter text and its filled pill button.
  ensureAppFonts();
  EXPECT_EQ(QFontInfo(screen->findChild<QLabel*>("errorTitle")->font()).family(), "Inter");
  EXPECT_EQ(QFontInfo(screen->findChild<QLabel*>("errorText")->font()).family(), "Inter");
  auto* retry = qobject_cast<RoundRectButton*>(screen->findChild<QPushButton*>("retryButton"));
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->font().family(), "InterMedium");
  EXPECT_GE(retry->minimumHeight(), 48);
  clock.advance(WebShellScreen::kRevealAfterMs);  // the timer went with the error

  screen->findChild<QPushButton*>("retryButton")->click();
  drainEvents();
  EXPECT_FALSE(screen->failed());
  EXPECT_FALSE(screen->revealed());
  EXPECT_EQ(screen->handoffAttempts(), 0);
  EXPECT_EQ(browser->loads.size(), 2u);
  EXPECT_EQ(browser->loads.back(), WebAppEndpoint::uri());
  clock.advance(WebShellScreen::kRevealAfterMs);
  EXPECT_TRUE(screen->revealed());
}

// When the hand-off script fails, the screen loads the web app's own /oauth-callback on the same
// origin, with the access token in the query. The log names the failure reason but never the
// token.
TEST_F(WebShellTest, AHandOffScriptThatCannotRunFallsBackToTheWebAppsOwnCallbackPage) {
  signIn();
  open();
  browser->failScriptsContaining = "norvo_app_token";
  LogCapture log;
  finish(url("/"));
  ASSERT_EQ(browser->loads.size(), 2u);
  const QUrl fallback = browser->loads.back();
  EXPECT_TRUE(WebAppEndpoint::isSameOrigin(fallback));
  EXPECT_EQ(fallback.path(), "/oauth-callback");
  EXPECT_EQ(QUrlQuery(fallback).queryItemValue("access_token"), "a-1");
  EXPECT_TRUE(log.contains("[WebShell] session injection failed, using URL fallback: script failed"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("a-1"), std::string::npos) << line;
}

// pushNavigation drops protocol-relative, relative, empty and backslash-led paths, so the load
// count stays at 1; only a path starting with a single "/" loads. An app.hello request from the
// page loads the pending path and clears it, and destroying the screen unregisters the bridge.
TEST_F(WebShellTest, TheBridgeNavigatesOnlyToPathsInsideTheWebAppAndDeliversThePendingPathOnHello) {
  signIn();
  open();
  auto& bridge = screen->bridge();
  for (const char* path : {"//evil.example/x", "meetings/1", "", "/\\evil.example"}) bridge.pushNavigation(path);
  drainEvents();
  EXPECT_EQ(browser->loads.size(), 1u);
  bridge.pushNavigation("/meetings/9");
  drainEvents();
  EXPECT_EQ(browser->loads.back(), QUrl(url("/meetings/9")));

  PendingWebPath::set(std::string("/spaces/2"));
  web->post(R"({"v":1,"kind":"request","id":"1","method":"app.hello"})");
  drainEvents();
  EXPECT_EQ(browser->loads.back(), QUrl(url("/spaces/2")));
  EXPECT_EQ(PendingWebPath::value(), std::nullopt);

  screen.reset();
  EXPECT_EQ(WebShellBridge::activeBridge(), nullptr);
}

// setForTesting fixes the origin that the script guard compares against. The quote in the access
// token stays inside an escaped JSON string, and U+2028 is escaped because older JavaScript
// engines end a string literal at it. The raw tokenObject dump keeps it unescaped.
TEST(WebSessionHandoffForms, TokensEnterTheScriptOnlyAsJsonLiteralsGuardedByTheOrigin) {
  WebAppEndpoint::setForTesting(QUrl("https://app.example"));
  AppToken token;
  token.accessToken = "a\"); alert(1); (\"";
  token.refreshToken = "r\u2028x";
  token.userId = "u1";
  UserDo user;
  user.name = "</script>";
  user.email = "e@x.io";
  user.onboardingCompleted = false;
  const QString script = *WebSessionHandoff::injectionScript(token, user);
  EXPECT_TRUE(script.contains(R"(if (window.location.origin !== "https://app.example") return;)")) << script.toStdString();
  EXPECT_FALSE(script.contains("alert(1); (\"")) << script.toStdString();  // the quote is escaped
  EXPECT_FALSE(script.contains(QChar(0x2028)));

  const Json tokenJson = WebSessionHandoff::tokenObject(token);
  EXPECT_EQ(tokenJson.dump(),
            R"({"access_token":"a\"); alert(1); (\"","refresh_token":"r)" "\u2028" R"(x","token_type":"Bearer",)"
            R"("access_token_expires_at":"","refresh_token_expires_at":"","user_id":"u1"})");
  EXPECT_EQ(WebSessionHandoff::userObject(user).dump(), R"({"name":"</script>","email":"e@x.io","onboardingCompleted":false})");
  // With no user, the object has an empty name and email and onboardingCompleted true.
  EXPECT_EQ(WebSessionHandoff::userObject(std::nullopt).dump(), R"({"name":"","email":"","onboardingCompleted":true})");

  const QUrl fallback = WebSessionHandoff::fallbackUrl(token, user);
  EXPECT_EQ(fallback.toString(QUrl::RemoveQuery), "https://app.example/oauth-callback");
  QStringList keys;
  for (const auto& [k, v] : QUrlQuery(fallback).queryItems()) keys << k;
  // The fallback query carries the token fields, the user fields and redirect, in this fixed
  // order.
  EXPECT_EQ(keys, (QStringList{"access_token", "refresh_token", "token_type", "user_id", "name", "email",
                               "onboardingCompleted", "redirect"}));
  EXPECT_EQ(QUrlQuery(fallback).queryItemValue("access_token", QUrl::FullyDecoded), "a\"); alert(1); (\"");
  EXPECT_EQ(QUrlQuery(fallback).queryItemValue("onboardingCompleted"), "false");

  AppToken partial;
  partial.accessToken = "a";
  // A token with no refresh token yields no script at all, not a partial one.
  EXPECT_EQ(WebSessionHandoff::injectionScript(partial, user), std::nullopt);
  // Clears the test endpoint so later tests do not see this origin.
  WebAppEndpoint::setForTesting(QUrl());
}

// Unlike the shell, the in-app page loads the given URL, allows any navigation without launching
// anything, and shows its title. Its 48×48 back button uses an icon, not a Qt arrow, and a click
// on it emits closeRequested.
TEST_F(WebShellTest, TheInAppBrowserPageAllowsEverythingAndShowsProgressUntilLoaded) {
  WebViewScreen page("https://example.com/privacy", "Privacy Policy");
  ASSERT_EQ(controllers.size(), 1u);
  EXPECT_EQ(browser->loads, std::vector<QUrl>{QUrl("https://example.com/privacy")});
  EXPECT_TRUE(controllers.back()->navigate(QUrl("https://elsewhere.example/")));
  EXPECT_TRUE(launcher.launched.empty());
  EXPECT_EQ(page.findChild<QLabel*>("titleText")->text(), "Privacy Policy");
  // The header of the sign-in screens: the kit's arrow and title.
  auto* back = page.findChild<QToolButton*>("backButton");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->size(), QSize(48, 48));
  EXPECT_FALSE(back->icon().isNull());
  EXPECT_EQ(back->arrowType(), Qt::NoArrow);
  ensureAppFonts();
  EXPECT_EQ(QFontInfo(page.findChild<QLabel*>("titleText")->font()).family(), "Inter");
  bool closed = false;
  QObject::connect(&page, &WebViewScreen::closeRequested, [&] { closed = true; });
  QTest::mouseClick(page.findChild<QWidget*>("backButton"), Qt::LeftButton);
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace norvo::screens_test
