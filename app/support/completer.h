#pragma once
// A value that arrives later, awaited by one waiter: the first complete()
// wins and wakes the waiter; later ones are ignored.

#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>

#include "toolkit/callback_awaitable.h"

namespace norvo {

template <typename T>
class Completer {
 public:
  bool isCompleted() const { return state_->value.has_value(); }

  // False when a value was already given.
  bool complete(T value) {
    if (state_->value) return false;
    state_->value = std::move(value);
    if (auto wake = std::move(state_->wake)) {
      state_->wake = nullptr;
      wake(*state_->value);
    }
    return true;
  }

  // Completes with the value; at once when it is already there.
  QCoro::Task<T> future() const { return wait(state_); }

 private:
  struct State {
    std::optional<T> value;
    std::function<void(T)> wake;
  };

  static QCoro::Task<T> wait(std::shared_ptr<State> state) {
    if (!state->value) {
      typename CallbackAwaitable<T>::Start start = [state](std::function<void(T)> done) {
        if (state->value)
          done(*state->value);
        else
          state->wake = std::move(done);
      };
      CallbackAwaitable<T> arrival(std::move(start));
      co_await arrival;
    }
    // A copy: co_return would move the kept value out.
    T value = *state->value;
    co_return value;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace norvo
