#include "core/my_app.h"

#include <QLabel>
#include <QLineEdit>
#include <algorithm>
#include <QVBoxLayout>

#include "core/app_engine.h"
#include "core/app_model.h"
#include "core/global_members.h"
#include "core/platform/url_scheme.h"
#include "toolkit/plugins.h"

namespace norvo {

namespace {

// Filled by the composition root (each screen family registers its own).
std::map<std::string, MyApp::ScreenFactory>& factories() {
  static std::map<std::string, MyApp::ScreenFactory> table;
  return table;
}

// Until a route's screen exists: its name, so every route can be opened.
QWidget* placeholder(const RoutePage& page) {
  auto* view = new QWidget();
  view->setObjectName(QString::fromStdString("placeholder_" + page.name));
  auto* layout = new QVBoxLayout(view);
  auto* label = new QLabel(QString::fromStdString(page.name), view);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);
  return view;
}

}  // namespace

void MyApp::registerScreen(const std::string& screen, ScreenFactory factory) {
  factories()[screen] = std::move(factory);
}

MyApp::MyApp(QWidget* parent, AppRouter* router, DeepLinkEnvironment links)
    : QWidget(parent), pages_(new QStackedLayout(this)), router_(router ? router : &appRouter()),
      deepLinks_(std::move(links)) {
  setWindowTitle(QStringLiteral("Norvo"));
  setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
  pages_->setContentsMargins(0, 0, 0, 0);
  GlobalMembers::navigatorKey().attach(this);
  router_->setObservers({&GlobalMembers::routeObserver(), &analyticsObserver_});
  connect(router_, &AppRouter::stackChanged, this, &MyApp::build);
  // The root page follows the stored user.
  QPointer<MyApp> self(this);
  loggedInListener_ = AppModel::isLoggedInNotifier().addListener([self](const bool&) {
    if (self) self->router_->refresh();
  });
  // At every start, before any deep link is handled: the entry follows the
  // executable wherever it was moved.
  registerViroreveUrlScheme();
  deepLinks_.initDeepLinks(AppEngine::plugin<DeepLinkPlugin>());
  build();
}

MyApp::~MyApp() {
  AppModel::isLoggedInNotifier().removeListener(loggedInListener_);
  // The router outlives this view; its observers go with it.
  const auto& observers = router_->observers();
  if (std::find(observers.begin(), observers.end(), &analyticsObserver_) != observers.end()) router_->setObservers({});
}

QWidget* MyApp::buildPage(const RoutePage& page) {
  if (page.spec.screen.empty()) {
    auto* empty = new QWidget();
    empty->setObjectName(QStringLiteral("emptyPage"));
    empty->setFixedSize(0, 0);
    return empty;
  }
  auto it = factories().find(page.spec.screen);
  QWidget* view = it != factories().end() ? it->second(page) : nullptr;
  return view ? view : placeholder(page);
}

void MyApp::build() {
  deepLinks_.onRootBuild();

  std::map<int, PageView> next;
  for (const auto& page : router_->stack()) {
    auto it = views_.find(page.id);
    if (it != views_.end() && it->second.widget && it->second.key == page.spec.key) {
      next[page.id] = it->second;
      views_.erase(it);
      continue;
    }
    // Covered pages keep their views; a new page, or one whose identity
    // changed (another user), gets a new one.
    QWidget* view = buildPage(page);
    pages_->addWidget(view);
    next[page.id] = {page.spec.key, view};
  }
  for (auto& [id, gone] : views_) {
    if (!gone.widget) continue;
    pages_->removeWidget(gone.widget);
    gone.widget->hide();
    // Later: the page may be the one whose button led here.
    gone.widget->deleteLater();
  }
  views_ = std::move(next);
  if (const RoutePage* top = router_->top()) {
    QWidget* view = views_[top->id].widget;
    if (view && view != pages_->currentWidget()) {
      pages_->setCurrentWidget(view);
      focusFirstField(view);
    }
  }
}

void MyApp::focusFirstField(QWidget* page) {
  // In Tab order, so Tab goes on from there through the rest of the form.
  int guard = 0;
  for (QWidget* w = page->nextInFocusChain(); w && w != page && guard < 10000; w = w->nextInFocusChain(), ++guard) {
    if (!page->isAncestorOf(w)) continue;
    if (!qobject_cast<QLineEdit*>(w) || !w->isEnabled() || !w->isVisibleTo(page) || !(w->focusPolicy() & Qt::TabFocus))
      continue;
    w->setFocus(Qt::TabFocusReason);
    return;
  }
}

}  // namespace norvo
