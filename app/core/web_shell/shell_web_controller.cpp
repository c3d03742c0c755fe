/*
 * Decides which browser controller screens get. create() calls the factory installed through
 * setFactory. When none is installed, it falls back to a controller that shows a bare widget and
 * completes every call at once.
 */
#include "core/web_shell/shell_web_controller.h"

#include "support/logging.h"

namespace norvo {

namespace {

// Stands in when the module runs without a browser: shows an empty view and
// drops every call.
class DetachedWebController final : public ShellWebController {
 public:
  void configure(NavigationPolicy, PageFinished, MainFrameError, Progress) override {}
  QCoro::Task<> setUserAgent(QString) override { co_return; }
  QWidget* buildWidget() override {
    // Created on the first call only, so every call returns the same widget.
    if (!view_) view_ = new QWidget();
    return view_;
  }
  QCoro::Task<> loadUrl(QUrl) override {
    logLine("[InAppShellWebController] no browser in this build; nothing loads");
    co_return;
  }
  QCoro::Task<> runJavaScript(QString) override { co_return; }
  QCoro::Task<> runJavaScriptInOrigin(QString, QUrl) override { co_return; }
  void setJsMessageHandler(QString, JsHandler, QUrl) override {}
  void removeJsMessageHandler(QString) override {}
  QCoro::Task<> clearAllCookies() override { co_return; }
  QCoro::Task<> clearOriginStorage(QUrl) override { co_return; }
  void dispose() override {}

 private:
  QWidget* view_ = nullptr;
};

ShellWebController::Factory& factorySlot() {
  static ShellWebController::Factory factory;
  return factory;
}

}  // namespace

std::unique_ptr<ShellWebController> ShellWebController::create() {
  // An empty std::function tests false, so passing an empty factory to setFactory restores the
  // fallback.
  if (factorySlot()) return factorySlot()();
  return std::make_unique<DetachedWebController>();
}

void ShellWebController::setFactory(Factory factory) { factorySlot() = std::move(factory); }

}  // namespace norvo
