/*
 * Hosts the web app in an embedded browser and hands the native session over to it. The
 * constructor wires the controller's navigation, page-finished and main-frame-error callbacks,
 * each guarded by a shared alive flag and a QPointer. It stacks the browser under a loading cover
 * and an error cover, then starts the reveal timer, primes the hand-off script and loads the
 * endpoint once the user agent is set. Each finished page of the web app's origin runs the page
 * shim and may run the hand-off script, up to kMaxHandoffAttempts per cycle, with a URL load as
 * fallback. Navigation tracking marks the web session live, and a return to the sign-in page logs
 * out natively; Retry resets the cycle and repeats the start sequence.
 */
#include "presentation/web_shell/web_shell_screen.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/alert_manager.h"
#include "core/app_engine.h"
#include "core/web_shell/page_shim.h"
#include "core/web_shell/shell_web_controller.h"
#include "core/web_shell/web_app_endpoint.h"
#include "core/web_shell/web_session_handoff.h"
#include "core/web_shell/web_shell_bridge.h"
#include "core/my_app.h"
#include "presentation/dev/network_inspector_screen.h"
#include "support/logging.h"
#include "support/tasks.h"
#include "toolkit/plugins.h"
#include "ui_kit/ui_kit_colors.h"
#include "ui_kit/widgets.h"

namespace norvo {

namespace {

const QColor kDarkBackground = QColor::fromRgba(0xFF1A1A1A);
const QColor kLightGrey = QColor(0xCC, 0xCC, 0xCC);
const QColor kTitleWhite = QColor(0xF5, 0xF5, 0xF5);

// Both covers are built this way: a panel that paints its own opaque background, so in the
// StackAll layout it hides the browser beneath it.
QWidget* darkPanel(QWidget* parent, const char* name) {
  auto* panel = new QWidget(parent);
  panel->setObjectName(QString::fromLatin1(name));
  panel->setAutoFillBackground(true);
  QPalette pal = panel->palette();
  pal.setColor(QPalette::Window, kDarkBackground);
  pal.setColor(QPalette::WindowText, kLightGrey);
  panel->setPalette(pal);
  return panel;
}

// "Logging you in" with dots that come and go.
class LoadingLabel final : public QLabel {
 public:
  explicit LoadingLabel(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("loadingText"));
    applyTextStyle(this, interTextStyle(kLightGrey, QStringLiteral("Inter"), 400, 14));
    setAlignment(Qt::AlignCenter);
    // The width is that of the full three-dot text plus 4 px, so the centred text does not shift
    // as the dots change.
    setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("Logging you in...")) + 4);
    // A look, not a logic step: the system timer drives it.
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] {
      // dots_ cycles 0, 1, 2, 3, 0, so at 400 ms a tick one full cycle from no dots to three takes
      // 1.6 s.
      dots_ = (dots_ + 1) % 4;
      refresh();
    });
    timer->start(400);
    refresh();
  }

 private:
  // QString(n, ch) repeats the character n times, so dots_ 0 gives the bare text.
  void refresh() { setText(QStringLiteral("Logging you in") + QString(dots_, QLatin1Char('.'))); }
  int dots_ = 0;
};

// Arcs of a wireless signal, struck through.
class NoWifiIcon final : public QWidget {
 public:
  explicit NoWifiIcon(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("noWifiIcon"));
    setFixedSize(48, 48);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(kLightGrey, 3, Qt::SolidLine, Qt::RoundCap));
    // Qt angles are in sixteenths of a degree: each arc starts at 45° and spans 90°, the upper
    // quarter of a circle centred on (24, 36); for r = 24 the rectangle is (0, 12, 48, 48).
    for (int r : {8, 16, 24}) p.drawArc(QRectF(24 - r, 36 - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
    p.drawPoint(QPointF(24, 36));
    p.drawLine(QPointF(8, 8), QPointF(40, 40));
  }
};

}  // namespace

// For example, version "1.2" gives the name, "/1.2" and " (windows)"; an empty version gives the
// name alone.
QString WebShellScreen::userAgentFor(const QString& version) {
  if (version.isEmpty()) return QStringLiteral("NorvoDesktop");
  return QStringLiteral("NorvoDesktop/") + version + QStringLiteral(" (windows)");
}

bool WebShellScreen::_isLoginRoute(const QUrl& url) {
  // Any path beginning with "/login" counts, such as "/login/reset"; an invalid or empty URL never
  // does.
  return url.isValid() && !url.isEmpty() && url.path().startsWith(QLatin1String("/login"));
}

WebShellScreen::WebShellScreen(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("webShellScreen"));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, kDarkBackground);
  setPalette(pal);

  // While the screen is being destroyed its QPointer is still set but the
  // object is no longer a WebShellScreen: `alive` is checked first.
  QPointer<WebShellScreen> self(this);
  // Each callback holds its own copy of the shared flag, so it can still be read after the
  // destructor has set it false.
  auto alive = _alive;
  _web = ShellWebController::create();
  // Once the screen is going away, every navigation is refused.
  _web->configure([self, alive](const QUrl& url) { return *alive && self ? self->_shouldAllowNavigation(url) : false; },
                  [self, alive](const QString& url) {
                    if (*alive && self) self->_onPageFinished(url);
                  },
                  [self, alive](const QString& description) {
                    if (*alive && self) self->_onMainFrameError(description);
                  });
  // The bridge keeps the controller by reference, which is why the destructor detaches it before
  // disposing the controller.
  bridge_ = std::make_unique<WebShellBridge>(*_web);
  // The meter is not drawn for a window nobody sees.
  bridge_->setPageShown([self, alive] {
    // The page counts as shown only while this screen is visible and its window is not minimized.
    if (!*alive || !self) return false;
    const QWidget* window = self->window();
    return self->isVisible() && !window->isMinimized();
  });
  bridge_->attach();

  stack_ = new QStackedLayout(this);
  // StackAll keeps every child shown at once: the covers' visibility and raise() in updateCovers
  // decide what is on top, while the browser keeps loading underneath.
  stack_->setStackingMode(QStackedLayout::StackAll);
  stack_->setContentsMargins(0, 0, 0, 0);

  loadingView_ = darkPanel(this, "loadingView");
  {
    auto* layout = new QVBoxLayout(loadingView_);
    layout->addStretch();
    layout->addWidget(new LoadingLabel(loadingView_), 0, Qt::AlignCenter);
    layout->addStretch();
  }
  errorView_ = darkPanel(this, "errorView");
  {
    auto* layout = new QVBoxLayout(errorView_);
    layout->addStretch();
    layout->addWidget(new NoWifiIcon(errorView_), 0, Qt::AlignCenter);
    layout->addSpacing(16);
    auto* title = interMediumText(QStringLiteral("Couldn\u2019t load Norvo"), kTitleWhite, 20, Qt::AlignCenter);
    title->setParent(errorView_);
    title->setObjectName(QStringLiteral("errorTitle"));
    layout->addWidget(title, 0, Qt::AlignCenter);
    layout->addSpacing(8);
    // The label starts empty; updateCovers sets its text and hides it whenever there is no
    // description.
    errorTextLabel_ = interText(QString(), kLightGrey, 13, Qt::AlignCenter);
    errorTextLabel_->setParent(errorView_);
    errorTextLabel_->setObjectName(QStringLiteral("errorText"));
    errorTextLabel_->setMaximumWidth(420);
    layout->addWidget(errorTextLabel_, 0, Qt::AlignCenter);
    layout->addSpacing(24);
    // The kit's filled pill, light on the dark page.
    auto* retry = new RoundRectButton(QStringLiteral("Retry"), [this] { _retry(); }, kTitleWhite, kTitleWhite,
                                      ui_kit_colors::kPrimaryText, errorView_);
    retry->setObjectName(QStringLiteral("retryButton"));
    retry->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout->addWidget(retry, 0, Qt::AlignCenter);
    layout->addStretch();
  }
  // Covers above the browser, which is always there and loads behind them.
  stack_->addWidget(_web->buildWidget());
  // Added in this order, the browser is at the bottom, then the loading cover, then the error
  // cover.
  stack_->addWidget(loadingView_);
  stack_->addWidget(errorView_);
  updateCovers();

  // The timer lifts the cover after kRevealAfterMs even if no page finishes. Priming runs before
  // the load, so the start script is registered before the first document.
  startRevealTimer();
  primeHandoff();
  startDetached(_applyUserAgentAndLoad(), "[WebShell] load");
}

namespace {
constexpr const char* kPrimingScriptName = "norvo-session-handoff";
}

void WebShellScreen::primeHandoff() {
  auto script = WebSessionHandoff::primingScript();
  // Without a priming script, or when the controller refuses it, nothing is marked. pageFinished
  // then runs the injection as the cycle's first attempt.
  if (!script || !_web->addDocumentStartScript(QString::fromLatin1(kPrimingScriptName), *script)) return;
  // The hand-off is under way from the first document on: it counts as the
  // cycle's first attempt, and a page that lands on its sign-in page all the
  // same gets the hand-off script after its load, as before.
  primed_ = true;
  _handoffStarted = true;
  _handoffAttempts = 1;
}

void WebShellScreen::unprimeHandoff() {
  // This is called on every finished page, but only the first one after priming removes the
  // script.
  if (!primed_) return;
  primed_ = false;
  // Only the cycle's first document: later ones are the web app's own
  // business (its sign-out must not find the session written back).
  _web->removeDocumentStartScript(QString::fromLatin1(kPrimingScriptName));
}

WebShellScreen::~WebShellScreen() {
  *_alive = false;
  // The flag is cleared before anything is torn down. The bridge is detached before the controller
  // it refers to is disposed.
  if (_revealTimer) _revealTimer->stop();
  _revealTimer.reset();
  bridge_->detach();
  _web->dispose();
}

void WebShellScreen::updateCovers() {
  // A failure also sets _revealed, so the loading cover is hidden whenever the error cover shows.
  loadingView_->setVisible(!_revealed);
  errorView_->setVisible(_failed);
  errorTextLabel_->setVisible(_errorText.has_value());
  errorTextLabel_->setText(_errorText.value_or(QString()));
  if (_failed)
    errorView_->raise();
  else if (!_revealed)
    loadingView_->raise();
}

void WebShellScreen::startRevealTimer() {
  if (_revealTimer) _revealTimer->stop();
  // Assigning a new timer destroys the previous one, and its callback with it.
  _revealTimer = appClock().createTimer();
  QPointer<WebShellScreen> self(this);
  _revealTimer->start(kRevealAfterMs, false, [self, alive = _alive] {
    if (*alive && self) self->_reveal();
  });
}

void WebShellScreen::loadEndpoint() {
  // Retry uses this plain load; the user agent is set only in the constructor's first load.
  auto load = _web->loadUrl(WebAppEndpoint::uri());
  startDetached(std::move(load), "[WebShell] load");
}

QCoro::Task<> WebShellScreen::_applyUserAgentAndLoad() {
  QPointer<WebShellScreen> self(this);
  auto alive = _alive;
  // The user agent is awaited before the load, so the first request already carries it.
  auto ua = _web->setUserAgent(userAgentFor(QStringLiteral(NORVO_APP_VERSION)));
  co_await std::move(ua);
  // The screen may have been destroyed during the await, so _web is not touched again.
  if (!*alive || !self) co_return;
  auto load = _web->loadUrl(WebAppEndpoint::uri());
  co_await std::move(load);
}

void WebShellScreen::_reveal() {
  if (_revealTimer) _revealTimer->stop();
  _revealTimer.reset();
  // The timer is cleared even when the page was already revealed, so a later timeout cannot fire.
  if (_revealed) return;
  _revealed = true;
  updateCovers();
}

void WebShellScreen::_onMainFrameError(const QString& description) {
  if (_revealTimer) _revealTimer->stop();
  _revealTimer.reset();
  // Setting _revealed as well keeps the loading cover hidden behind the error and stops a later
  // reveal.
  _revealed = true;
  _failed = true;
  _errorText = description;
  updateCovers();
}

void WebShellScreen::_retry() {
  // This clears the hand-off state, so a new cycle again gets up to kMaxHandoffAttempts attempts.
  _failed = false;
  _errorText.reset();
  _handoffStarted = false;
  _handoffAttempts = 0;
  _revealed = false;
  updateCovers();
  startRevealTimer();
  primeHandoff();
  loadEndpoint();
}

void WebShellScreen::_onPageFinished(const QString& url) {
  // The start script is removed before the async work, so later documents of this cycle load
  // without it.
  unprimeHandoff();
  startDetached(pageFinished(url), "[WebShell] page finished");
}

QCoro::Task<> WebShellScreen::pageFinished(QString urlText) {
  QPointer<WebShellScreen> self(this);
  auto alive = _alive;
  try {
    auto shim = _web->runJavaScript(pageShimScript());
    co_await std::move(shim);
  } catch (...) {
  }
  if (!*alive || !self) co_return;

  const QUrl url(urlText);
  // The session goes only to the web app itself: a page of any other origin
  // that loads in the view is shown as it is.
  if (!WebAppEndpoint::isSameOrigin(url)) {
    _reveal();
    co_return;
  }
  // With priming, attempts starts at 1. A landing on /login with no live session and a possible
  // hand-off injects at attempt 2, then again at 3. A fourth landing hits the limit, logs and
  // reveals. Without priming, the first finished page is attempt 1, so three injections can run.
  const bool repeatNeeded = !_webSessionLive && _isLoginRoute(url) && WebSessionHandoff::canHandoff();
  if (_handoffStarted && !repeatNeeded) {
    _reveal();
    co_return;
  }
  if (_handoffAttempts >= kMaxHandoffAttempts) {
    logLine("[WebShell] session handoff did not take after " + std::to_string(_handoffAttempts) +
            " attempts \u2014 showing the page as-is");
    _reveal();
    co_return;
  }
  _handoffStarted = true;
  ++_handoffAttempts;
  auto script = WebSessionHandoff::injectionScript();
  // The attempt is already counted even when no script is available.
  if (!script) {
    _reveal();
    co_return;
  }
  std::string failure;
  try {
    auto run = _web->runJavaScript(*script);
    co_await std::move(run);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // After a successful injection the cover stays up until the next finished page or the reveal
  // timer lifts it.
  if (!*alive || !self || failure.empty()) co_return;
  logLine("[WebShell] session injection failed, using URL fallback: " + failure);
  // The fallback URL load starts a new page whose finish comes back through _onPageFinished.
  auto load = _web->loadUrl(WebSessionHandoff::fallbackUrl());
  co_await std::move(load);
}

bool WebShellScreen::_shouldAllowNavigation(const QUrl& url) {
  // The scheme is lower-cased, so "HTTPS:" is handled like "https:".
  const QString scheme = url.scheme().toLower();
  // The whole origin counts: another port or scheme of the same host is
  // another site, which must not get the app's cookies or NorvoNative.
  if (WebAppEndpoint::isSameOrigin(url)) {
    _trackSessionNavigation(url);
    return true;
  }
  // about: pages such as about:blank stay in the view and are tracked like app pages.
  if (scheme == QLatin1String("about")) {
    _trackSessionNavigation(url);
    return true;
  }
  static const QStringList external = {"http", "https", "mailto", "tel", "sms"};
  // Schemes outside this list, such as file or javascript, are refused without opening anything.
  if (external.contains(scheme)) _openExternally(url);
  return false;
}

void WebShellScreen::_openExternally(const QUrl& url) {
  const std::string scheme = url.scheme().toStdString();
  try {
    auto* launcher = AppEngine::plugin<UrlLauncherPlugin>();
    // A missing launcher and a launch that returns false are both logged the same way.
    if (!launcher || !launcher->launchUrl(url.toString(QUrl::FullyEncoded).toStdString()))
      logLine("[WebShell] no handler for " + scheme + ":");
  } catch (const std::exception& e) {
    logLine("[WebShell] could not open " + scheme + ": externally: " + e.what());
  }
}

void WebShellScreen::_trackSessionNavigation(const QUrl& url) {
  // Nothing is tracked until the hand-off has started in this cycle.
  if (!_handoffStarted) return;
  if (!_isLoginRoute(url)) {
    const QString path = url.path();
    // For example, "/home" marks the session live, while "/" and an empty path leave it as it is.
    if (!path.isEmpty() && path != QLatin1String("/")) _webSessionLive = true;
    return;
  }
  // Only the web app's own sign-in page means its session ended.
  if (!_webSessionLive || !WebSessionHandoff::canHandoff() || !WebAppEndpoint::isSameOrigin(url)) return;
  _webSessionLive = false;
  logLine("[WebShell] web session ended \u2014 logging out natively");
  QPointer<WebShellScreen> self(this);
  // The logout is deferred out of the navigation callback to a later event-loop turn, and the
  // guard checks again there.
  QTimer::singleShot(0, [self, alive = _alive] {
    if (!*alive || !self) return;
    startDetached(AlertManager::instance().logout(QPointer<QWidget>(self.data())), "[WebShell] logout");
  });
}

void registerWebShellScreens() {
  // Both factories ignore the route page, so the spec's args play no part here.
  MyApp::registerScreen("WebShellScreen", [](const RoutePage&) -> QWidget* { return new WebShellScreen(); });
  MyApp::registerScreen("NetworkInspectorScreen",
                        [](const RoutePage&) -> QWidget* { return new NetworkInspectorScreen(); });
}

}  // namespace norvo
