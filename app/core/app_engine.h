#pragma once
// The main engine's context as the app keeps it: the host's messenger end,
// the root-view slot and the plugin services registered for the engine.

#include "toolkit/engine_context.h"
#include "toolkit/plugins.h"

namespace norvo {

class AppEngine {
 public:
  AppEngine() = delete;
  static void attach(EngineContext* context) { context_ = context; }
  static EngineContext* context() { return context_; }
  // The plugin, or nullptr when there is no context or the host did not
  // register it.
  template <typename T>
  static T* plugin() {
    return context_ ? context_->plugin<T>() : nullptr;
  }

 private:
  static inline EngineContext* context_ = nullptr;
};

}  // namespace norvo
