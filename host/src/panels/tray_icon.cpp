#include "panels/tray_icon.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTextDocument>

#include "panels/panel_window.h"

namespace norvo {

namespace {

// The tray hosts that speak StatusNotifierItem take the tip as plain text.
bool TrayRendersMarkup() {
  QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  return !(bus && bus->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")).value());
}

QIcon ProgramIcon() {
  QIcon icon = QApplication::windowIcon();
  if (icon.isNull()) icon = QIcon::fromTheme(QStringLiteral("norvo"));
  if (icon.isNull()) icon = QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
  return icon;
}

}  // namespace

QString PlainTrayTip(const QString& tip, bool trayRendersMarkup) {
  if (!trayRendersMarkup || !Qt::mightBeRichText(tip)) return tip;
  return QStringLiteral("<qt>") + tip.toHtmlEscaped() + QStringLiteral("</qt>");
}

SystemTrayIcon::SystemTrayIcon() = default;
SystemTrayIcon::~SystemTrayIcon() = default;

bool SystemTrayIcon::Add(const QString& tip) {
  if (icon_) return true;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  icon_ = std::make_unique<QSystemTrayIcon>(ProgramIcon());
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) Clicked();
  });
  SetTip(tip);
  icon_->show();
  return true;
}

void SystemTrayIcon::SetTip(const QString& tip) {
  if (icon_) icon_->setToolTip(PlainTrayTip(tip, TrayRendersMarkup()));
}

void SystemTrayIcon::Remove() { icon_.reset(); }

std::optional<QRect> SystemTrayIcon::Rect() const {
  if (!icon_) return std::nullopt;
  const QRect rect = icon_->geometry();
  if (!rect.isValid()) return std::nullopt;
  return ToPhysical(rect, QGuiApplication::screenAt(rect.center()));
}

}  // namespace norvo
