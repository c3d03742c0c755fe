#include "power_events.h"

#include <QDebug>

namespace norvo {

LogindPowerEvents::LogindPowerEvents(QDBusConnection bus) : bus_(std::move(bus)) {}

void LogindPowerEvents::Start(std::function<void()> onSuspend, std::function<void()> onResume) {
  on_suspend_ = std::move(onSuspend);
  on_resume_ = std::move(onResume);
  if (!bus_.isConnected()) {
    qInfo().noquote() << "[host] power events unavailable: no system D-Bus";
    return;
  }
  const bool ok = bus_.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                               QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                               this, SLOT(onPrepareForSleep(bool)));
  if (!ok) qInfo().noquote() << "[host] power events unavailable: cannot subscribe to logind";
}

void LogindPowerEvents::onPrepareForSleep(bool start) {
  const auto& hook = start ? on_suspend_ : on_resume_;
  if (hook) hook();
}

}  // namespace norvo
