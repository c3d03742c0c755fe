/*
 * Keeps listeners in a map ordered by id and hands each subscriber an EventSubscription that
 * removes its entry on cancel. A shared alive flag, dropped with the bus, makes a subscription
 * that outlives the bus do nothing.
 */
#include "support/event_bus.h"

#include <QMetaObject>

#include "support/logging.h"

namespace norvo {

EventSubscription& EventSubscription::operator=(EventSubscription&& other) noexcept {
  if (this != &other) {
    cancel();
    busAlive_ = std::move(other.busAlive_);
    bus_ = other.bus_;
    id_ = other.id_;
    // Emptied so the moved-from subscription's destructor cancels nothing.
    other.bus_ = nullptr;
  }
  return *this;
}

void EventSubscription::cancel() {
  if (bus_ && !busAlive_.expired()) bus_->remove(id_);
  bus_ = nullptr;
}

EventBus::EventBus() = default;
EventBus::~EventBus() { *alive_ = false; }

EventSubscription EventBus::onAny(std::function<void(const std::any&)> listener) {
  return add(std::nullopt, std::move(listener));
}

EventSubscription EventBus::add(std::optional<std::type_index> type, std::function<void(const std::any&)> fn) {
  int id = nextId_++;
  listeners_[id] = Entry{type, std::make_shared<std::function<void(const std::any&)>>(std::move(fn))};
  return EventSubscription(alive_, this, id);
}

void EventBus::post(std::type_index type, std::any event) {
  // The event is moved into the queued call, so deliver runs later from the event loop, never
  // within fire.
  QMetaObject::invokeMethod(
      this, [this, type, event = std::move(event)] { deliver(type, event); }, Qt::QueuedConnection);
}

void EventBus::deliver(std::type_index type, const std::any& event) {
  // Listeners subscribed now receive it; one that cancels during delivery is
  // skipped from then on.
  std::vector<std::pair<int, std::shared_ptr<std::function<void(const std::any&)>>>> targets;
  // Matches are copied first, with shared ownership of each function. A listener added during
  // delivery misses this event, and one whose entry is erased mid-call stays valid.
  for (const auto& [id, entry] : listeners_)
    if (!entry.type || *entry.type == type) targets.emplace_back(id, entry.fn);
  for (const auto& [id, fn] : targets) {
    if (!listeners_.count(id)) continue;
    try {
      (*fn)(event);
    } catch (const std::exception& e) {
      logLine(std::string("[EventBus] listener failed: ") + e.what());
    } catch (...) {
      logLine("[EventBus] listener failed");
    }
  }
}

}  // namespace norvo
