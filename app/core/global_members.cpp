/*
 * Holds the main engine's app-wide statics: an event bus that can be ended at shutdown and made
 * again on its next use, the root navigator key, and the route observer. The route observer turns
 * each push and pop into a covered or uncovered call to the listeners subscribed for that page.
 */
#include "core/global_members.h"

#include <memory>

#include "router/app_router.h"

namespace norvo {

namespace {
// Ended by the composition root after every service that listens on it.
std::unique_ptr<EventBus>& busSlot() {
  // The slot lives on the heap and is never freed, so static destruction never ends the bus; only
  // endEventBus does.
  static auto* bus = new std::unique_ptr<EventBus>();
  return *bus;
}
}  // namespace

EventBus& GlobalMembers::eventBus() {
  auto& bus = busSlot();
  if (!bus) bus = std::make_unique<EventBus>();
  return *bus;
}

void GlobalMembers::endEventBus() {
  // Moved out first, so a call to eventBus() while the bus is destroyed makes a new one and never
  // sees the old one.
  auto gone = std::move(busSlot());
  gone.reset();
}

NavigatorKey& GlobalMembers::navigatorKey() {
  static NavigatorKey key;
  return key;
}

int RouteObserver::subscribe(int pageId, Listener listener) {
  // Ids start at 1 and only grow, so none is handed out twice.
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
  // A push covers the page below it (true); a pop uncovers the page it reveals (false).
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
