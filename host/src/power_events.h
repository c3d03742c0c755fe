#pragma once
// System suspend and resume notifications.

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <functional>
#include <memory>

namespace norvo {

// Where suspend and resume go; the audio host fills these. Empty slots drop
// the event.
struct PowerEventSink {
  std::function<void()> onSystemSuspend;
  std::function<void()> onSystemResume;
};

class PowerEvents {
 public:
  virtual ~PowerEvents() = default;
  // Both callbacks run on the GUI thread.
  virtual void Start(std::function<void()> onSuspend, std::function<void()> onResume) = 0;
  // While wanted (a recording runs), the system waits for the suspend
  // callback before it sleeps. Nothing where the system offers no such delay.
  virtual void SetSleepDelay(bool /*wanted*/) {}
};

// logind's PrepareForSleep(bool) on the system bus: true before suspend, false
// after resume. The sleep delay is a logind "delay" inhibitor for "sleep",
// held while wanted and let go once the suspend callback has run (taken again
// after resume while still wanted). Without a reachable bus it delivers
// nothing and delays nothing.
class LogindPowerEvents final : public QObject, public PowerEvents {
  Q_OBJECT
 public:
  explicit LogindPowerEvents(QDBusConnection bus = QDBusConnection::systemBus());
  void Start(std::function<void()> onSuspend, std::function<void()> onResume) override;
  void SetSleepDelay(bool wanted) override;
  bool HoldsSleepDelay() const { return inhibitor_.isValid(); }

 private Q_SLOTS:
  void onPrepareForSleep(bool start);

 private:
  void TakeInhibitor();

  QDBusConnection bus_;
  std::function<void()> on_suspend_;
  std::function<void()> on_resume_;
  bool delay_wanted_ = false;
  bool inhibit_pending_ = false;
  QDBusUnixFileDescriptor inhibitor_;  // closing it ends the delay
};

}  // namespace norvo
