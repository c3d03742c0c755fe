#pragma once
// An engine context for app-side tests: the messenger end the test sets (none by default), the plugins the test
// registers by name, and the root view it is given (owned).

#include <map>
#include <string>
#include <vector>

#include "toolkit/engine_context.h"

namespace norvo::testing {

class FakeEngineContext : public EngineContext {
 public:
  ~FakeEngineContext() override { delete root; }
  BinaryMessenger* messenger() override { return messengerEnd; }
  void setRootView(QWidget* view) override {
    delete root;
    root = view;
  }
  QWidget* rootView() override { return root; }
  const std::vector<std::string>& arguments() const override { return args; }
  void* plugin(const std::string& name) override {
    auto it = plugins.find(name);
    return it == plugins.end() ? nullptr : it->second;
  }
  std::map<std::string, void*> plugins;
  std::vector<std::string> args;
  QWidget* root = nullptr;
  BinaryMessenger* messengerEnd = nullptr;
};

}  // namespace norvo::testing
