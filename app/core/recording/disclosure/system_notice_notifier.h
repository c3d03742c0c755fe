#pragma once
// The disclosure's notices, shown as native alerts in the meeting popup
// through the alerts gateway (a failed request is logged there).

#include <QCoroTask>
#include <string>

namespace norvo {

class SystemNoticeNotifier {
 public:
  static constexpr const char* kNoticeTitle = "Recording notice";
  static constexpr const char* kCriticalTitle = "You are live";
  static constexpr const char* kDismissCriticalActionId = "DISCLOSURE_DISMISS_CRITICAL";

  // A non-sticky alert without buttons.
  static QCoro::Task<> notice(std::string message);
  // A sticky alert with "Dismiss".
  static QCoro::Task<> critical(std::string message);
  // Hides whatever alert is shown.
  static QCoro::Task<> dismissCritical();
};

}  // namespace norvo
