/*
 * Drives the router through its route table and stack operations: which screen and arguments each
 * location builds, how the stored user alone picks the root, and how push, pop, replace and go
 * change the stack. It also checks that the root view and the route and analytics observers follow
 * the stack. Each test builds its own AppRouter on the signed-out setup of ScreensTest, and stores
 * a user only where a signed-in root is wanted. drainEvents runs queued work, such as the root's
 * one-time swap from the empty page to the landing page.
 */
#include <QLabel>
#include <QScopeGuard>

#include "core/analytics/analytics_navigator_observer.h"
#include "core/global_members.h"
#include "core/my_app.h"
#include "data/datasource/remote/http_traffic_recorder.h"
#include "presentation/web_shell/web_shell_screen.h"
#include "router/app_router.h"
#include "router/go_compat.h"
#include "screens_test_support.h"

namespace norvo::screens_test {
namespace {

class RoutesTest : public ScreensTest {};

TEST_F(RoutesTest, WithoutAUserTheRootShowsAnEmptyPageOnceThenTheLandingPageThatCannotBeLeftBack) {
  AppRouter router;
  // Before any event runs, the router holds the "root" page with no screen; the landing page
  // arrives only once the queue is drained.
  ASSERT_NE(router.top(), nullptr);
  EXPECT_EQ(router.top()->name, "root");
  EXPECT_EQ(router.top()->spec.screen, "");  // the empty box, for one build
  drainEvents();
  // Still one page after the drain, so the landing page replaced the root instead of being pushed
  // over it.
  ASSERT_EQ(router.stack().size(), 1u);
  EXPECT_EQ(router.top()->name, "auth-landing");
  EXPECT_EQ(router.top()->spec.screen, "AuthLandingScreen");

  // Popping the only page is refused, and after a push the second pop is refused the same way, so
  // the landing page can never leave the bottom of the stack.
  router.pop();
  EXPECT_EQ(router.top()->name, "auth-landing");
  router.push("/login");
  router.pop();
  router.pop();
  ASSERT_EQ(router.stack().size(), 1u);
  EXPECT_EQ(router.top()->name, "auth-landing");
}

TEST_F(RoutesTest, TheStoredUserAloneDecidesTheRoot) {
  // A stored user is enough for the web shell root; no access or refresh token is needed.
  storeUser("ann+notes@example.com");  // no token stored
  AppRouter router;
  drainEvents();
  ASSERT_EQ(router.stack().size(), 1u);
  EXPECT_EQ(router.top()->spec.screen, "WebShellScreen");
  // The key is built from the email as stored, "+" included, so each user gets a separate web
  // shell page.
  EXPECT_EQ(router.top()->spec.key, "web_shell_ann+notes@example.com");
  EXPECT_EQ(router.top()->spec.args.at("initialPath"), "/");
}

TEST_F(RoutesTest, EveryRouteOfTheTableBuildsItsScreenWithTheQueryArguments) {
  struct Case {
    std::string location;
    std::string screen;
    std::map<std::string, std::string> args;
  };
  // Query values are decoded ("%2B" becomes "+", "%40" becomes "@", "%26" becomes "&"). A purpose
  // other than the exact text "forgotPassword" falls back to "registration", so "ForgotPassword"
  // counts as unknown. A step that is negative or not a number becomes 0. The reset page takes
  // only the token and drops the email.
  const std::vector<Case> cases = {
      {"/auth", "AuthLandingScreen", {}},
      {"/login", "LoginScreen", {}},
      {"/onboarding", "LoginScreen", {}},
      {"/register", "RegistrationScreen", {}},
      {"/verify-otp", "OtpVerificationScreen", {{"email", ""}, {"purpose", "registration"}}},
      {"/verify-otp?email=a%2Bb%40x.io&purpose=forgotPassword",
       "OtpVerificationScreen",
       {{"email", "a+b@x.io"}, {"purpose", "forgotPassword"}}},
      {"/verify-otp?purpose=ForgotPassword", "OtpVerificationScreen", {{"email", ""}, {"purpose", "registration"}}},
      {"/forgot-password", "ForgotPasswordScreen", {}},
      {"/reset-password?email=a%40x.io&token=t%26k", "ResetPasswordScreen", {{"token", "t&k"}}},
      {"/reset-password", "ResetPasswordScreen", {{"token", ""}}},
      {"/onboarding/preferences", "UserPreferenceSelectionScreen", {{"stepIndex", "0"}}},
      {"/onboarding/preferences?step=3", "UserPreferenceSelectionScreen", {{"stepIndex", "3"}}},
      {"/onboarding/preferences?step=-1", "UserPreferenceSelectionScreen", {{"stepIndex", "0"}}},
      {"/onboarding/voice-setup?step=2", "SetUpVoiceScreen", {{"promptIndex", "2"}, {"flag", "true"}}},
      {"/onboarding/voice-setup?step=x", "SetUpVoiceScreen", {{"promptIndex", "0"}, {"flag", "true"}}},
      {"/onboarding/voice-intro", "SetUpVoiceIntroScreen", {{"flag", "true"}}},
      {"/onboarding/voice-setup", "SetUpVoiceScreen", {{"promptIndex", "0"}, {"flag", "true"}}},
      {"/dev/network", "NetworkInspectorScreen", {}},
  };
  // The inspector's route is there in a developer build only.
  HttpTrafficRecorder::setInspectorAvailableForTesting(true);
  // The guard puts the inspector flag back even when an ASSERT below leaves the test early, so
  // later tests do not inherit a developer build.
  auto reset = qScopeGuard([] { HttpTrafficRecorder::setInspectorAvailableForTesting(std::nullopt); });
  AppRouter router;
  for (const auto& c : cases) {
    // Each push adds a page, so the stack grows across the cases and top() always shows the
    // location just pushed.
    ASSERT_TRUE(router.push(c.location)) << c.location;
    EXPECT_EQ(router.top()->spec.screen, c.screen) << c.location;
    EXPECT_EQ(router.top()->spec.args, c.args) << c.location;
  }
  // The eleven distinct paths pushed above plus the root "/" make up the 12 routes reported.
  EXPECT_EQ(AppRouter::routes().size(), 12u);
  const size_t depth = router.stack().size();
  // An unknown location returns false and leaves the stack as it was.
  EXPECT_FALSE(router.push("/nowhere"));
  EXPECT_EQ(router.stack().size(), depth);
}

TEST_F(RoutesTest, NavigationOperationsEncodeTheirValuesAndReplaceOrPushAsTheyShould) {
  AppRouter router;
  drainEvents();  // at /auth
  // The sign-in helper replaces the landing page instead of pushing over it, so the stack is still
  // one page.
  navigateToSignInScreen(router);  // replaces
  ASSERT_EQ(router.stack().size(), 1u);
  EXPECT_EQ(router.top()->name, "login");

  navigateToOtpVerificationScreen(router, "ann+1@example.com");
  // The email is percent-encoded in the location ("+" as %2B, "@" as %40), and the argument holds
  // it decoded again.
  EXPECT_EQ(router.top()->location, "/verify-otp?email=ann%2B1%40example.com");
  EXPECT_EQ(router.top()->spec.args.at("email"), "ann+1@example.com");

  navigateToForgotPasswordOtpScreen(router, "b@x.io");
  EXPECT_EQ(router.top()->spec.args.at("purpose"), "forgotPassword");
  navigateToResetPasswordScreen(router, "b@x.io", "a/b+c=");
  // A token containing "/", "+" and "=" comes back unchanged, so the helper escapes the characters
  // a query would otherwise read as separators or spaces.
  EXPECT_EQ(router.top()->spec.args.at("token"), "a/b+c=");
  // Four pages: login, the sign-up code check, the forgot-password code check and the reset page,
  // each pushed over the one before.
  EXPECT_EQ(router.stack().size(), 4u);

  // After a sign-in: back to one page, the signed-in home.
  storeUser("b@x.io");
  // go clears the stack to one page, and with a stored user "/" now builds the web shell.
  router.go("/");
  ASSERT_EQ(router.stack().size(), 1u);
  EXPECT_EQ(router.top()->spec.screen, "WebShellScreen");
  // Going to the landing page also leaves a single page, so nothing from before the sign-in can be
  // reached with back.
  navigateToAuthLandingScreen(router);
  ASSERT_EQ(router.stack().size(), 1u);
  EXPECT_EQ(router.top()->name, "auth-landing");
}

TEST_F(RoutesTest, TheRootViewShowsThePageStackWithAPlaceholderPerRouteAndKeepsCoveredPages) {
  // As the composition root does; the sign-in screens stay placeholders here.
  registerWebShellScreens();
  AppRouter router;
  // The root view follows the router it is given; the first argument is not needed here.
  MyApp app(nullptr, &router);
  drainEvents();
  ASSERT_NE(app.currentPage(), nullptr);
  // Screens that have not been registered are built as placeholders named "placeholder_" plus the
  // route name.
  EXPECT_EQ(app.currentPage()->objectName(), "placeholder_auth-landing");
  QWidget* landing = app.currentPage();

  GoCompat::push(app.currentPage(), "/register");
  EXPECT_EQ(app.currentPage()->objectName(), "placeholder_register");
  // The pushed page is added on top of the landing page's view instead of replacing it.
  EXPECT_EQ(app.pages()->count(), 2);
  GoCompat::pop(app.currentPage());
  // The same widget pointer comes back after the pop, so a covered page is kept alive, not
  // rebuilt.
  EXPECT_EQ(app.currentPage(), landing);  // the covered page kept its view

  // A signed-in user: the web shell, whose browser asks for the web app.
  storeUser("dev@norvo.local");
  GoCompat::go(app.currentPage(), "/");
  drainEvents();
  ASSERT_NE(app.currentPage(), nullptr);
  EXPECT_EQ(app.currentPage()->objectName(), "webShellScreen");
  // go("/") drops the sign-in pages' views, leaving only the web shell.
  EXPECT_EQ(app.pages()->count(), 1);
  ASSERT_FALSE(browser->loads.empty());
  // The first load the fake browser records is the web app's address, so the shell opens the web
  // app once it is built.
  EXPECT_EQ(browser->loads.front(), WebAppEndpoint::uri());
}

TEST_F(RoutesTest, TheRootViewHandsTheRouterTheRouteObserverThenAnAnalyticsObserverAndTakesThemBack) {
  AppRouter router;
  {
    MyApp app(nullptr, &router);
    // Building the root view installs exactly two observers, the shared route observer first.
    ASSERT_EQ(router.observers().size(), 2u);
    EXPECT_EQ(router.observers()[0], &GlobalMembers::routeObserver());
    EXPECT_NE(dynamic_cast<AnalyticsNavigatorObserver*>(router.observers()[1]), nullptr);
  }
  // Destroying the root view at the end of the block takes both observers back off the router.
  EXPECT_TRUE(router.observers().empty());
}

TEST_F(RoutesTest, AScreenViewIsReportedForEachPageThatComesIntoViewWithARouteName) {
  int views = 0;
  // The callback counts one screen view each time the analytics observer reports one.
  AnalyticsNavigatorObserver analytics([&views]() -> QCoro::Task<> {
    ++views;
    co_return;
  });
  AppRouter router;
  // The landing page replaced the root before the observers were set, so that swap is not counted
  // in views.
  drainEvents();  // the landing replaced the empty root before anyone watched
  router.setObservers({&GlobalMembers::routeObserver(), &analytics});

  // Covered and uncovered, as the route observer tells a subscribed page.
  std::vector<bool> landingCovered;
  const int landingId = router.top()->id;
  // The route observer calls back with true when the landing page gets covered and false when it
  // comes back to the top.
  const int subscription =
      GlobalMembers::routeObserver().subscribe(landingId, [&](bool covered) { landingCovered.push_back(covered); });

  router.push("/login");  // pushed: one view
  EXPECT_EQ(views, 1);
  router.replace("/register");  // the new top: one view
  EXPECT_EQ(views, 2);
  router.pop();  // the landing uncovered: one view
  EXPECT_EQ(views, 3);
  router.pop();  // the landing refuses to go: nothing happened
  EXPECT_EQ(views, 3);
  router.go("/login");  // a new stack of one page
  EXPECT_EQ(views, 4);
  // Only the push covering it and the pop uncovering it are reported; the replace keeps it
  // covered, and go removes it without a call.
  EXPECT_EQ(landingCovered, (std::vector<bool>{true, false}));
  GlobalMembers::routeObserver().unsubscribe(subscription);

  // A pop that leaves no page below, and pages without a route name, report nothing.
  RoutePage unnamed;
  RoutePage named;
  named.name = "login";
  // A pop with no page left below, a pop back to a page without a name and a push of an unnamed
  // page are all skipped, so views stays at 4.
  analytics.didPop(named, nullptr);
  analytics.didPop(named, &unnamed);
  analytics.didPush(unnamed, &named);
  drainEvents();
  EXPECT_EQ(views, 4);
  router.setObservers({});
}

}  // namespace
}  // namespace norvo::screens_test
