#pragma once
// The desktop's notification facility as the app needs it: show (replacing a
// notification of the same id), remove, and report a click.

#include <QCoroTask>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace norvo {

struct NotificationSettings {
  std::string appName = "Norvo";
  std::string appUserModelId = "com.norvo.app";
};

class NotificationBackend {
 public:
  // (app's notification id, action key): "default" for a plain click.
  using ActionListener = std::function<void(int32_t id, std::string action)>;
  virtual ~NotificationBackend() = default;
  // False when no notification server answers; the backend then stays off.
  virtual QCoro::Task<bool> initialize(NotificationSettings settings) = 0;
  virtual QCoro::Task<> show(int32_t id, std::string title, std::string body) = 0;
  virtual QCoro::Task<> cancel(int32_t id) = 0;
  virtual void setActionListener(ActionListener listener) = 0;
};

// freedesktop Notifications over the session bus (or the bus at `address`).
std::shared_ptr<NotificationBackend> createDBusNotificationBackend(QString busAddress = {});

}  // namespace norvo
