#pragma once
// Router operations by path for views: each resolves the router that serves
// the view (the root view's), or the app's router when the view is outside it.

#include <QWidget>
#include <string>

#include "router/app_router.h"

namespace norvo {

class GoCompat {
 public:
  GoCompat() = delete;
  static AppRouter& routerOf(const QWidget* context);
  // Back to the first page, then to `location` (every caller passes "/").
  static void go(const QWidget* context, const std::string& location);
  static void push(const QWidget* context, const std::string& path);
  static void pop(const QWidget* context);
};

}  // namespace norvo
