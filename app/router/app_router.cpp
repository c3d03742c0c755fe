/*
 * Holds the page stack and maps locations to pages. pageFor matches the decoded path against the
 * route table, gives the page an increasing id, decodes its query and lets build choose the
 * PageSpec. go, push, replace and pop change the stack, tell the observers from a copy of their
 * list, and emit stackChanged; refresh reruns build for every page. The root page depends on the
 * stored user's e-mail: with one it shows the web shell keyed by that e-mail, without one an empty
 * spec that is later replaced by /auth.
 */
#include "router/app_router.h"

#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <memory>

#include "core/app_model.h"
#include "data/datasource/remote/http_traffic_recorder.h"
#include "support/logging.h"

namespace norvo {

namespace {

std::optional<std::string> storedUserEmail() {
  auto user = AppModel::getUser();
  if (!user) return std::nullopt;
  // A stored user without an e-mail yields "", not nothing, so root still shows the web shell with
  // the key "web_shell_".
  return user->email.value_or("");
}

std::string queryValue(const RoutePage& page, const char* key) {
  auto it = page.query.find(key);
  // A missing key yields an empty string.
  return it == page.query.end() ? std::string() : it->second;
}

// The step an onboarding screen pushes for the one after it ("?step=N");
// opened by its path alone, a screen shows the first step.
std::string stepOf(const RoutePage& page) {
  const std::string step = queryValue(page, "step");
  bool ok = false;
  const int value = QString::fromStdString(step).toInt(&ok);
  // For example, "3" gives "3", while "abc", "-1" and "1000" all give "0".
  return ok && value >= 0 && value < 1000 ? std::to_string(value) : "0";
}

}  // namespace

AppRouter::AppRouter(UserEmailSource userEmail, QObject* parent)
    : QObject(parent), userEmail_(userEmail ? std::move(userEmail) : UserEmailSource(storedUserEmail)) {
  // The root page is pushed without telling observers or emitting, since none can be attached yet.
  if (auto root = pageFor("/")) stack_.push_back(std::move(*root));
}

const std::vector<RouteDef>& AppRouter::routes() {
  static const std::vector<RouteDef> table = {
      {"root", "/"},
      {"auth-landing", "/auth"},
      {"login", "/login"},
      {"register", "/register"},
      {"verify-otp", "/verify-otp"},
      {"forgot-password", "/forgot-password"},
      {"reset-password", "/reset-password"},
      {"onboarding", "/onboarding"},
      {"onboarding-preferences", "/onboarding/preferences"},
      {"onboarding-voice-intro", "/onboarding/voice-intro"},
      {"onboarding-voice-setup", "/onboarding/voice-setup"},
      {"dev-network", "/dev/network"},
  };
  return table;
}

std::optional<RoutePage> AppRouter::pageFor(const std::string& location) {
  const QUrl url(QString::fromStdString(location));
  // Only the path is matched, so "/login?x=1" is the login route.
  const std::string path = url.path(QUrl::FullyDecoded).toStdString();
  for (const auto& route : routes()) {
    if (route.path != path) continue;
    // Production builds have no inspector: its path leads nowhere.
    if (route.name == "dev-network" && !HttpTrafficRecorder::inspectorAvailable()) break;
    RoutePage page;
    // Ids start at 1 and only grow; refresh keeps a page's id.
    page.id = nextId_++;
    page.name = route.name;
    page.location = location;
    page.path = path;
    for (const auto& [k, v] : QUrlQuery(url).queryItems(QUrl::FullyDecoded))
      page.query.emplace(k.toStdString(), v.toStdString());
    page.spec = build(page);
    return page;
  }
  logLine("[Router] no route for " + location);
  return std::nullopt;
}

PageSpec AppRouter::build(RoutePage& page) {
  PageSpec spec;
  const std::string& n = page.name;
  if (n == "root") {
    auto email = userEmail_();
    if (!email) {
      // After this build: the empty box gives way to the landing page.
      const int id = page.id;
      // The replace happens only if this same root page is still on top with an empty spec. A
      // refresh that found a user meanwhile cancels it.
      QTimer::singleShot(0, this, [this, id] {
        if (top() && top()->id == id && top()->name == "root" && top()->spec.screen.empty()) replace("/auth");
      });
      return spec;
    }
    spec.screen = "WebShellScreen";
    // The key carries the e-mail, so a different user gets a new shell view.
    spec.key = "web_shell_" + *email;
    spec.args["initialPath"] = "/";
  } else if (n == "auth-landing") {
    spec.screen = "AuthLandingScreen";
    spec.refusesPop = true;
  } else if (n == "login" || n == "onboarding") {
    spec.screen = "LoginScreen";
  } else if (n == "register") {
    spec.screen = "RegistrationScreen";
  } else if (n == "verify-otp") {
    spec.screen = "OtpVerificationScreen";
    spec.args["email"] = queryValue(page, "email");
    // Any purpose other than forgotPassword becomes registration.
    spec.args["purpose"] = queryValue(page, "purpose") == "forgotPassword" ? "forgotPassword" : "registration";
  } else if (n == "forgot-password") {
    spec.screen = "ForgotPasswordScreen";
  } else if (n == "reset-password") {
    spec.screen = "ResetPasswordScreen";
    spec.args["token"] = queryValue(page, "token");
  } else if (n == "onboarding-preferences") {
    spec.screen = "UserPreferenceSelectionScreen";
    spec.args["stepIndex"] = stepOf(page);
  } else if (n == "onboarding-voice-intro") {
    spec.screen = "SetUpVoiceIntroScreen";
    spec.args["flag"] = "true";
  } else if (n == "onboarding-voice-setup") {
    spec.screen = "SetUpVoiceScreen";
    spec.args["promptIndex"] = stepOf(page);
    spec.args["flag"] = "true";
  } else if (n == "dev-network") {
    spec.screen = "NetworkInspectorScreen";
  }
  // By default every page of a route shares the route's name as its key, such as two verify-otp
  // pages with different e-mails.
  if (spec.key.empty()) spec.key = n;
  return spec;
}

void AppRouter::notifyPush(const RoutePage* previous) {
  // A copy: an observer may hand the list over again while it is told.
  const auto observers = observers_;
  // The new page is always the stack's last.
  for (NavigatorObserver* o : observers) o->didPush(stack_.back(), previous);
}

bool AppRouter::go(const std::string& location) {
  auto page = pageFor(location);
  if (!page) return false;
  stack_.clear();
  stack_.push_back(std::move(*page));
  // go and replace pass no previous page, even when one was replaced.
  notifyPush(nullptr);
  emit stackChanged();
  return true;
}

bool AppRouter::push(const std::string& location) {
  auto page = pageFor(location);
  if (!page) return false;
  stack_.push_back(std::move(*page));
  notifyPush(stack_.size() > 1 ? &stack_[stack_.size() - 2] : nullptr);
  emit stackChanged();
  return true;
}

bool AppRouter::replace(const std::string& location) {
  auto page = pageFor(location);
  if (!page) return false;
  if (!stack_.empty()) stack_.pop_back();
  stack_.push_back(std::move(*page));
  notifyPush(nullptr);
  emit stackChanged();
  return true;
}

void AppRouter::pop() {
  if (stack_.size() < 2 || stack_.back().spec.refusesPop) return;
  // The popped page is kept so observers receive it after it has left the stack.
  const RoutePage popped = std::move(stack_.back());
  stack_.pop_back();
  const auto observers = observers_;
  for (NavigatorObserver* o : observers) o->didPop(popped, &stack_.back());
  emit stackChanged();
}

void AppRouter::refresh() {
  bool changed = false;
  for (auto& page : stack_) {
    PageSpec spec = build(page);
    // The defaulted equality compares screen, key, args and refusesPop.
    if (spec == page.spec) continue;
    page.spec = std::move(spec);
    changed = true;
  }
  if (changed) emit stackChanged();
}

namespace {
std::unique_ptr<AppRouter>& routerSlot() {
  // The holder is allocated once and never freed, so the slot stays valid throughout shutdown;
  // only the router it holds is ended.
  static auto* router = new std::unique_ptr<AppRouter>();
  return *router;
}
}  // namespace

AppRouter& appRouter() {
  auto& router = routerSlot();
  if (!router) router = std::make_unique<AppRouter>();
  return *router;
}

void endAppRouter() {
  // The slot is emptied before the router is destroyed, so a call to appRouter during that
  // destruction makes a new router.
  auto gone = std::move(routerSlot());
  gone.reset();
}

std::string encodeUriComponent(const std::string& text) {
  // The characters a URI component leaves as they are, beyond the unreserved ones.
  return QUrl::toPercentEncoding(QString::fromStdString(text), "!*'()").toStdString();
}

// The auth and sign-in pages replace the top page, while the others push, so Back returns to the
// screen before them.
void navigateToAuthLandingScreen(AppRouter& router) { router.replace("/auth"); }
void navigateToSignInScreen(AppRouter& router) { router.replace("/login"); }
void navigateToRegistrationScreen(AppRouter& router) { router.push("/register"); }
void navigateToForgotPasswordScreen(AppRouter& router) { router.push("/forgot-password"); }

void navigateToOtpVerificationScreen(AppRouter& router, const std::string& email) {
  router.push("/verify-otp?email=" + encodeUriComponent(email));
}

void navigateToForgotPasswordOtpScreen(AppRouter& router, const std::string& email) {
  router.push("/verify-otp?email=" + encodeUriComponent(email) + "&purpose=forgotPassword");
}

void navigateToResetPasswordScreen(AppRouter& router, const std::string& email, const std::string& token) {
  router.push("/reset-password?email=" + encodeUriComponent(email) + "&token=" + encodeUriComponent(token));
}

}  // namespace norvo
