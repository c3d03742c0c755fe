/*
 * Every analytics call completes at once and does nothing; any parameters passed are accepted and
 * dropped.
 */
#include "core/analytics/app_analytics.h"

namespace norvo {

QCoro::Task<> AppAnalytics::logEvent(AnalyticsParameters) { co_return; }
QCoro::Task<> AppAnalytics::logScreenView() { co_return; }
QCoro::Task<> AppAnalytics::setUserProperty() { co_return; }

}  // namespace norvo
