// The sign-in screens' state holders against the dev service's routes: what
// each sign-in path stores, every failure message, the one-time code in both
// of its uses, the resend countdown and the password reset.

#include <QFileInfo>

#include "common/fake_engine_context.h"
#include "core/app_model.h"
#include "data/datasource/remote/http_traffic_recorder.h"
#include "data/models/session_metadata.h"
#include "module/composition_root.h"
#include "presentation/auth/login_cubit.h"
#include "presentation/auth/otp_verification_cubit.h"
#include "presentation/auth/password_reset_cubits.h"
#include "presentation/auth/registration_cubit.h"
#include "signin_test_support.h"
#include "support/clock.h"
#include "support/logging.h"

namespace norvo::signin_test {
namespace {

constexpr const char* kPendingSession = "65f0c0ffee00000000000001";

using LS = LoginStatus;

// Traces one email sign-in end to end: the states emitted, the exact body handed to the
// repository, and what the app holds afterwards. The earlier token, cache entry and pending upload
// are set up first so the test can show which of them the sign-in keeps, replaces or empties.
TEST_F(SignInTest, EmailSignInStoresTheReplyEveryPathShares) {
  // What an earlier session left: a bot name in the token record, a cached
  // answer, a recording waiting for upload.
  AppToken earlier;
  earlier.accessToken = "old";
  earlier.defaultBotName = "Kept Bot";
  // The earlier token is saved before signing in, so the later check on defaultBotName shows that
  // the new token carries the old record's bot name over rather than starting blank.
  ASSERT_TRUE(awaitVoid(AppModel::saveAppToken(earlier)));
  AppCacheManager::instance().putFile("http://x/meetings", R"({"n":1})");
  // The earlier recording is created under kPendingSession, and the checks near the end look up
  // that same id to prove both its chunk folder and its stored session are gone.
  leavePendingUpload(kPendingSession);

  LoginCubit cubit(spy);
  StateLog<LoginState> log(cubit);
  // The email has blanks on both sides; the recorded body shows it trimmed, while the password is
  // sent exactly as typed.
  ASSERT_TRUE(awaitVoid(cubit.signInWithEmail("  dev@norvo.local ", "password")));

  // Exactly two states: one with only isEmailLoading set, then successState. Nothing else is
  // emitted in between.
  ASSERT_EQ(log.states.size(), 2u);
  EXPECT_EQ(log.states[0], LoginState{}.copyWith({.isEmailLoading = true}));
  EXPECT_EQ(log.states[1], LoginState::successState());
  // The spy wraps the real repository, so a single recorded call means one login request reached
  // the dev service.
  ASSERT_EQ(spy->calls.size(), 1u);
  EXPECT_EQ(spy->calls[0].second,
            (Json{{"method", "simple_auth"}, {"data", {{"email", "dev@norvo.local"}, {"password", "password"}}}}));

  auto token = AppModel::getAppToken();
  ASSERT_TRUE(token && token->accessToken);
  // The stored access token must differ from "old", so the reply replaced the earlier token
  // instead of being merged into it.
  EXPECT_NE(*token->accessToken, "old");
  EXPECT_EQ(token->defaultBotName, "Kept Bot");  // the details request has not answered yet
  EXPECT_TRUE(token->userId && !token->userId->empty());
  auto user = AppModel::getUser();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->email, "dev@norvo.local");
  EXPECT_EQ(user->name, "Dev User");
  EXPECT_EQ(user->uid, token->userId);
  EXPECT_FALSE(user->onboardingCompleted);
  // The dev user's reply leaves all three of these flags false.
  EXPECT_FALSE(user->isFirstTimeUser || user->hasSimpleAuth || user->defaultBotScheduling);
  EXPECT_TRUE(AppModel::isLoggedInNotifier().value());
  EXPECT_EQ(AppModel::getLastLoginMethod(), "email");
  // Signing in empties the cached answer and removes the earlier user's pending upload, both its
  // folder and its metadata record.
  EXPECT_FALSE(AppCacheManager::instance().getFileFromCache("http://x/meetings"));
  EXPECT_FALSE(QFileInfo::exists(*session_paths::sessionChunkDir(kPendingSession)));
  EXPECT_FALSE(SessionMetadataStorage::getSession(kPendingSession));
  // The user details request brings the service's bot name.
  EXPECT_TRUE(waitUntil([] { return AppModel::getAppToken()->defaultBotName == "Norvo Notetaker"; }));
}

// The account is registered without confirming its code, so signing in with it gets the service's
// "Email not verified" reply. The spy's calls are then cleared so this registration does not count
// toward each case's request count.
TEST_F(SignInTest, EmailSignInFailuresShowTheirMessageAndStoreNothing) {
  // An account that registered but never confirmed its code.
  ASSERT_TRUE(awaitTask(spy->register_(Json{{"email", "new@norvo.local"}, {"password", "secret1"}, {"name", "N"}})));
  spy->calls.clear();
  struct Case {
    const char* email;
    const char* password;
    QString message;
    bool sent;
  };
  // sent tells whether the holder got as far as the repository. Local rejections emit only the
  // failure state (one log entry); sent cases emit loading and then failure (two). "Password"
  // fails where "password" would succeed, so the password check is case-sensitive.
  const std::vector<Case> cases = {
      {"", "password", "Please enter a valid email address.", false},
      {"dev@norvo", "password", "Please enter a valid email address.", false},
      {"dev@norvo.local", "", "Please enter your password.", false},
      {"dev@norvo.local", "Password", "Invalid email or password", true},
      {"new@norvo.local", "secret1", "Email not verified", true},
      // A reply that cannot be read ends as a failure with the reading's text.
      {"malformed@norvo.local", "password", R"("onboardingCompleted": expected a flag)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email + std::string(" / ") + c.password);
    spy->calls.clear();
    LoginCubit cubit(spy);
    StateLog<LoginState> log(cubit);
    ASSERT_TRUE(awaitVoid(cubit.signInWithEmail(c.email, c.password)));
    // Each failure shows the failed status with the case's message; clearError then brings the
    // holder back to the default LoginState.
    const LoginState failed{LS::failure, c.message};
    EXPECT_EQ(cubit.state(), failed);
    EXPECT_EQ(log.states.size(), c.sent ? 2u : 1u);
    EXPECT_EQ(spy->calls.size(), c.sent ? 1u : 0u);
    cubit.clearError();
    EXPECT_EQ(cubit.state(), LoginState{});
    // Nothing is stored on any failure: no user and no last login method.
    EXPECT_FALSE(AppModel::getUser());
    EXPECT_FALSE(AppModel::getLastLoginMethod());
  }

  // The service out of reach.
  ServiceLocator nowhere;
  // A separate locator is wired to an address where the request cannot connect, so the
  // repository's connection failure surfaces as "No internet connection" rather than a service
  // message.
  registerBackendDependencies(nowhere, "http://127.0.0.1:9/");
  LoginCubit cubit(nowhere.getShared<AuthRepository>());
  ASSERT_TRUE(awaitVoid(cubit.signInWithEmail("dev@norvo.local", "password")));
  EXPECT_EQ(cubit.state(), (LoginState{LS::failure, QStringLiteral("No internet connection")}));
}

// _messageFromException falls back to a text chosen by kind when the exception carries an empty
// message. Login and registration choose by kind, while OTP verification gives the same text for
// all four kinds listed. A non-empty message is passed through unchanged; this is checked here for
// LoginCubit only.
TEST_F(SignInTest, EachHolderFallsBackToItsOwnMessageWhenTheFailureHasNone) {
  struct Case {
    ApiExceptionKind kind;
    QString login;
    QString registration;
  };
  const std::vector<Case> cases = {
      {ApiExceptionKind::unauthorised, "Invalid email or password.", "Registration failed. Please try again."},
      {ApiExceptionKind::badRequest, "Missing required fields.", "A user with this email already exists."},
      {ApiExceptionKind::server, "Sign in failed. Please try again.", "Registration failed. Please try again."},
      {ApiExceptionKind::network, "Sign in failed. Please try again.", "Registration failed. Please try again."},
  };
  for (const auto& c : cases) {
    // An empty message is what triggers the per-kind fallback.
    const ApiException empty(c.kind, "");
    EXPECT_EQ(LoginCubit::_messageFromException(empty), c.login);
    EXPECT_EQ(RegistrationCubit::_messageFromException(empty), c.registration);
    EXPECT_EQ(OtpVerificationCubit::_messageFromException(empty), "Verification failed. Please try again.");
    EXPECT_EQ(LoginCubit::_messageFromException(ApiException(c.kind, "Own words")), "Own words");
  }
}

// Each case starts a social sign-in, checks the loading flag while the flow waits, then lets
// consentWhenAsked feed the provider's callback into the flow. The code "deny" makes the provider
// refuse, which ends in the generic sign-in failure message.
TEST_F(SignInTest, SocialSignInThroughTheDesktopFlow) {
  struct Case {
    const char* method;
    const char* code;
    bool signsIn;
  };
  // The cases run in this order on purpose: the denied Microsoft attempt comes between two
  // successes, and the final check shows the last method stored came from the third case.
  for (const Case& c : {Case{"google", "c0de", true}, Case{"microsoft", "deny", false}, Case{"microsoft", "m1", true}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.code);
    oauthBrowser->lastUrl.clear();
    LoginCubit cubit;
    StateLog<LoginState> log(cubit);
    const bool google = std::string(c.method) == "google";
    // The task is kept in run but not awaited; its end depends on the browser callback, so the
    // test waits on the state log instead.
    auto run = google ? cubit.signInWithGoogle() : cubit.signInWithMicrosoft();
    const LoginState running =
        google ? LoginState{}.copyWith({.isGoogleLoading = true}) : LoginState{}.copyWith({.isMicrosoftLoading = true});
    // The provider's own loading flag is already set when the call returns, before the browser has
    // even been opened.
    EXPECT_EQ(cubit.state(), running);
    EXPECT_TRUE(cubit.state().socialSignInRunning());
    consentWhenAsked(c.method, c.code);
    ASSERT_TRUE(waitUntil([&] { return log.states.size() == 2; }));
    if (c.signsIn) {
      EXPECT_EQ(cubit.state(), LoginState::successState());
      EXPECT_EQ(AppModel::getLastLoginMethod(), c.method);
      ASSERT_TRUE(AppModel::getUser());
      EXPECT_EQ(AppModel::getUser()->email, "oauth-" + std::string(c.code) + "@norvo.local");
      // A lowercase "bearer" comes back from the service here, unlike the "Bearer" that redirect
      // parsing fills in when no type is given.
      EXPECT_EQ(AppModel::getAppToken()->tokenType, "bearer");
    } else {
      EXPECT_EQ(cubit.state(), (LoginState{LS::failure, QStringLiteral("Sign in failed. Please try again.")}));
      cubit.clearError();
      EXPECT_EQ(cubit.state(), LoginState{});
    }
  }
  EXPECT_EQ(AppModel::getLastLoginMethod(), "microsoft");
}

TEST_F(SignInTest, ACancelledSocialSignInEndsQuietly) {
  // "email" is saved first so the final check shows that a cancelled flow leaves the previous
  // method in place.
  ASSERT_TRUE(awaitVoid(AppModel::saveLastLoginMethod("email")));
  LoginCubit cubit;
  StateLog<LoginState> log(cubit);
  auto run = cubit.signInWithGoogle();
  // After signInWithGoogle returns, the desktop flow is pending, waiting for a browser callback
  // that cancel() preempts.
  ASSERT_TRUE(DesktopOAuthService::isPending());
  DesktopOAuthService::cancel();
  ASSERT_TRUE(waitUntil([&] { return log.states.size() == 2; }));
  EXPECT_EQ(log.states[1], LoginState{});  // flag cleared, no message
  EXPECT_FALSE(AppModel::getUser());
  EXPECT_EQ(AppModel::getLastLoginMethod(), "email");
}

// A browser that cannot be opened is said: the wait would otherwise show
// nothing at all.
TEST_F(SignInTest, ASocialSignInWithoutABrowserShowsWhyAndLogsIt) {
  ASSERT_TRUE(awaitVoid(AppModel::saveLastLoginMethod("email")));
  // Two host contexts: one with no plugins, and one whose URL launcher slot holds the fake
  // browser. installDesktopOAuthLauncher takes the launcher from whichever context it is given.
  testing::FakeEngineContext withoutLauncher;
  testing::FakeEngineContext withLauncher;
  withLauncher.plugins[UrlLauncherPlugin::kPluginName] = static_cast<UrlLauncherPlugin*>(oauthBrowser.get());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* logged;
  };
  // There are three ways the page can fail to open. Each logs its own line, yet all show the user
  // the same message.
  const std::vector<Case> cases = {
      {"the launcher does not open", [&] { oauthBrowser->opens = false; }, "the URL launcher did not open the page"},
      {"no launcher handed over", [] { DesktopOAuthService::setUrlLauncher(nullptr); },
       "no URL launcher is available"},
      {"the host registered none", [&] { installDesktopOAuthLauncher(&withoutLauncher); },
       "the host registered no URL launcher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The launcher and its opens flag are reset before every case, because the previous case's
    // arrange step changed one of them.
    DesktopOAuthService::setUrlLauncher(oauthBrowser);
    oauthBrowser->opens = true;
    LogCapture logs;
    c.arrange();
    LoginCubit cubit;
    StateLog<LoginState> log(cubit);
    auto run = cubit.signInWithMicrosoft();
    ASSERT_TRUE(waitUntil([&] { return log.states.size() == 2; }));
    EXPECT_EQ(log.states[1],
              (LoginState{LS::failure, QStringLiteral("Could not open your web browser to sign in.")}));
    EXPECT_TRUE(logs.contains(c.logged));
    // A failed open leaves nothing pending, so another sign-in can start straight away.
    EXPECT_FALSE(DesktopOAuthService::isPending());
    EXPECT_FALSE(AppModel::getUser());
    EXPECT_EQ(AppModel::getLastLoginMethod(), "email");
  }

  // The host's launcher handed over at start-up is the one the sign-in opens.
  oauthBrowser->opens = true;
  oauthBrowser->lastUrl.clear();
  // With the launcher taken from the host context, the sign-in opens its URL through the fake
  // browser, and lastUrl fills in.
  installDesktopOAuthLauncher(&withLauncher);
  LoginCubit cubit;
  auto run = cubit.signInWithGoogle();
  ASSERT_TRUE(waitUntil([&] { return !oauthBrowser->lastUrl.empty(); }));
  EXPECT_TRUE(DesktopOAuthService::isPending());
  // The flow is cancelled and the test waits until the holder's social flag clears, so it ends
  // with the flow finished.
  DesktopOAuthService::cancel();
  ASSERT_TRUE(waitUntil([&] { return !cubit.state().socialSignInRunning(); }));
}

// Redirect values are read from the snake_case key first, then from the camelCase key. A present
// but empty snake access_token still blocks storing, even when accessToken holds a value. When no
// type is given, tokenType becomes "Bearer". An onboarding value of "TRUE" or "1" counts as true,
// while "yes" or a missing key leaves the stored user at false.
TEST_F(SignInTest, OAuthRedirectValuesAreReadFromEitherSpelling) {
  using P = LoginCubit::OAuthParams;
  struct Case {
    const char* name;
    P params;
    bool stored;
    bool onboarded;
    std::optional<std::string> refresh;
    std::optional<std::string> type;
    std::optional<std::string> uid;
  };
  const std::vector<Case> cases = {
      {"capital TRUE", {{"access_token", "a"}, {"onboarding_completed", "TRUE"}}, true, true, {}, "Bearer", {}},
      {"digit one", {{"access_token", "a"}, {"onboarding_completed", "1"}}, true, true, {}, "Bearer", {}},
      {"other word", {{"access_token", "a"}, {"onboarding_completed", "yes"}}, true, false, {}, "Bearer", {}},
      {"camel fallback", {{"access_token", "a"}, {"onboardingCompleted", "true"}}, true, true, {}, "Bearer", {}},
      {"neither key", {{"access_token", "a"}}, true, false, {}, "Bearer", {}},
      {"camel tokens",
       {{"accessToken", "a"}, {"refreshToken", "r"}, {"tokenType", "mac"}, {"user_id", "u9"}},
       true, false, "r", "mac", "u9"},
      {"snake wins", {{"access_token", "a"}, {"refresh_token", "r1"}, {"refreshToken", "r2"}}, true, false, "r1",
       "Bearer", {}},
      {"empty token", {{"access_token", ""}, {"accessToken", "a"}}, false, false, {}, {}, {}},
      {"no token", {{"error", "access_denied"}}, false, false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All data is cleared before each case, so a token stored by an earlier case cannot satisfy
    // this case's checks.
    ASSERT_TRUE(awaitVoid(AppModel::clearAllData()));
    LoginCubit cubit;
    // The task's result reports whether anything was stored; on false, neither a user nor a token
    // exists.
    auto stored = awaitTask(cubit.persistLoginFromOAuthRedirect(c.params));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, c.stored);
    if (!c.stored) {
      EXPECT_FALSE(AppModel::getUser());
      EXPECT_FALSE(AppModel::getAppToken());
      continue;
    }
    auto token = AppModel::getAppToken();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->accessToken, "a");
    EXPECT_EQ(token->refreshToken, c.refresh);
    EXPECT_EQ(token->tokenType, c.type);
    EXPECT_EQ(token->userId, c.uid);
    ASSERT_TRUE(AppModel::getUser());
    EXPECT_EQ(AppModel::getUser()->onboardingCompleted, c.onboarded);
    EXPECT_EQ(AppModel::getUser()->email, std::nullopt);  // a redirect without it still signs in
  }
  // Empty or absent text parses to no value, while "0" parses to false.
  EXPECT_EQ(LoginCubit::_parseBool(std::nullopt), std::nullopt);
  EXPECT_EQ(LoginCubit::_parseBool(""), std::nullopt);
  EXPECT_EQ(LoginCubit::_parseBool("0"), false);
}

TEST_F(SignInTest, RegistrationThenCodeSignsTheNewUserIn) {
  // "google" is saved first so the end of the test can show that signing in by code leaves it
  // alone.
  ASSERT_TRUE(awaitVoid(AppModel::saveLastLoginMethod("google")));
  RegistrationCubit registration(spy);
  StateLog<RegistrationState> log(registration);
  // The name parts are trimmed and joined with one space, and the email is trimmed; the password
  // keeps its trailing blank.
  ASSERT_TRUE(awaitVoid(registration.registerWithEmail(" Mary Ann ", " Lovelace", " ada@norvo.local ", "Secret#1 ")));
  ASSERT_EQ(log.states.size(), 2u);
  // The state's fields are given by position: status, error message, registered email, and a flag
  // that is true only while loading.
  EXPECT_EQ(log.states[0], (RegistrationState{RegistrationStatus::loading, {}, {}, true}));
  EXPECT_EQ(log.states[1], (RegistrationState{RegistrationStatus::success, {}, QStringLiteral("ada@norvo.local"), false}));
  EXPECT_EQ(spy->calls.back().second,
            (Json{{"email", "ada@norvo.local"}, {"password", "Secret#1 "}, {"name", "Mary Ann Lovelace"}}));
  EXPECT_FALSE(AppModel::getUser());  // registering stores nothing

  // The code screen gets the email from registration's success state and runs with the
  // registration purpose.
  OtpVerificationCubit otp(*log.states[1].registeredEmail, OtpPurpose::registration, spy);
  StateLog<OtpVerificationState> otpLog(otp);
  ASSERT_TRUE(awaitVoid(otp.verifyOtp("654321")));
  EXPECT_EQ(otp.state().status, OtpVerificationStatus::failure);
  EXPECT_EQ(otp.state().errorMessage, "Invalid code");
  otp.clearError();
  // Blanks around the code are trimmed before sending, as the recorded verifyOtp body shows.
  ASSERT_TRUE(awaitVoid(otp.verifyOtp(" 123456 ")));
  EXPECT_EQ(spy->calls.back(), (std::pair<std::string, Json>{"verifyOtp", {{"email", "ada@norvo.local"}, {"otp", "123456"}}}));
  EXPECT_EQ(otp.state(), (OtpVerificationState{OtpVerificationStatus::success, {}, "ada@norvo.local", {}}));
  const std::vector<OtpVerificationStatus> seen = [&] {
    std::vector<OtpVerificationStatus> s;
    for (const auto& st : otpLog.states) s.push_back(st.status);
    return s;
  }();
  using O = OtpVerificationStatus;
  // clearError emits an initial state, so the log shows the sequence loading, failure, initial,
  // loading, success.
  EXPECT_EQ(seen, (std::vector<O>{O::loading, O::failure, O::initial, O::loading, O::success}));
  ASSERT_TRUE(AppModel::getUser());
  EXPECT_EQ(AppModel::getUser()->name, "Mary Ann Lovelace");
  EXPECT_TRUE(AppModel::isLoggedInNotifier().value());
  EXPECT_EQ(AppModel::getLastLoginMethod(), "google");  // the code path leaves it
}

// Blank names are rejected locally, whether only spaces or empty, and so is the short address. The
// rest reach the service: an existing account, a too-short password, and a reply missing a
// readable "sent_at".
TEST_F(SignInTest, RegistrationFailures) {
  struct Case {
    const char* first;
    const char* last;
    const char* email;
    const char* password;
    QString message;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"  ", "Lovelace", "ada@norvo.local", "Secret#12", "Please enter your name.", false},
      {"Ada", "", "ada@norvo.local", "Secret#12", "Please enter your name.", false},
      {"Ada", "Lovelace", "ada@norvo", "Secret#12", "Please enter a valid email address.", false},
      {"Ada", "Lovelace", "dev@norvo.local", "Secret#12", "User already exists", true},
      {"Ada", "Lovelace", "ada@norvo.local", "S#1", "A valid e-mail and a password of 6 or more characters are required",
       true},
      {"Ada", "Lovelace", "malformed@norvo.local", "Secret#12", R"("sent_at": expected text)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    spy->calls.clear();
    RegistrationCubit cubit(spy);
    ASSERT_TRUE(awaitVoid(cubit.registerWithEmail(c.first, c.last, c.email, c.password)));
    // Every failure leaves the registered email empty and the loading flag false; clearError then
    // restores the default RegistrationState.
    EXPECT_EQ(cubit.state(), (RegistrationState{RegistrationStatus::failure, c.message, {}, false}));
    EXPECT_EQ(spy->calls.size(), c.sent ? 1u : 0u);
    cubit.clearError();
    EXPECT_EQ(cubit.state(), RegistrationState{});
  }
}

TEST_F(SignInTest, ForgottenPasswordCodeAndReset) {
  using R = PasswordRequestStatus;
  ForgotPasswordCubit forgot(spy);
  StateLog<ForgotPasswordState> forgotLog(forgot);
  // The email is trimmed before the request, and the holder emits only loading and then success.
  ASSERT_TRUE(awaitVoid(forgot.sendResetOtp(" dev@norvo.local ")));
  EXPECT_EQ(spy->calls.back(), (std::pair<std::string, Json>{"forgotPassword", {{"email", "dev@norvo.local"}}}));
  EXPECT_EQ(forgotLog.states, (std::vector<ForgotPasswordState>{{R::loading}, {R::success}}));
  // A blank address ends in failure with "email required".
  ASSERT_TRUE(awaitVoid(forgot.sendResetOtp("  ")));
  EXPECT_EQ(forgot.state(), (ForgotPasswordState{R::failure, QStringLiteral("email required")}));
  forgot.clearError();
  EXPECT_EQ(forgot.state(), ForgotPasswordState{});

  OtpVerificationCubit otp("dev@norvo.local", OtpPurpose::forgotPassword, spy);
  // An empty code fails with the OTP holder's own retry message.
  ASSERT_TRUE(awaitVoid(otp.verifyOtp("")));
  EXPECT_EQ(otp.state().errorMessage, "Invalid code. Please try again.");
  otp.clearError();
  // With the forgotPassword purpose, verifying calls verifyForgotPasswordOtp and returns a reset
  // token instead of signing anyone in.
  ASSERT_TRUE(awaitVoid(otp.verifyOtp("123456")));
  EXPECT_EQ(spy->calls.back().first, "verifyForgotPasswordOtp");
  ASSERT_EQ(otp.state().status, OtpVerificationStatus::success);
  ASSERT_TRUE(otp.state().resetToken && !otp.state().resetToken->isEmpty());
  EXPECT_FALSE(AppModel::getUser());  // a reset code signs nobody in

  struct Case {
    QString token;
    QString password;
    std::optional<QString> message;
  };
  const QString token = *otp.state().resetToken;
  // The cases run in order against the same token: an empty token is rejected, then a short
  // password is rejected while the token stays usable, then a password with a trailing blank
  // succeeds, and finally reusing the token fails. So a token works for exactly one successful
  // reset.
  for (const Case& c : {Case{"", "Fresh#Pass1", QStringLiteral("Invalid or expired reset token")},
                        Case{token, "S#1", QStringLiteral("Password too short")},
                        Case{token, "Fresh#Pass1 ", std::nullopt},
                        Case{token, "Again#Pass2", QStringLiteral("Invalid or expired reset token")}}) {
    SCOPED_TRACE(c.password.toStdString());
    ResetPasswordCubit reset(c.token, spy);
    ASSERT_TRUE(awaitVoid(reset.resetPassword(c.password)));
    // Each case, even the one with the empty token, sends its body unchanged, so the holder does
    // no local check on either field.
    EXPECT_EQ(spy->calls.back().second,
              (Json{{"reset_token", c.token.toStdString()}, {"new_password", c.password.toStdString()}}));
    const ResetPasswordState expected = c.message ? ResetPasswordState{R::failure, c.message} : ResetPasswordState{R::success};
    EXPECT_EQ(reset.state(), expected);
  }
  // The new password, trailing blank and all, is the one that works now.
  LoginCubit login(spy);
  // The new password without its trailing blank is refused, which shows the reset kept the blank.
  ASSERT_TRUE(awaitVoid(login.signInWithEmail("dev@norvo.local", "Fresh#Pass1")));
  EXPECT_EQ(login.state().errorMessage, "Invalid email or password");
  login.clearError();
  ASSERT_TRUE(awaitVoid(login.signInWithEmail("dev@norvo.local", "Fresh#Pass1 ")));
  EXPECT_EQ(login.state(), LoginState::successState());
}

// The purpose picks the route: registration resends through resendOtp, and forgotPassword asks
// forgotPassword again. Both are sent with the same email-only body.
TEST_F(SignInTest, ResendGoesWherePurposeSays) {
  using O = OtpVerificationStatus;
  struct Case {
    OtpPurpose purpose;
    QString email;
    const char* call;
    std::vector<O> statuses;
  };
  const std::vector<Case> cases = {
      {OtpPurpose::registration, "dev@norvo.local", "resendOtp", {O::resending, O::resent}},
      {OtpPurpose::forgotPassword, "dev@norvo.local", "forgotPassword", {O::resending, O::resent}},
      // An address missing from the route is sent as an empty text.
      {OtpPurpose::registration, "", "resendOtp", {O::resending, O::failure}},
  };
  for (const auto& c : cases) {
    // Each case is labelled by route plus address.
    SCOPED_TRACE(c.call + c.email.toStdString());
    OtpVerificationCubit otp(c.email, c.purpose, spy);
    StateLog<OtpVerificationState> log(otp);
    ASSERT_TRUE(awaitVoid(otp.resendOtp()));
    EXPECT_EQ(spy->calls.back(), (std::pair<std::string, Json>{c.call, {{"email", c.email.toStdString()}}}));
    std::vector<O> seen;
    for (const auto& s : log.states) seen.push_back(s.status);
    EXPECT_EQ(seen, c.statuses);
    if (c.statuses.back() == O::failure) {
      // The failure's text is the service's reply to the empty address.
      EXPECT_EQ(otp.state().errorMessage, "email required");
    }
  }
}

// A fake clock becomes the app clock, so the countdown's ticks happen only when the test advances
// time. The callback records secondsLeft on each notice, or -1 once resending is allowed.
TEST(ResendCountdownTest, CountsDownOnTheAppClockAndRestarts) {
  FakeClock clock;
  setAppClock(&clock);
  std::vector<int> shown;
  // The callback reads countdown itself. It first runs from start(), after the object has been
  // fully built.
  ResendCountdown countdown([&] { shown.push_back(countdown.resendAllowed() ? -1 : countdown.secondsLeft()); });
  countdown.start();
  // Advancing to 1 ms short of the full 30 s still shows one second left, so secondsLeft rounds
  // up.
  clock.advance(ResendCountdown::kSeconds * 1000 - 1);
  EXPECT_FALSE(countdown.resendAllowed());
  EXPECT_EQ(countdown.secondsLeft(), 1);
  clock.advance(1);
  EXPECT_TRUE(countdown.resendAllowed());
  // At 30,000 ms, resending is allowed and no timer stays active, so later time passes without
  // notices.
  EXPECT_EQ(clock.activeTimers(), 0);
  std::vector<int> expected;
  for (int s = 30; s >= 1; --s) expected.push_back(s);
  expected.push_back(-1);  // "Resend code"; 0 is never shown
  // start() notices 30 at once, then each second down to 1, then -1: thirty-one entries, none of
  // them 0.
  EXPECT_EQ(shown, expected);

  // A further minute adds nothing to shown, which confirms the timer stopped.
  clock.advance(60'000);
  EXPECT_EQ(shown.size(), expected.size());
  countdown.start();
  EXPECT_FALSE(countdown.resendAllowed());
  EXPECT_EQ(countdown.secondsLeft(), 30);
  // Advancing 10,500 ms leaves 19.5 s, and rounding up gives 20.
  clock.advance(10'500);
  EXPECT_EQ(countdown.secondsLeft(), 20);
  // The app clock is reset so that later tests do not run on this fake one.
  setAppClock(nullptr);
}

TEST_F(SignInTest, PasswordsReachNoLogLineAndNoTrafficRecord) {
  // The recorder is forced on, so requests in this test are recorded, and emptied first so only
  // this test's traffic is checked.
  HttpTrafficRecorder::setInspectorAvailableForTesting(true);
  HttpTrafficRecorder::clear();
  LogCapture logs;
  const std::string secret = "Pw#Leak9z";
  {
    LoginCubit login(spy);
    ASSERT_TRUE(awaitVoid(login.signInWithEmail("dev@norvo.local", QString::fromStdString(secret))));
    RegistrationCubit reg(spy);
    ASSERT_TRUE(awaitVoid(reg.registerWithEmail("A", "B", "leak@norvo.local", QString::fromStdString(secret))));
    ResetPasswordCubit reset("bad", spy);
    ASSERT_TRUE(awaitVoid(reset.resetPassword(QString::fromStdString(secret))));
  }
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  // Neither a URL, a request body nor a response body may contain the password.
  for (const auto& r : HttpTrafficRecorder::records())
    EXPECT_EQ((r.url + r.requestBody + r.responseBody).find(secret), std::string::npos);
  // Whatever client carries them, the recorder keeps no password field.
  for (const char* body : {R"({"method":"simple_auth","data":{"email":"a@b.co","password":"Pw#Leak9z"}})",
                           R"({"reset_token":"t","new_password":"Pw#Leak9z"})",
                           R"([{"Password":"Pw#Leak9z"}])"}) {
    // redactBody removes the password from nested data, from the reset field, and from a
    // capitalised "Password" key inside an array.
    EXPECT_EQ(HttpTrafficRecorder::redactBody(body, "application/json").find(secret), std::string::npos) << body;
  }
  // Resetting to nullopt hands back inspector detection, and the records are cleared so none reach
  // later tests.
  HttpTrafficRecorder::setInspectorAvailableForTesting(std::nullopt);
  HttpTrafficRecorder::clear();
}

}  // namespace
}  // namespace norvo::signin_test
