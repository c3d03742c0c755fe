/*
 * Each call walks up from the given view through its parent widgets to the first MyApp and uses
 * that app's router; a null view, or a view with no MyApp above it, gets appRouter().
 */
#include "router/go_compat.h"

#include "core/my_app.h"

namespace norvo {

AppRouter& GoCompat::routerOf(const QWidget* context) {
  for (const QWidget* w = context; w; w = w->parentWidget())
    if (auto* app = qobject_cast<const MyApp*>(w)) return app->router();
  return appRouter();
}

void GoCompat::go(const QWidget* context, const std::string& location) { routerOf(context).go(location); }
void GoCompat::push(const QWidget* context, const std::string& path) { routerOf(context).push(path); }
void GoCompat::pop(const QWidget* context) { routerOf(context).pop(); }

}  // namespace norvo
