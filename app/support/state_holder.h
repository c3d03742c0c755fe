#pragma once
// Emits immutable states with value equality: a state equal to the current
// one is dropped (after the first emit), and emitting after close is an error.

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

namespace norvo {

template <typename S>
class StateHolder {
 public:
  using Listener = std::function<void(const S&)>;

  explicit StateHolder(S initial) : state_(std::move(initial)) {}
  virtual ~StateHolder() = default;

  const S& state() const { return state_; }
  bool isClosed() const { return closed_; }

  void emitState(S next) {
    if (closed_) throw std::logic_error("cannot emit after close");
    if (emitted_ && next == state_) return;
    emitted_ = true;
    state_ = std::move(next);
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
  bool emitted_ = false;
  bool closed_ = false;
  std::map<int, std::shared_ptr<Listener>> listeners_;
  int nextId_ = 1;
};

}  // namespace norvo
