#pragma once
// The slot of one object that lives as long as the app module runs: made at
// its first use (or handed in), ended by the composition root's shutdown in
// the order the root names, never by a static destructor. Static objects are
// torn down after the engine and its messenger are gone, so an object that
// holds a channel, a timer, a socket or a QObject of the engine must not be
// one.
//
// Keep the slot itself where no destructor runs at exit:
//   ModuleOwned<Foo>& fooSlot() { static auto* slot = new ModuleOwned<Foo>(); return *slot; }

#include <memory>
#include <utility>

namespace norvo {

template <typename T>
class ModuleOwned {
 public:
  // The object, made by `make` (returning a shared or unique pointer to T)
  // when there is none.
  template <typename Make>
  T& get(Make&& make) {
    if (!object_) object_ = std::shared_ptr<T>(std::forward<Make>(make)());
    return *object_;
  }
  template <typename Make>
  std::shared_ptr<T> shared(Make&& make) {
    get(std::forward<Make>(make));
    return object_;
  }
  T* peek() const { return object_.get(); }
  void replace(std::shared_ptr<T> object) { end(), object_ = std::move(object); }

  // Ends the object now (the last holder of a shared one ends it). The slot
  // is empty while its destructor runs, so nothing it calls finds it.
  void end() {
    std::shared_ptr<T> gone = std::move(object_);
    object_.reset();
    gone.reset();
  }

 private:
  std::shared_ptr<T> object_;
};

}  // namespace norvo
