#pragma once
// The app's router: the route table, the page stack and the navigation
// operations on it. It decides which screen each page shows (PageSpec) and
// knows nothing of widgets; MyApp turns the stack into views.

#include <QObject>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "router/navigator_observer.h"

namespace norvo {

struct RouteDef {
  std::string name;
  std::string path;
};

// What a route's builder chose to show.
struct PageSpec {
  std::string screen;  // "WebShellScreen", "AuthLandingScreen", ...; "" for an empty 0 x 0 box
  std::string key;     // a page whose key changes gets a new view
  std::map<std::string, std::string> args;
  bool refusesPop = false;

  bool operator==(const PageSpec&) const = default;
};

struct RoutePage {
  int id = 0;  // unique per page for the life of the process
  std::string name;
  std::string location;  // as navigated: path and query
  std::string path;
  std::map<std::string, std::string> query;  // decoded
  PageSpec spec;
};

class AppRouter : public QObject {
  Q_OBJECT
 public:
  // The e-mail of the stored user, or nothing when no user is stored. Only
  // the user decides the root route; the token is not consulted.
  using UserEmailSource = std::function<std::optional<std::string>()>;

  explicit AppRouter(UserEmailSource userEmail = {}, QObject* parent = nullptr);

  static const std::vector<RouteDef>& routes();

  const std::vector<RoutePage>& stack() const { return stack_; }
  const RoutePage* top() const { return stack_.empty() ? nullptr : &stack_.back(); }

  // Each returns false (and logs) for a location that matches no route.
  // go: the stack becomes the one page for `location`.
  bool go(const std::string& location);
  // push: the page for `location` on top of the stack.
  bool push(const std::string& location);
  // replace: the top page gives way to the page for `location`.
  bool replace(const std::string& location);
  // Goes back one page; a page that refuses to be popped, or the last page,
  // stays.
  void pop();
  // Runs the builders of every page again (the root page's decision depends
  // on the stored user).
  void refresh();

  // The navigator's observers, told of every push and pop in this order. Not
  // owned: whoever hands them over takes them back (an empty list) before
  // they go.
  void setObservers(std::vector<NavigatorObserver*> observers) { observers_ = std::move(observers); }
  const std::vector<NavigatorObserver*>& observers() const { return observers_; }

 signals:
  void stackChanged();

 private:
  std::optional<RoutePage> pageFor(const std::string& location);
  PageSpec build(RoutePage& page);
  void notifyPush(const RoutePage* previous);

  std::vector<NavigatorObserver*> observers_;
  UserEmailSource userEmail_;
  std::vector<RoutePage> stack_;
  int nextId_ = 1;
};

// The app's one router, created on first use; starts at "/".
AppRouter& appRouter();
// Ends the app's router (the composition root, at shutdown, after the root
// view); the next use makes a new one.
void endAppRouter();

// Navigation operations the screens and the logout use.
void navigateToAuthLandingScreen(AppRouter& router);
void navigateToSignInScreen(AppRouter& router);
void navigateToRegistrationScreen(AppRouter& router);
void navigateToForgotPasswordScreen(AppRouter& router);
void navigateToOtpVerificationScreen(AppRouter& router, const std::string& email);
void navigateToForgotPasswordOtpScreen(AppRouter& router, const std::string& email);
void navigateToResetPasswordScreen(AppRouter& router, const std::string& email, const std::string& token);

// A text encoded as a URI component.
std::string encodeUriComponent(const std::string& text);

}  // namespace norvo
