#pragma once
// App-wide statics of the main engine, each created on first use and kept for
// the life of the module.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>

#include "router/navigator_observer.h"
#include "support/event_bus.h"

namespace norvo {

// Where code that runs outside any view finds the root navigator's view.
// The router fills it in when it exists.
class NavigatorKey {
 public:
  QWidget* currentContext() const { return context_.data(); }
  void attach(QWidget* navigatorView) { context_ = navigatorView; }

 private:
  QPointer<QWidget> context_;
};

// Observes page routes for views that need to know when they are covered or
// uncovered: the first of the router's observers. A view subscribes with its
// page's id; the table starts empty.
class RouteObserver final : public NavigatorObserver {
 public:
  // `covered` is true when another page comes on top of the page, false
  // when it is on top again.
  using Listener = std::function<void(bool covered)>;
  int subscribe(int pageId, Listener listener);
  void unsubscribe(int subscription);

  void didPush(const RoutePage& page, const RoutePage* previous) override;
  void didPop(const RoutePage& page, const RoutePage* uncovered) override;

 private:
  void tell(int pageId, bool covered);
  std::map<int, std::pair<int, Listener>> listeners_;  // subscription -> (page id, listener)
  int next_ = 1;
};

class GlobalMembers {
 public:
  GlobalMembers() = delete;
  static EventBus& eventBus();
  static NavigatorKey& navigatorKey();
  static RouteObserver& routeObserver();
  // Ends the event bus (a QObject of the engine) with its subscriptions; the
  // composition root, last of all at shutdown.
  static void endEventBus();
};

}  // namespace norvo
