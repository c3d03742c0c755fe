#pragma once
// Host side of one engine: loads the app module, creates the engine's view and
// messenger, and runs one named entry point with its EngineContext. All
// engines run on the process's GUI thread.

#include <QLibrary>
#include <QPointer>
#include <QString>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/binary_messenger.h"
#include "toolkit/engine_context.h"

namespace norvo {

// The widget an engine draws into; the app's root view fills it.
class EngineView : public QWidget {
  Q_OBJECT
 public:
  explicit EngineView(QWidget* parent = nullptr);
  void setRoot(QWidget* root);
  QWidget* root() const { return root_; }

 private:
  QPointer<QWidget> root_;
};

struct EngineProject {
  QString assetsPath;
  QString icuDataPath;
  QString appLibraryPath;
  std::string entryPoint;  // empty: the default entry "norvo_app_main"
  std::vector<std::string> arguments;
};

class Engine {
 public:
  static constexpr const char* kDefaultEntryPoint = "norvo_app_main";
  // The main engine's end, when the module has one: it ends the app's
  // services while the engine and its messenger still exist.
  static constexpr const char* kShutdownEntryPoint = "norvo_app_shutdown";

  explicit Engine(EngineProject project);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Registers a plugin service before `run`; the engine does not own it.
  void registerPlugin(const std::string& name, void* service);
  template <typename T>
  void registerPlugin(T* service) {
    registerPlugin(std::string(T::kPluginName), service);
  }

  // Loads the module and runs the entry point. False with `error` set when the
  // module or the entry point cannot be found or the entry point fails.
  bool run(QString* error = nullptr);

  // Runs the module's shutdown entry once, for the main engine that ran;
  // the destructor does it when nobody did before.
  void shutdown();

  BinaryMessenger* messenger() { return link_->hostEnd(); }
  // The app's end, which the entry point's views talk through; lets a test
  // send what one of them would.
  BinaryMessenger* appMessenger() { return link_->engineEnd(); }
  EngineView* view() { return view_; }
  // Takes the view out of the engine, e.g. to host it in a window.
  const EngineProject& project() const { return project_; }

 private:
  class Context;
  EngineProject project_;
  std::unique_ptr<MessengerLink> link_;
  QPointer<EngineView> view_;
  std::unique_ptr<Context> context_;
  QLibrary library_;
  std::map<std::string, void*> plugins_;
  bool ran_ = false;
  bool shut_down_ = false;
};

}  // namespace norvo
