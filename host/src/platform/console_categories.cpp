#include "platform/console_categories.h"

#include <QLoggingCategory>
#include <cstring>

namespace norvo {

namespace {

// Categories whose info lines are start-up chatter.
constexpr const char* kQuietInfoCategories[] = {"qt.webenginecontext"};

QLoggingCategory::CategoryFilter g_previous = nullptr;

void filter(QLoggingCategory* category) {
  // The rules (QT_LOGGING_RULES, qtlogging.ini) apply first.
  if (g_previous) g_previous(category);
  for (const char* name : kQuietInfoCategories) {
    if (std::strcmp(category->categoryName(), name) == 0) {
      category->setEnabled(QtInfoMsg, category->isDebugEnabled());
      return;
    }
  }
}

}  // namespace

void installConsoleCategoryFilter() {
  if (g_previous) return;
  g_previous = QLoggingCategory::installFilter(filter);
}

}  // namespace norvo
