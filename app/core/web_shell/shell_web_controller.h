#pragma once
// The port through which screens drive an embedded browser view. Calls made
// before the view exists wait and run once it does; the page reaches the
// native side only through the global `NorvoNative` object. The policy and
// the protocol arrive as callbacks.

#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <cstddef>
#include <functional>
#include <memory>

namespace norvo {

class ShellWebController {
 public:
  using NavigationPolicy = std::function<bool(const QUrl&)>;
  using PageFinished = std::function<void(const QString&)>;
  using MainFrameError = std::function<void(const QString&)>;
  using Progress = std::function<void(double)>;
  using JsHandler = std::function<void(const QString&)>;
  using Factory = std::function<std::unique_ptr<ShellWebController>()>;

  virtual ~ShellWebController() = default;

  // A new controller from the installed factory; one that shows and runs
  // nothing when no browser was installed.
  static std::unique_ptr<ShellWebController> create();
  static void setFactory(Factory factory);

  // Once, before buildWidget.
  virtual void configure(NavigationPolicy shouldAllowNavigation, PageFinished onPageFinished,
                         MainFrameError onMainFrameError, Progress onProgress = {}) = 0;
  virtual QCoro::Task<> setUserAgent(QString userAgent) = 0;
  // The same view on every call; the controller keeps ownership until the
  // view is put into a layout.
  virtual QWidget* buildWidget() = 0;
  virtual QCoro::Task<> loadUrl(QUrl url) = 0;
  virtual QCoro::Task<> runJavaScript(QString script) = 0;
  // Runs `script` only if, when its turn comes, the main frame's origin is
  // `origin` (scheme, host and port); otherwise it is logged with the page's
  // origin and dropped.
  virtual QCoro::Task<> runJavaScriptInOrigin(QString script, QUrl origin) = 0;
  // The page's messages reach `handler` only while the main frame's origin
  // is `origin` (scheme, host and port); others are logged and dropped.
  virtual void setJsMessageHandler(QString name, JsHandler handler, QUrl origin) = 0;
  virtual void removeJsMessageHandler(QString name) = 0;
  // The page's messages of more than `bytes` bytes of UTF-8 are refused in
  // the page, before they are copied out of it: its postMessage throws a
  // RangeError that names the limit. Controllers without a page to hold the
  // check ignore it.
  virtual void setJsMessageByteLimit(size_t bytes) { (void)bytes; }
  // A script run at the creation of each main-frame document, before the
  // page's own scripts, until it is removed; a second add under the same
  // name replaces it. False from controllers that cannot run such scripts
  // (they ignore both calls).
  virtual bool addDocumentStartScript(QString name, QString source) {
    (void)name;
    (void)source;
    return false;
  }
  virtual void removeDocumentStartScript(QString name) { (void)name; }
  // Every cookie of the browser profile; needs no view.
  virtual QCoro::Task<> clearAllCookies() = 0;
  // Local and session storage of one origin in the browser profile; needs
  // no view.
  virtual QCoro::Task<> clearOriginStorage(QUrl origin) = 0;
  // Deletes the browser profile's files (local and session storage, cookies,
  // IndexedDB, cache, history) from disk once the browser has let go of
  // them; the next page gets a fresh profile. Needs no view.
  virtual QCoro::Task<> deleteStoredData() { co_return; }
  virtual void dispose() = 0;
};

}  // namespace norvo
