#pragma once
// What an engine's entry point receives from the host: its end of the
// messenger, the slot for its root view, its entry arguments and the plugin
// services the host registered for it (the main engine only).

#include <QWidget>
#include <string>
#include <vector>

#include "toolkit/binary_messenger.h"

namespace norvo {

class EngineContext {
 public:
  virtual ~EngineContext() = default;
  virtual BinaryMessenger* messenger() = 0;
  // Puts the app's root view into the engine's view; the view takes ownership.
  virtual void setRootView(QWidget* root) = 0;
  virtual QWidget* rootView() = 0;
  virtual const std::vector<std::string>& arguments() const = 0;
  // A plugin service by name, or nullptr when none was registered.
  virtual void* plugin(const std::string& name) = 0;

  template <typename T>
  T* plugin() {
    return static_cast<T*>(plugin(std::string(T::kPluginName)));
  }
};

// Signature of the app module's exported entry points.
using EngineEntryPoint = int (*)(EngineContext* context);

}  // namespace norvo
