#pragma once
// App-wide statics of the main engine, each created on first use and kept for
// the life of the module.

#include <QPointer>
#include <QWidget>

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
// uncovered; the router hands it every navigation once routes exist.
class RouteObserver {};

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
