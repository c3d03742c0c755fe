#include "core/global_members.h"

#include <memory>

namespace norvo {

namespace {
// Ended by the composition root after every service that listens on it.
std::unique_ptr<EventBus>& busSlot() {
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
  auto gone = std::move(busSlot());
  gone.reset();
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
