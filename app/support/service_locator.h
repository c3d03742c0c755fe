#pragma once
// Type-keyed lazy singletons: a factory runs on the first lookup of its type
// and every later lookup returns the same object. Registering a type twice is
// an error.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

namespace norvo {

class ServiceLocator {
 public:
  template <typename T>
  void registerLazySingleton(std::function<std::shared_ptr<T>()> factory) {
    auto key = std::type_index(typeid(T));
    if (entries_.count(key)) throw std::logic_error(std::string("type already registered: ") + typeid(T).name());
    entries_[key] = Entry{[factory = std::move(factory)]() -> std::shared_ptr<void> { return factory(); }, nullptr};
  }

  template <typename T>
  bool isRegistered() const {
    return entries_.count(std::type_index(typeid(T))) != 0;
  }

  template <typename T>
  bool isCreated() const {
    auto it = entries_.find(std::type_index(typeid(T)));
    return it != entries_.end() && it->second.instance != nullptr;
  }

  template <typename T>
  T& get() {
    auto it = entries_.find(std::type_index(typeid(T)));
    if (it == entries_.end()) throw std::logic_error(std::string("type not registered: ") + typeid(T).name());
    if (!it->second.instance) {
      auto instance = it->second.factory();
      // The factory may have looked up other types, which can move entries.
      it = entries_.find(std::type_index(typeid(T)));
      it->second.instance = std::move(instance);
    }
    return *static_cast<T*>(it->second.instance.get());
  }

  template <typename T>
  std::shared_ptr<T> getShared() {
    get<T>();
    return std::static_pointer_cast<T>(entries_.at(std::type_index(typeid(T))).instance);
  }

  // Forgets every registration; for tests.
  void reset() { entries_.clear(); }

 private:
  struct Entry {
    std::function<std::shared_ptr<void>()> factory;
    std::shared_ptr<void> instance;
  };
  std::map<std::type_index, Entry> entries_;
};

// The process-wide locator.
ServiceLocator& serviceLocator();

template <typename T>
T& sl() {
  return serviceLocator().get<T>();
}

}  // namespace norvo
