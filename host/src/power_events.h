#pragma once
// System suspend and resume notifications.

#include <QDBusConnection>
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
};

// logind's PrepareForSleep(bool) on the system bus: true before suspend, false
// after resume. Without a reachable bus it delivers nothing.
class LogindPowerEvents final : public QObject, public PowerEvents {
  Q_OBJECT
 public:
  explicit LogindPowerEvents(QDBusConnection bus = QDBusConnection::systemBus());
  void Start(std::function<void()> onSuspend, std::function<void()> onResume) override;

 private Q_SLOTS:
  void onPrepareForSleep(bool start);

 private:
  QDBusConnection bus_;
  std::function<void()> on_suspend_;
  std::function<void()> on_resume_;
};

}  // namespace norvo
