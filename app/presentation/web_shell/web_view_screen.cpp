#include "presentation/web_shell/web_view_screen.h"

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
  web_->configure([](const QUrl&) { return true; }, [](const QString&) {},
                  [](const QString& description) { logLine("WebView error: " + description.toStdString()); },
                  [self](double value) {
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
  bar->setFixedHeight(56);
  auto* barLayout = new QHBoxLayout(bar);
  auto* back = backArrowButton(bar);
  connect(back, &QToolButton::clicked, this, &WebViewScreen::closeRequested);
  barLayout->addWidget(back);
  auto* titleLabel = new QLabel(title, bar);
  titleLabel->setObjectName(QStringLiteral("titleText"));
  titleLabel->setTextFormat(Qt::PlainText);
  titleLabel->setAlignment(Qt::AlignCenter);
  QFont f = titleLabel->font();
  f.setPixelSize(16);
  f.setWeight(QFont::Medium);
  titleLabel->setFont(f);
  barLayout->addWidget(titleLabel, 1);
  barLayout->addSpacing(back->sizeHint().width());
  layout->addWidget(bar);

  progressBar_ = new QProgressBar(this);
  progressBar_->setObjectName(QStringLiteral("progressBar"));
  progressBar_->setFixedHeight(2);
  progressBar_->setTextVisible(false);
  progressBar_->setRange(0, 100);
  layout->addWidget(progressBar_);
  layout->addWidget(web_->buildWidget(), 1);
  setProgress(0);

  auto load = web_->loadUrl(QUrl(url));
  startDetached(std::move(load), "WebView load");
}

WebViewScreen::~WebViewScreen() { web_->dispose(); }

void WebViewScreen::setProgress(double value) {
  progress_ = value;
  progressBar_->setValue(static_cast<int>(value * 100));
  progressBar_->setVisible(value < 1);
}

void openInAppWebPage(QWidget* context, const QString& url, const QString& title) {
  QWidget* window = overlayWindowFor(context);
  if (!window) return;
  auto* route = new OverlayRoute(window, Qt::white);
  route->setObjectName(QStringLiteral("webViewRoute"));
  auto* page = new WebViewScreen(url, title, route);
  auto* layout = new QVBoxLayout(route);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(page);
  QObject::connect(page, &WebViewScreen::closeRequested, route, [route] { route->finish(); });
}

}  // namespace norvo
