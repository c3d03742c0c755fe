/*
 * Hosts an app module, loaded as a shared library, inside a widget and hands it an EngineContext.
 * The Engine owns the messenger link, the view and the context. run loads the library with every
 * symbol resolved, looks up the entry point and calls it with the context; after that, shutdown
 * may call the library's shutdown symbol once. The destructor calls shutdown first, then deletes
 * the view and then the link, so the module's farewell call and its widgets still have a working
 * messenger.
 */
#include "toolkit/engine.h"

#include <QFileInfo>
#include <QVBoxLayout>

namespace norvo {

// Zero margins and spacing let the single root widget fill the whole view.
EngineView::EngineView(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
}

// Setting the same widget again does nothing. A different widget replaces the old one, which goes
// through deleteLater and is destroyed once control returns to the event loop.
void EngineView::setRoot(QWidget* root) {
  if (root_ == root) return;
  if (root_) root_->deleteLater();
  root_ = root;
  // A null root only clears the view.
  if (root) {
    layout()->addWidget(root);
    root->show();
  }
}

// Forwards every call to the owning engine through a raw pointer, which stays valid because the
// engine owns the context.
class Engine::Context final : public EngineContext {
 public:
  explicit Context(Engine* engine) : engine_(engine) {}
  BinaryMessenger* messenger() override { return engine_->link_->engineEnd(); }
  void setRootView(QWidget* root) override {
    // view_ is checked before each use, so these calls do nothing, or return null, once the view
    // is gone.
    if (engine_->view_) engine_->view_->setRoot(root);
  }
  QWidget* rootView() override { return engine_->view_ ? engine_->view_->root() : nullptr; }
  const std::vector<std::string>& arguments() const override { return engine_->project_.arguments; }
  // Returns whatever pointer was registered under the name, or null if there is none; the caller
  // must know the type behind the void*.
  void* plugin(const std::string& name) override {
    auto it = engine_->plugins_.find(name);
    return it == engine_->plugins_.end() ? nullptr : it->second;
  }

 private:
  Engine* engine_;
};

Engine::Engine(EngineProject project)
    : project_(std::move(project)),
      link_(std::make_unique<MessengerLink>()),
      view_(new EngineView()),
      context_(std::make_unique<Context>(this)) {}

Engine::~Engine() {
  shutdown();
  // The view (and the app's widgets in it) go before the messenger they use.
  delete view_.data();
  link_.reset();
}

// Registering a name again replaces the earlier service.
void Engine::registerPlugin(const std::string& name, void* service) { plugins_[name] = service; }

// Each failure writes its text to *error when error is given, and returns false.
bool Engine::run(QString* error) {
  auto fail = [&](const QString& text) {
    if (error) *error = text;
    return false;
  };
  if (!QFileInfo::exists(project_.appLibraryPath))
    return fail(QStringLiteral("app module not found: %1").arg(project_.appLibraryPath));
  library_.setFileName(project_.appLibraryPath);
  // Every symbol is bound at load: a module that needs something missing is
  // refused here, as a start-up failure, rather than killing the process
  // with a lookup error whenever the call first happens.
  library_.setLoadHints(QLibrary::ResolveAllSymbolsHint);
  // A library that is already loaded is not loaded a second time.
  if (!library_.isLoaded() && !library_.load())
    return fail(QStringLiteral("cannot load app module %1: %2").arg(project_.appLibraryPath, library_.errorString()));
  const std::string entry = project_.entryPoint.empty() ? kDefaultEntryPoint : project_.entryPoint;
  auto fn = reinterpret_cast<EngineEntryPoint>(library_.resolve(entry.c_str()));
  if (!fn) return fail(QStringLiteral("entry point %1 not found in the app module").arg(QString::fromStdString(entry)));
  // Set before the call, so shutdown later pairs with any module whose entry point ran, even one
  // that returned an error code.
  ran_ = true;
  int rc = fn(context_.get());
  if (rc != 0) return fail(QStringLiteral("entry point %1 failed with %2").arg(QString::fromStdString(entry)).arg(rc));
  return true;
}

}  // namespace norvo

namespace norvo {

// Runs at most once, and only after an entry point was called while the library is still loaded.
// When a custom entry point was used, the flag is set but no shutdown symbol is called.
void Engine::shutdown() {
  if (shut_down_ || !ran_ || !library_.isLoaded()) return;
  shut_down_ = true;
  if (!project_.entryPoint.empty() && project_.entryPoint != kDefaultEntryPoint) return;
  auto fn = reinterpret_cast<EngineEntryPoint>(library_.resolve(kShutdownEntryPoint));
  if (fn) fn(context_.get());
}

}  // namespace norvo
