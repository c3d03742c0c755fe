#pragma once
// The native end of the web app's messages. The web shell attaches one over
// its browser controller; `activeBridge` names it while attached, so deep
// links and the tray can send the web app to a path.

#include <QCoroTask>
#include <QString>
#include <string>

#include "support/json.h"

namespace norvo {

class ShellWebController;

class WebShellBridge {
 public:
  static constexpr const char* kHandlerName = "NorvoNative";

  explicit WebShellBridge(ShellWebController& controller);
  ~WebShellBridge();
  WebShellBridge(const WebShellBridge&) = delete;
  WebShellBridge& operator=(const WebShellBridge&) = delete;

  // Installs the page's message handler (messages are taken only from the
  // web app's origin) and becomes the active bridge.
  void attach();
  // Removes the handler; clears the active bridge when it is this one.
  void detach();

  // Loads the web app at `path`, which must begin with "/" but not "//";
  // any other path is ignored.
  void pushNavigation(const std::string& path);

  ShellWebController& controller() const { return controller_; }

  static WebShellBridge* activeBridge();

  // The logout wipe of the browser: every cookie, then the web app's local
  // and session storage (in the attached page, and in the profile for the
  // web app's origin, so nothing stays when no page is open). Never fails.
  static QCoro::Task<> clearWebStorage();

  // One text message of the page (the JSON text of an envelope).
  void _onMessage(const QString& text);

 private:
  void _handleRequest(const Json& envelope);

  ShellWebController& controller_;
  bool attached_ = false;
};

}  // namespace norvo
