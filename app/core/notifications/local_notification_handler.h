#pragma once
// The app's desktop notifications: the recording status (id 1001), the
// auto-stop warning (id 1002) and the removal of a meeting's two pre-meeting
// notifications. Showing an id that is already shown replaces it.
//
// Without a notification server the handler runs disabled: initialisation
// succeeds and show/cancel only log, so a recording never fails to start for
// lack of a desktop notifier.

#include <QCoroTask>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/notifications/notification_backend.h"

namespace norvo {

class LocalNotificationHandler {
 public:
  static constexpr int32_t kRecordingNotificationId = 1001;
  static constexpr int32_t kTimerWarningNotificationId = 1002;
  static constexpr int32_t kUpdateNotificationId = 1003;

  // The process-wide handler, over freedesktop Notifications on the session bus.
  static LocalNotificationHandler& instance();
  // Ends the process-wide one (the composition root, at shutdown); the next
  // use makes a new one.
  static void endInstance();
  // Tests: a fresh process-wide handler over `backend`.
  static void resetInstance(std::shared_ptr<NotificationBackend> backend);

  explicit LocalNotificationHandler(std::shared_ptr<NotificationBackend> backend);

  // Only the first call does anything; a failed start is not repeated.
  QCoro::Task<> initNotifications();
  QCoro::Task<> showRecordingNotification(bool isPaused, bool pausedDueToInterruption = false);
  QCoro::Task<> cancelRecordingNotification();
  QCoro::Task<> showTimerWarningNotification(std::string body, std::string title);
  QCoro::Task<> cancelPreMeetingNotifications(std::string meetingId);
  // A background update check found `version`; a click runs `onUpdateNotificationTap`.
  QCoro::Task<> showUpdateAvailableNotification(std::string version);

  bool enabled() const { return enabled_; }

  // The id of a meeting's pre-meeting notification in `slot` (0 or 1). The
  // hash is fixed (FNV-1a over the UTF-8 text), so ids match across runs.
  static int32_t _notificationIdFor(const std::string& meetingId, int slot);

  // Called for the "TAKE_NOTES" action with (meetingId, link or none) and for
  // a plain click on the recording notification.
  std::function<void(std::string meetingId, std::optional<std::string> link)> onJoinAndTakeNotes;
  std::function<void()> onRecordingNotificationTap;
  std::function<void()> onUpdateNotificationTap;

  // What a click or action on a notification does; `payload` is what the
  // notification carried ("meetingId|link" for the pre-meeting ones).
  void _onNotificationResponse(int32_t id, const std::string& action, const std::string& payload);

 private:
  QCoro::Task<> show(int32_t id, std::string title, std::string body);
  QCoro::Task<> cancel(int32_t id);

  std::shared_ptr<NotificationBackend> backend_;
  bool initStarted_ = false;
  bool enabled_ = false;
};

}  // namespace norvo
