#pragma once
// The app-wide event bus: typed fire and listen over one stream.
//
// Delivery is always queued on the event loop, never inside `fire`; each event
// reaches the listeners of its exact type that are subscribed when delivery
// happens, in firing order. Nothing is buffered or replayed: an event with no
// listener is lost. A listener's exception never reaches the firing code.

#include <QObject>
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <typeindex>

namespace norvo {

class EventBus;

// Cancels its listener when cancelled or destroyed.
class EventSubscription {
 public:
  EventSubscription() = default;
  EventSubscription(std::weak_ptr<bool> busAlive, EventBus* bus, int id)
      : busAlive_(std::move(busAlive)), bus_(bus), id_(id) {}
  EventSubscription(EventSubscription&& other) noexcept { *this = std::move(other); }
  EventSubscription& operator=(EventSubscription&& other) noexcept;
  EventSubscription(const EventSubscription&) = delete;
  EventSubscription& operator=(const EventSubscription&) = delete;
  ~EventSubscription() { cancel(); }

  void cancel();
  bool active() const { return bus_ != nullptr && !busAlive_.expired(); }

 private:
  std::weak_ptr<bool> busAlive_;
  EventBus* bus_ = nullptr;
  int id_ = 0;
};

class EventBus : public QObject {
  Q_OBJECT
 public:
  EventBus();
  ~EventBus() override;

  template <typename E>
  void fire(E event) {
    post(std::type_index(typeid(E)), std::any(std::move(event)));
  }

  // Listens to events of exactly type E.
  template <typename E>
  [[nodiscard]] EventSubscription on(std::function<void(const E&)> listener) {
    return add(std::type_index(typeid(E)),
               [listener = std::move(listener)](const std::any& a) { listener(std::any_cast<const E&>(a)); });
  }

  // Listens to every event, whatever its type.
  [[nodiscard]] EventSubscription onAny(std::function<void(const std::any&)> listener);

  size_t listenerCount() const { return listeners_.size(); }

 private:
  friend class EventSubscription;
  struct Entry {
    std::optional<std::type_index> type;
    std::shared_ptr<std::function<void(const std::any&)>> fn;
  };
  void post(std::type_index type, std::any event);
  EventSubscription add(std::optional<std::type_index> type, std::function<void(const std::any&)> fn);
  void remove(int id) { listeners_.erase(id); }
  void deliver(std::type_index type, const std::any& event);

  std::map<int, Entry> listeners_;
  int nextId_ = 1;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace norvo
