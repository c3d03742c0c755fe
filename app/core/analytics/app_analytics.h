#pragma once
// The one doorway for usage events, screen views and user properties. No
// analytics back end is attached: every call is accepted and completes.

#include <QCoroTask>
#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace norvo {

using AnalyticsValue = std::variant<std::monostate, std::string, int64_t, double, bool>;
using AnalyticsParameters = std::map<std::string, AnalyticsValue>;

class AppAnalytics {
 public:
  AppAnalytics() = delete;
  static QCoro::Task<> logEvent(AnalyticsParameters parameters);
  static QCoro::Task<> logScreenView();
  static QCoro::Task<> setUserProperty();
};

}  // namespace norvo
