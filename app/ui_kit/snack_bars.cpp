/*
 * Shows one message bar at a time along the bottom of a window. of() finds or makes the host for a
 * view, and show() swaps in a new bar and starts the host's timer. The timer or the next show()
 * calls hideCurrent(), which deletes the bar and hides the host. The host stays on the window's
 * bottom edge by filtering the window's resize events.
 */
#include "ui_kit/snack_bars.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>

#include "support/logging.h"
#include "ui_kit/widgets.h"

namespace norvo {

namespace {
const QColor kErrorBackground = QColor::fromRgba(0xFFF44336);
const QColor kDefaultBackground = QColor::fromRgba(0xFF323232);
}  // namespace

SnackBarHost::SnackBarHost(QWidget* window) : QWidget(window) {
  setObjectName(QStringLiteral("snackBarHost"));
  setAttribute(Qt::WA_TranslucentBackground);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  QWidget::hide();
  if (window) window->installEventFilter(this);
}

SnackBarHost::~SnackBarHost() {
  if (timer_) timer_->stop();
}

SnackBarHost* SnackBarHost::of(QWidget* context) {
  if (!context) return nullptr;
  QWidget* top = context;
  // Each level is checked itself, then its direct children, so a host made on the top widget by an
  // earlier call is found again. With no host anywhere, a button in a page in a window ends the
  // loop with `top` at the window, and the new host goes there.
  for (QWidget* w = context; w; w = w->parentWidget()) {
    if (auto* host = qobject_cast<SnackBarHost*>(w)) return host;
    if (auto* host = w->findChild<SnackBarHost*>(QString(), Qt::FindDirectChildrenOnly)) return host;
    top = w;
  }
  return new SnackBarHost(top);
}

void SnackBarHost::show(const QString& message, SnackBarKind kind, int64_t durationMs) {
  // Drops any bar on screen and stops its timer first, so at most one bar exists.
  hideCurrent();
  auto* bar = new QFrame(this);
  bar->setObjectName(QStringLiteral("snackBar"));
  bar->setProperty("kind", kind == SnackBarKind::error ? "error" : "info");
  bar->setAutoFillBackground(true);
  QPalette pal = bar->palette();
  pal.setColor(QPalette::Window, kind == SnackBarKind::error ? kErrorBackground : kDefaultBackground);
  bar->setPalette(pal);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(16, 14, 16, 14);
  QLabel* text = montText(message);
  text->setObjectName(QStringLiteral("snackBarMessage"));
  text->setParent(bar);
  row->addWidget(text);
  layout()->addWidget(bar);
  bar_ = bar;
  // Runs after the bar joins the layout, so the bar's size hint sets the host's height.
  place();
  QWidget::show();
  raise();

  // The timer is made on first use and reused. The QPointer keeps a callback that fires after the
  // host is gone from touching it.
  if (!timer_) timer_ = appClock().createTimer();
  QPointer<SnackBarHost> self(this);
  timer_->start(durationMs, false, [self] {
    if (self) self->hideCurrent();
  });
}

void SnackBarHost::hideCurrent() {
  if (timer_) timer_->stop();
  if (bar_) {
    // Nothing inside the bar calls back here, so it can go at once.
    delete bar_.data();
    bar_ = nullptr;
  }
  QWidget::hide();
}

void SnackBarHost::place() {
  QWidget* window = parentWidget();
  if (!window) return;
  // A 400×800 window and a bar hinting 48 px tall give the host the rectangle (0, 752, 400, 48).
  const int h = bar_ ? bar_->sizeHint().height() : 0;
  const int w = window->width();
  if (bar_) bar_->setFixedWidth(w);
  setGeometry(0, window->height() - h, w, h);
}

bool SnackBarHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return QWidget::eventFilter(watched, event);
}

void showSnackBarError(QWidget* context, const QString& message) {
  if (auto* host = SnackBarHost::of(context)) host->show(message, SnackBarKind::error);
  else logLine("showSnackBarError: no view to show it on");
}

void showSnackBarInfo(QWidget* context) {
  if (auto* host = SnackBarHost::of(context))
    host->show(QStringLiteral("Code resent successfully."), SnackBarKind::info);
  else logLine("showSnackBarInfo: no view to show it on");
}

}  // namespace norvo
