#include "core/global_members.h"

namespace norvo {

EventBus& GlobalMembers::eventBus() {
  // Deliberately never destroyed: listeners may still hold subscriptions
  // while the process winds down.
  static EventBus* bus = new EventBus();
  return *bus;
}

NavigatorKey& GlobalMembers::navigatorKey() {
  static NavigatorKey key;
  return key;
}

RouteObserver& GlobalMembers::routeObserver() {
  static RouteObserver observer;
  return observer;
}

}  // namespace norvo
