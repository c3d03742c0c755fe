#pragma once
// A value that tells its listeners, synchronously, when it changes.

#include <functional>
#include <map>
#include <memory>

namespace norvo {

template <typename T>
class ValueNotifier {
 public:
  using Listener = std::function<void(const T&)>;
  using ListenerId = int;

  explicit ValueNotifier(T initial = T()) : value_(std::move(initial)) {}

  const T& value() const { return value_; }

  // Notifies only when the new value differs from the current one.
  void setValue(T value) {
    if (value == value_) return;
    replaceValue(std::move(value));
  }

  // Notifies every time: for values replaced whole, whose listeners must hear
  // of each replacement even when it looks like the last one.
  void replaceValue(T value) {
    value_ = std::move(value);
    // Listeners may add or remove listeners while we notify: iterate a copy.
    auto snapshot = listeners_;
    for (const auto& [id, listener] : snapshot) {
      if (listeners_.count(id)) (*listener)(value_);
    }
  }

  ListenerId addListener(Listener listener) {
    ListenerId id = nextId_++;
    listeners_[id] = std::make_shared<Listener>(std::move(listener));
    return id;
  }
  void removeListener(ListenerId id) { listeners_.erase(id); }
  size_t listenerCount() const { return listeners_.size(); }

 private:
  T value_;
  std::map<ListenerId, std::shared_ptr<Listener>> listeners_;
  ListenerId nextId_ = 1;
};

}  // namespace norvo
