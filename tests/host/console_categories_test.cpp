// The console's default view of library categories.

#include <gtest/gtest.h>

#include <QLoggingCategory>

#include "platform/console_categories.h"

namespace {

// The browser engine's start-up report is info in its category; the console
// shows it only when that category's debug lines are asked for, and its
// warnings (and every other category) are left as the rules say.
TEST(ConsoleCategories, TheEnginesStartUpReportShowsOnlyWithItsDebugLines) {
  norvo::installConsoleCategoryFilter();
  QLoggingCategory engine("qt.webenginecontext");
  QLoggingCategory other("qt.webengine.other");
  EXPECT_FALSE(engine.isInfoEnabled());
  EXPECT_TRUE(engine.isWarningEnabled());
  EXPECT_TRUE(other.isInfoEnabled());

  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.debug=true"));
  EXPECT_TRUE(engine.isInfoEnabled());
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.warning=false"));
  EXPECT_FALSE(engine.isWarningEnabled());
  QLoggingCategory::setFilterRules(QString());
  EXPECT_FALSE(engine.isInfoEnabled());
  EXPECT_TRUE(engine.isWarningEnabled());
}

}  // namespace
