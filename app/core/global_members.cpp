#include "core/global_members.h"

#include "router/app_router.h"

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

int RouteObserver::subscribe(int pageId, Listener listener) {
  const int id = next_++;
  listeners_[id] = {pageId, std::move(listener)};
  return id;
}

void RouteObserver::unsubscribe(int subscription) { listeners_.erase(subscription); }

void RouteObserver::tell(int pageId, bool covered) {
  // A copy: a listener may unsubscribe while it is told.
  const auto listeners = listeners_;
  for (const auto& [id, entry] : listeners)
    if (entry.first == pageId && entry.second) entry.second(covered);
}

void RouteObserver::didPush(const RoutePage&, const RoutePage* previous) {
  if (previous) tell(previous->id, true);
}

void RouteObserver::didPop(const RoutePage&, const RoutePage* uncovered) {
  if (uncovered) tell(uncovered->id, false);
}

RouteObserver& GlobalMembers::routeObserver() {
  static RouteObserver observer;
  return observer;
}

}  // namespace norvo
