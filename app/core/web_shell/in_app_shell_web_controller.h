#pragma once
// The browser controller over Qt WebEngine: one persistent profile for the
// process, one view per controller.

#include <QPointer>
#include <QUrl>
#include <deque>
#include <functional>
#include <memory>

#include "core/web_shell/shell_web_controller.h"

class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;
class QWebChannel;

namespace norvo {

class NativeMessageSink;
struct ControllerState;

class InAppShellWebController final : public ShellWebController {
 public:
  InAppShellWebController();
  ~InAppShellWebController() override;

  // Makes ShellWebController::create() return this kind of controller.
  static void install();
  // The process's browser profile, created on first use under the app-data
  // folder.
  static QWebEngineProfile* profile();

  void configure(NavigationPolicy shouldAllowNavigation, PageFinished onPageFinished,
                 MainFrameError onMainFrameError, Progress onProgress = {}) override;
  QCoro::Task<> setUserAgent(QString userAgent) override;
  QWidget* buildWidget() override;
  QCoro::Task<> loadUrl(QUrl url) override;
  QCoro::Task<> runJavaScript(QString script) override;
  QCoro::Task<> runJavaScriptInOrigin(QString script, QUrl origin) override;
  void setJsMessageHandler(QString name, JsHandler handler, QUrl origin) override;
  void setJsMessageByteLimit(size_t bytes) override;
  void removeJsMessageHandler(QString name) override;
  bool addDocumentStartScript(QString name, QString source) override;
  void removeDocumentStartScript(QString name) override;
  QCoro::Task<> clearAllCookies() override;
  QCoro::Task<> clearOriginStorage(QUrl origin) override;
  QCoro::Task<> deleteStoredData() override;
  // The folder of the profile's files.
  static QString storageRoot();
  void dispose() override;

  // The page once the view exists (tests).
  QWebEnginePage* page() const;
  // Main-frame navigations the view has started (tests).
  int navigationCount() const;

 private:
  using Call = std::function<QCoro::Task<>(QWebEnginePage*)>;
  class Page;

  QCoro::Task<> enqueue(Call call);
  void createView();
  void registerHandler();
  static QCoro::Task<> drain(std::shared_ptr<ControllerState> state);
  static void onMessage(ControllerState& state, const QVariant& message);

  std::shared_ptr<ControllerState> state_;
};

}  // namespace norvo
