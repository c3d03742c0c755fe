#include "core/web_shell/web_shell_bridge.h"

#include "core/pending_web_path.h"
#include "core/web_shell/shell_web_controller.h"
#include "core/web_shell/web_app_endpoint.h"
#include "support/logging.h"
#include "support/tasks.h"

namespace norvo {

namespace {
WebShellBridge*& activeSlot() {
  static WebShellBridge* bridge = nullptr;
  return bridge;
}

QCoro::Task<> loadLogged(ShellWebController& controller, QUrl url) {
  try {
    auto load = controller.loadUrl(std::move(url));
    co_await std::move(load);
  } catch (const std::exception& e) {
    logLine(std::string("[WebShellBridge] navigate failed: ") + e.what());
  }
}
}  // namespace

WebShellBridge::WebShellBridge(ShellWebController& controller) : controller_(controller) {}

WebShellBridge::~WebShellBridge() {
  if (attached_) detach();
}

WebShellBridge* WebShellBridge::activeBridge() { return activeSlot(); }

void WebShellBridge::attach() {
  controller_.setJsMessageHandler(
      QString::fromLatin1(kHandlerName), [this](const QString& text) { _onMessage(text); }, WebAppEndpoint::uri());
  attached_ = true;
  activeSlot() = this;
}

void WebShellBridge::detach() {
  controller_.removeJsMessageHandler(QString::fromLatin1(kHandlerName));
  attached_ = false;
  if (activeSlot() == this) activeSlot() = nullptr;
}

void WebShellBridge::pushNavigation(const std::string& path) {
  if (!PendingWebPath::isWebAppPath(path)) return;
  startDetached(loadLogged(controller_, WebAppEndpoint::withPath(path)), "[WebShellBridge] navigate");
}

void WebShellBridge::_onMessage(const QString& text) {
  auto envelope = parseJson(text.toStdString());
  if (!envelope || !envelope->is_object()) {
    logLine("[WebShellBridge] message is not an envelope; dropped");
    return;
  }
  if (envelope->value("kind", Json()) != "request") return;
  _handleRequest(*envelope);
}

void WebShellBridge::_handleRequest(const Json& envelope) {
  const Json method = envelope.value("method", Json());
  if (method == "app.hello") {
    // The page is ready: a path that waited for it is shown now.
    if (auto path = PendingWebPath::take()) pushNavigation(*path);
    return;
  }
  logLine("[WebShellBridge] request not handled: " + (method.is_string() ? method.get<std::string>() : method.dump()));
}

QCoro::Task<> WebShellBridge::clearWebStorage() {
  // Cookies and stored pages belong to the browser profile: a controller of
  // our own reaches them whether or not a page is open (and outlives a page
  // that closes meanwhile).
  std::unique_ptr<ShellWebController> controller = ShellWebController::create();
  try {
    auto clear = controller->clearAllCookies();
    co_await std::move(clear);
  } catch (const std::exception& e) {
    logLine(std::string("[WebShellBridge] clearCookies failed: ") + e.what());
  }
  if (WebShellBridge* bridge = activeBridge()) {
    try {
      auto clear = bridge->controller().runJavaScript(QStringLiteral("localStorage.clear(); sessionStorage.clear();"));
      co_await std::move(clear);
    } catch (const std::exception& e) {
      logLine(std::string("[WebShellBridge] storage clear failed: ") + e.what());
    }
  }
  // The logout leaves the web shell before the wipe runs, so usually no page
  // is attached by now: the web app's stored session goes from the profile.
  try {
    auto clear = controller->clearOriginStorage(WebAppEndpoint::uri());
    co_await std::move(clear);
  } catch (const std::exception& e) {
    logLine(std::string("[WebShellBridge] storage clear failed: ") + e.what());
  }
}

}  // namespace norvo
