/*
 * Shows one URL in its own browser controller under a white title bar with a back arrow and a thin
 * progress bar. Every navigation is allowed, finished pages are ignored and main-frame errors are
 * only logged, while the progress callback drives the bar. openInAppWebPage puts the page inside
 * an OverlayRoute over the context's window and finishes that route when the back arrow emits
 * closeRequested.
 */
#include "presentation/web_shell/web_view_screen.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/web_shell/shell_web_controller.h"
#include "support/logging.h"
#include "support/tasks.h"
#include "ui_kit/overlay_route.h"
#include "ui_kit/widgets.h"

namespace norvo {

WebViewScreen::WebViewScreen(const QString& url, const QString& title, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("webViewScreen"));
  QPointer<WebViewScreen> self(this);
  web_ = ShellWebController::create();
  // Unlike the shell, this passes a fourth callback for load progress.
  web_->configure([](const QUrl&) { return true; }, [](const QString&) {},
                  [](const QString& description) { logLine("WebView error: " + description.toStdString()); },
                  [self](double value) {
                    // The guard drops progress that arrives once the screen is gone.
                    if (self) self->setProgress(value);
                  });

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("titleBar"));
  bar->setAutoFillBackground(true);
  QPalette pal = bar->palette();
  pal.setColor(QPalette::Window, Qt::white);
  bar->setPalette(pal);
  bar->setFixedHeight(kTitleBarHeight);
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(4, 0, 4, 0);
  auto* back = backArrowButton(bar);
  connect(back, &QToolButton::clicked, this, &WebViewScreen::closeRequested);
  barLayout->addWidget(back);
  auto* titleLabel = titleBarText(title, bar);
  titleLabel->setObjectName(QStringLiteral("titleText"));
  barLayout->addWidget(titleLabel, 1);
  // As wide as the back control, so the title sits in the middle.
  barLayout->addSpacing(back->width());
  layout->addWidget(bar);
  auto* divider = new QFrame(this);
  divider->setObjectName(QStringLiteral("titleBarDivider"));
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: #E6E7EA;"));
  layout->addWidget(divider);

  progressBar_ = new QProgressBar(this);
  progressBar_->setObjectName(QStringLiteral("progressBar"));
  progressBar_->setFixedHeight(2);
  progressBar_->setTextVisible(false);
  progressBar_->setRange(0, 100);
  progressBar_->setStyleSheet(QStringLiteral("QProgressBar { border: none; background: transparent; }"
                                             "QProgressBar::chunk { background: #2F6BFF; }"));
  layout->addWidget(progressBar_);
  layout->addWidget(web_->buildWidget(), 1);
  // The bar starts visible and empty until the first progress callback.
  setProgress(0);

  auto load = web_->loadUrl(QUrl(url));
  startDetached(std::move(load), "WebView load");
}

// The controller is disposed before its widget goes with this screen.
WebViewScreen::~WebViewScreen() { web_->dispose(); }

void WebViewScreen::setProgress(double value) {
  progress_ = value;
  // The value runs from 0 to 1, so 0.42 shows 42. The bar hides from 1 on.
  progressBar_->setValue(static_cast<int>(value * 100));
  progressBar_->setVisible(value < 1);
}

void openInAppWebPage(QWidget* context, const QString& url, const QString& title) {
  QWidget* window = overlayWindowFor(context);
  // Without an overlay window nothing is created.
  if (!window) return;
  auto* route = new OverlayRoute(window, Qt::white);
  route->setObjectName(QStringLiteral("webViewRoute"));
  auto* page = new WebViewScreen(url, title, route);
  auto* layout = new QVBoxLayout(route);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(page);
  // The page is a child of the route, so finishing the route takes the page with it.
  QObject::connect(page, &WebViewScreen::closeRequested, route, [route] { route->finish(); });
}

}  // namespace norvo
