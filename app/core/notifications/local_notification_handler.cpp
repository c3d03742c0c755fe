/*
 * Keeps one process-wide notification handler and turns the app's notification requests into calls
 * on a NotificationBackend. instance() builds the handler over the session-bus backend on first
 * use, and endInstance() and resetInstance() replace what the slot holds. initNotifications() has
 * to succeed before anything reaches the backend: until then enabled_ stays false, and show() and
 * cancel(), which every public show and cancel method goes through, only log. After a successful
 * start, the backend's action listener passes clicks to _onNotificationResponse, which calls the
 * matching callback field.
 */
#include "core/notifications/local_notification_handler.h"

#include "support/logging.h"

namespace norvo {

namespace {
// Kept where no static destructor reaches it: the handler holds the session
// bus's notification service, which ends with the module.
std::unique_ptr<LocalNotificationHandler>& slot() {
  static auto* handler = new std::unique_ptr<LocalNotificationHandler>();
  return *handler;
}
}  // namespace

LocalNotificationHandler& LocalNotificationHandler::instance() {
  // Builds the handler on the first call only; later calls get the same one until endInstance() or
  // resetInstance() replaces it.
  if (!slot()) slot() = std::make_unique<LocalNotificationHandler>(createDBusNotificationBackend());
  return *slot();
}

void LocalNotificationHandler::endInstance() {
  // Moved out first, so the slot is already empty while the old handler is destroyed; the next
  // instance() builds a new one.
  auto gone = std::move(slot());
  gone.reset();
}

void LocalNotificationHandler::resetInstance(std::shared_ptr<NotificationBackend> backend) {
  // Destroys any previous handler; the new one stays disabled until its own initNotifications()
  // succeeds.
  slot() = std::make_unique<LocalNotificationHandler>(std::move(backend));
}

LocalNotificationHandler::LocalNotificationHandler(std::shared_ptr<NotificationBackend> backend)
    : backend_(std::move(backend)) {}

int32_t LocalNotificationHandler::_notificationIdFor(const std::string& meetingId, int slot) {
  // FNV-1a: start from the offset basis, then for each byte XOR it in and multiply by the prime,
  // wrapping at 32 bits.
  uint32_t h = 2166136261u;
  for (unsigned char c : meetingId) {
    h ^= c;
    h *= 16777619u;
  }
  // Keeps the hash's low 24 bits and puts the slot in the top byte, so a meeting's two ids differ
  // only there: a hash of 0xABCDEF12 gives 0x00CDEF12 for slot 0 and 0x01CDEF12 for slot 1.
  return static_cast<int32_t>((h & 0xFFFFFFu) | (static_cast<uint32_t>(slot) << 24));
}

QCoro::Task<> LocalNotificationHandler::initNotifications() {
  // initStarted_ is set before the first suspension, so a second call returns at once, both while
  // the first is still waiting and after a failed start.
  if (initStarted_) co_return;
  initStarted_ = true;
  bool ok = false;
  try {
    NotificationSettings settings;
    auto task = backend_->initialize(settings);
    // An exception from initialize() or from awaiting its task skips this line, leaving ok false.
    ok = co_await std::move(task);
  } catch (const std::exception& e) {
    logLine(std::string("[LocalNotificationHandler] init failed: ") + e.what());
  }
  enabled_ = ok;
  if (!ok) {
    logLine("[LocalNotificationHandler] no notification server; notifications are off");
    co_return;
  }
  // The listener is registered only after a successful start and passes an empty payload.
  backend_->setActionListener([this](int32_t id, std::string action) { _onNotificationResponse(id, action, {}); });
}

void LocalNotificationHandler::_onNotificationResponse(int32_t id, const std::string& action,
                                                       const std::string& payload) {
  // Matched by action alone, whatever the notification id.
  if (action == "TAKE_NOTES") {
    if (payload.empty() || !onJoinAndTakeNotes) return;
    const auto bar = payload.find('|');
    const std::string meetingId = payload.substr(0, bar);
    if (meetingId.empty()) return;
    std::optional<std::string> link;
    if (bar != std::string::npos && bar + 1 < payload.size()) link = payload.substr(bar + 1);
    onJoinAndTakeNotes(meetingId, link);
    return;
  }
  // An empty action or "default" counts as a plain click; any other id or action does nothing.
  if (id == kRecordingNotificationId && (action.empty() || action == "default") && onRecordingNotificationTap)
    onRecordingNotificationTap();
  if (id == kUpdateNotificationId && (action.empty() || action == "default") && onUpdateNotificationTap)
    onUpdateNotificationTap();
}

QCoro::Task<> LocalNotificationHandler::show(int32_t id, std::string title, std::string body) {
  if (!enabled_) {
    logLine("[LocalNotificationHandler] notifications off; not shown: " + std::to_string(id) + " " + title);
    co_return;
  }
  auto task = backend_->show(id, std::move(title), std::move(body));
  co_await std::move(task);
}

QCoro::Task<> LocalNotificationHandler::cancel(int32_t id) {
  if (!enabled_) {
    logLine("[LocalNotificationHandler] notifications off; nothing to remove: " + std::to_string(id));
    co_return;
  }
  auto task = backend_->cancel(id);
  co_await std::move(task);
}

QCoro::Task<> LocalNotificationHandler::showRecordingNotification(bool isPaused, bool pausedDueToInterruption) {
  std::string title = "Recording in progress";
  std::string body = "Tap here to check";
  // An interruption takes precedence over isPaused; a pause without an interruption keeps the body
  // "Tap here to check".
  if (pausedDueToInterruption) {
    title = "Recording paused";
    body = "Open app to resume recording";
  } else if (isPaused) {
    title = "Recording paused";
  }
  auto task = show(kRecordingNotificationId, std::move(title), std::move(body));
  co_await std::move(task);
}

QCoro::Task<> LocalNotificationHandler::cancelRecordingNotification() {
  auto task = cancel(kRecordingNotificationId);
  co_await std::move(task);
}

QCoro::Task<> LocalNotificationHandler::showTimerWarningNotification(std::string body, std::string title) {
  // The parameters arrive as (body, title) and are passed to show() as (title, body).
  auto task = show(kTimerWarningNotificationId, std::move(title), std::move(body));
  co_await std::move(task);
}

QCoro::Task<> LocalNotificationHandler::showUpdateAvailableNotification(std::string version) {
  auto task = show(kUpdateNotificationId, "Update available", "Norvo " + version + " is ready. Click to install it.");
  co_await std::move(task);
}

QCoro::Task<> LocalNotificationHandler::cancelPreMeetingNotifications(std::string meetingId) {
  // Slot 0 is removed and awaited before slot 1.
  auto first = cancel(_notificationIdFor(meetingId, 0));
  co_await std::move(first);
  auto second = cancel(_notificationIdFor(meetingId, 1));
  co_await std::move(second);
}

}  // namespace norvo
