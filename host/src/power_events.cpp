/*
 * Listens for logind's PrepareForSleep signal on the system bus and runs the suspend or resume
 * hook for it. The sleep delay is the file descriptor that logind's Inhibit call returns.
 * SetSleepDelay records whether a delay is wanted and takes or drops it. onPrepareForSleep drops
 * it after the suspend hook and takes it again after resume. TakeInhibitor asks asynchronously,
 * with at most one request in flight. Assigning an empty descriptor closes the held one, which
 * ends the delay.
 */
#include "power_events.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDebug>
#include "platform/diagnostics.h"

namespace norvo {

LogindPowerEvents::LogindPowerEvents(QDBusConnection bus) : bus_(std::move(bus)) {}

void LogindPowerEvents::Start(std::function<void()> onSuspend, std::function<void()> onResume) {
  on_suspend_ = std::move(onSuspend);
  on_resume_ = std::move(onResume);
  if (!bus_.isConnected()) {
    qCInfo(lcHost).noquote() << "[host] power events unavailable: no system D-Bus";
    return;
  }
  // An old-style SLOT string: the slot's signature must match the signal's single bool argument,
  // or the subscription fails and returns false.
  const bool ok = bus_.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                               QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                               this, SLOT(onPrepareForSleep(bool)));
  if (!ok) qCInfo(lcHost).noquote() << "[host] power events unavailable: cannot subscribe to logind";
}

void LogindPowerEvents::onPrepareForSleep(bool start) {
  const auto& hook = start ? on_suspend_ : on_resume_;
  if (hook) hook();
  if (start) {
    // The recording is paused: the system may sleep now.
    if (inhibitor_.isValid()) qCInfo(lcHost).noquote() << "[host] sleep delay released after the pause";
    inhibitor_ = QDBusUnixFileDescriptor();
  } else if (delay_wanted_) {
    TakeInhibitor();
  }
}

void LogindPowerEvents::SetSleepDelay(bool wanted) {
  delay_wanted_ = wanted;
  if (wanted)
    TakeInhibitor();
  else
    inhibitor_ = QDBusUnixFileDescriptor();
}

void LogindPowerEvents::TakeInhibitor() {
  // Returns early while a descriptor is held or a request is pending, so repeated calls during a
  // recording ask logind only once.
  if (inhibitor_.isValid() || inhibit_pending_ || !bus_.isConnected()) return;
  inhibit_pending_ = true;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
  call << QStringLiteral("sleep") << QStringLiteral("Norvo") << QStringLiteral("Pausing the recording before sleep")
       << QStringLiteral("delay");
  // Asynchronous: the GUI thread never waits on the system bus.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    // Cleared before the error check, so a failed request leaves the next call free to try again.
    inhibit_pending_ = false;
    QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
    if (reply.isError()) {
      qCInfo(lcHost).noquote() << "[host] sleep delay unavailable:" << reply.error().message();
      return;
    }
    // A recording that ended meanwhile wants none: the descriptor closes here.
    if (delay_wanted_) inhibitor_ = reply.value();
  });
}

}  // namespace norvo
