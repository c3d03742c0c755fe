#pragma once
// Emits immutable states with value equality: a state equal to the current
// one is dropped (after the first emit), and emitting after close is an error.
// Listeners hear each state inside the emitting call, or, for a queued holder,
// on a later turn of the event loop in emission order (a listener cancelled
// in between hears nothing more).

#include <QCoreApplication>
#include <QMetaObject>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

namespace norvo {

enum class StateDelivery { immediate, queued };

template <typename S>
class StateHolder {
 public:
  using Listener = std::function<void(const S&)>;

  explicit StateHolder(S initial, StateDelivery delivery = StateDelivery::immediate)
      : state_(std::move(initial)), delivery_(delivery) {}
  virtual ~StateHolder() { *alive_ = false; }

  const S& state() const { return state_; }
  bool isClosed() const { return closed_; }

  void emitState(S next) {
    if (closed_) throw std::logic_error("cannot emit after close");
    if (emitted_ && next == state_) return;
    emitted_ = true;
    state_ = std::move(next);
    if (delivery_ == StateDelivery::queued) {
      std::weak_ptr<bool> alive = alive_;
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [this, alive, state = state_, snapshot = listeners_] {
            for (const auto& [id, l] : snapshot) {
              auto a = alive.lock();
              if (!a || !*a) return;
              if (listeners_.count(id)) (*l)(state);
            }
          },
          Qt::QueuedConnection);
      return;
    }
    auto snapshot = listeners_;
    for (const auto& [id, l] : snapshot)
      if (listeners_.count(id)) (*l)(state_);
  }

  int listen(Listener listener) {
    int id = nextId_++;
    listeners_[id] = std::make_shared<Listener>(std::move(listener));
    return id;
  }
  void cancel(int id) { listeners_.erase(id); }

  virtual void close() {
    closed_ = true;
    listeners_.clear();
  }

 private:
  S state_;
  StateDelivery delivery_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool emitted_ = false;
  bool closed_ = false;
  std::map<int, std::shared_ptr<Listener>> listeners_;
  int nextId_ = 1;
};

}  // namespace norvo
