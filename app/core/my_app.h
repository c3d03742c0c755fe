#pragma once
// The main engine's root view: the router's page stack as a stack of views,
// and the deep links that lead into the web app.

#include <QPointer>
#include <QStackedLayout>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/analytics/analytics_navigator_observer.h"
#include "core/deep_links.h"
#include "router/app_router.h"

namespace norvo {

class MyApp : public QWidget {
  Q_OBJECT
 public:
  using ScreenFactory = std::function<QWidget*(const RoutePage& page)>;

  // `router` defaults to the app's router; links come from the host's
  // deep-link plugin when it registered one.
  explicit MyApp(QWidget* parent = nullptr, AppRouter* router = nullptr,
                 DeepLinkEnvironment links = DeepLinkEnvironment::defaults());
  ~MyApp() override;

  // The view a screen name builds. Screens without a factory show a plain
  // placeholder naming their route.
  static void registerScreen(const std::string& screen, ScreenFactory factory);

  QStackedLayout* pages() const { return pages_; }
  AppRouter& router() const { return *router_; }
  DeepLinkHandler& deepLinks() { return deepLinks_; }
  QWidget* currentPage() const { return pages_->currentWidget(); }

  // What every rebuild runs: the pending share and path, then the pages.
  void build();

 private:
  // A page that shows a form starts with its first field focused, so typing
  // and Tab work without a click first.
  static void focusFirstField(QWidget* page);
  struct PageView {
    std::string key;
    QPointer<QWidget> widget;
  };
  QWidget* buildPage(const RoutePage& page);

  QStackedLayout* pages_;
  AppRouter* router_;
  DeepLinkHandler deepLinks_;
  // The router's observers while this view lives: the route observer, then
  // this view's analytics observer.
  AnalyticsNavigatorObserver analyticsObserver_;
  std::map<int, PageView> views_;
  int loggedInListener_ = 0;
};

}  // namespace norvo
