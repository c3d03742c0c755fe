#include "panels/tray_icon.h"

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTextDocument>

#include "panels/panel_window.h"
#include "panels/status_notifier_item.h"

namespace norvo {

namespace {

bool StatusNotifierWatcherRuns() {
  QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  return bus && bus->isServiceRegistered(QString::fromLatin1(kStatusNotifierWatcherService)).value();
}

// The mouse pointer in physical pixels: where the embedded tray was clicked.
QPoint PointerPosition() {
  const QPoint pos = QCursor::pos();
  return ToPhysical(QRect(pos, QSize(1, 1)), QGuiApplication::screenAt(pos)).topLeft();
}

}  // namespace

QIcon ProgramIcon() {
  QIcon icon(QStringLiteral(":/norvo/norvo.svg"));
  if (icon.availableSizes().isEmpty() && icon.pixmap(32, 32).isNull()) icon = QIcon::fromTheme(QStringLiteral("norvo"));
  if (icon.isNull()) icon = QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
  return icon;
}

QString PlainTrayTip(const QString& tip, bool trayRendersMarkup) {
  if (!trayRendersMarkup || !Qt::mightBeRichText(tip)) return tip;
  return QStringLiteral("<qt>") + tip.toHtmlEscaped() + QStringLiteral("</qt>");
}

SystemTrayIcon::SystemTrayIcon() = default;
SystemTrayIcon::~SystemTrayIcon() = default;

bool SystemTrayIcon::Add(const QString& tip) {
  if (active_) return true;
  active_ = true;
  tip_ = tip;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    watcher_ = std::make_unique<QDBusServiceWatcher>(QString::fromLatin1(kStatusNotifierWatcherService), bus,
                                                     QDBusServiceWatcher::WatchForOwnerChange);
    QObject::connect(watcher_.get(), &QDBusServiceWatcher::serviceOwnerChanged, watcher_.get(),
                     [this](const QString&, const QString&, const QString&) { Follow(); });
  }
  Follow();
  return true;
}

void SystemTrayIcon::Follow() {
  if (!active_) return;
  if (StatusNotifierWatcherRuns()) {
    if (!item_) {
      auto item = std::make_unique<StatusNotifierItem>(
          ProgramIcon(), tip_, [this](std::optional<QPoint> point) { ClickedAt(point); });
      if (item->IsPublished()) item_ = std::move(item);
    }
    if (item_) {
      embedded_.reset();
      // A new watcher (or a new owner of its name) knows nothing of us yet.
      item_->Register();
      qInfo().noquote() << "[tray] icon on the status-notifier host";
      return;
    }
  }
  item_.reset();
  if (embedded_) return;
  // Shown at once when a tray owns the system-tray selection; Qt docks it
  // when one appears later.
  embedded_ = std::make_unique<QSystemTrayIcon>(ProgramIcon());
  QObject::connect(embedded_.get(), &QSystemTrayIcon::activated, embedded_.get(),
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context)
                       ClickedAt(PointerPosition());
                   });
  embedded_->setToolTip(PlainTrayTip(tip_, true));
  embedded_->show();
}

void SystemTrayIcon::ClickedAt(std::optional<QPoint> physicalPoint) {
  if (!physicalPoint) physicalPoint = PointerPosition();
  Clicked(physicalPoint);
}

void SystemTrayIcon::SetTip(const QString& tip) {
  tip_ = tip;
  if (item_) item_->SetTip(tip);
  // The embedded tray shows tips that look like markup as rich text.
  if (embedded_) embedded_->setToolTip(PlainTrayTip(tip, true));
}

void SystemTrayIcon::Remove() {
  active_ = false;
  watcher_.reset();
  item_.reset();
  embedded_.reset();
}

std::optional<QRect> SystemTrayIcon::Rect() const {
  if (!embedded_) return std::nullopt;
  const QRect rect = embedded_->geometry();
  if (!rect.isValid()) return std::nullopt;
  return ToPhysical(rect, QGuiApplication::screenAt(rect.center()));
}

}  // namespace norvo
