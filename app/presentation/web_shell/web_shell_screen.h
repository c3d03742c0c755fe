#pragma once
// The signed-in user's main screen: the web app in an embedded browser, with
// the native session handed over to it, a loading cover until that has
// taken (at most 20 s), an error view with Retry, and the navigation policy
// that keeps the web app's host inside and sends other addresses out.

#include <QCoroTask>
#include <QLabel>
#include <QPointer>
#include <QStackedLayout>
#include <QUrl>
#include <QWidget>
#include <memory>
#include <optional>

#include "support/clock.h"

namespace norvo {

class ShellWebController;
class WebShellBridge;

class WebShellScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int64_t kRevealAfterMs = 20000;
  static constexpr int kMaxHandoffAttempts = 3;

  explicit WebShellScreen(QWidget* parent = nullptr);
  ~WebShellScreen() override;

  // "NorvoDesktop/<version> (windows)", or "NorvoDesktop" without a version.
  static QString userAgentFor(const QString& version);
  // A sign-in page of the web app: its path begins with "/login".
  static bool _isLoginRoute(const QUrl& url);

  // The controller callbacks.
  bool _shouldAllowNavigation(const QUrl& url);
  void _onPageFinished(const QString& url);
  void _onMainFrameError(const QString& description);
  void _retry();

  bool revealed() const { return _revealed; }
  bool failed() const { return _failed; }
  int handoffAttempts() const { return _handoffAttempts; }
  bool webSessionLive() const { return _webSessionLive; }
  ShellWebController& controller() const { return *_web; }
  WebShellBridge& bridge() const { return *bridge_; }

 private:
  QCoro::Task<> pageFinished(QString url);
  QCoro::Task<> _applyUserAgentAndLoad();
  void _reveal();
  void _openExternally(const QUrl& url);
  void _trackSessionNavigation(const QUrl& url);
  void startRevealTimer();
  void loadEndpoint();
  // Hands the session over before the first document of a load cycle, so
  // that document is already signed in and the cycle loads one page.
  void primeHandoff();
  void unprimeHandoff();
  void updateCovers();

  std::unique_ptr<ShellWebController> _web;
  // False from the first line of the destructor on: the page's view goes
  // with the screen, and scripts it still runs complete while the screen's
  // own QPointers are not yet cleared.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  std::unique_ptr<WebShellBridge> bridge_;
  bool _handoffStarted = false;
  int _handoffAttempts = 0;
  bool _revealed = false;
  std::unique_ptr<ClockTimer> _revealTimer;
  bool _failed = false;
  std::optional<QString> _errorText;
  bool _webSessionLive = false;
  bool primed_ = false;

  QStackedLayout* stack_ = nullptr;
  QWidget* loadingView_ = nullptr;
  QWidget* errorView_ = nullptr;
  QLabel* errorTextLabel_ = nullptr;
};

// Registers WebShellScreen and the developer's NetworkInspectorScreen with
// the app's root view.
void registerWebShellScreens();

}  // namespace norvo
