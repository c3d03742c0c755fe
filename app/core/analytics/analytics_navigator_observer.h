#pragma once
// Reports a screen view for every page that comes into view: one pushed, or
// one uncovered by a pop. Pages without a route name report nothing.

#include <QCoroTask>
#include <functional>

#include "router/navigator_observer.h"

namespace norvo {

class AnalyticsNavigatorObserver final : public NavigatorObserver {
 public:
  using ScreenView = std::function<QCoro::Task<>()>;
  // `screenView` defaults to AppAnalytics::logScreenView.
  explicit AnalyticsNavigatorObserver(ScreenView screenView = {});

  void didPush(const RoutePage& page, const RoutePage* previous) override;
  void didPop(const RoutePage& page, const RoutePage* uncovered) override;

 private:
  void report();
  ScreenView screenView_;
};

}  // namespace norvo
