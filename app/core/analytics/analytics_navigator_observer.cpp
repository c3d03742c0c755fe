/*
 * Turns navigator pushes and pops into screen-view reports, each handed to startDetached rather
 * than awaited here, so route changes go on without waiting for the analytics call.
 */
#include "core/analytics/analytics_navigator_observer.h"

#include "core/analytics/app_analytics.h"
#include "router/app_router.h"
#include "support/tasks.h"

namespace norvo {

AnalyticsNavigatorObserver::AnalyticsNavigatorObserver(ScreenView screenView)
    : screenView_(screenView ? std::move(screenView) : ScreenView(&AppAnalytics::logScreenView)) {}

void AnalyticsNavigatorObserver::report() { startDetached(screenView_(), "analytics screen view"); }

void AnalyticsNavigatorObserver::didPush(const RoutePage& page, const RoutePage*) {
  if (!page.name.empty()) report();
}

// Only the page uncovered by the pop counts, and nothing is reported when no page lay beneath.
void AnalyticsNavigatorObserver::didPop(const RoutePage&, const RoutePage* uncovered) {
  if (uncovered && !uncovered->name.empty()) report();
}

}  // namespace norvo
