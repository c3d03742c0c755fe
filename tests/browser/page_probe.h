#pragma once
// Reading what a real page shows: a script's value in its main frame, and
// waiting until it shows what a test expects.

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QVariant>
#include <QWebEnginePage>
#include <memory>
#include <optional>
#include <unistd.h>

#include "common/test_support.h"

namespace norvo::screens_test {

// The browser reads these once, at its first profile; the sandbox is off
// only because test machines run as root.
inline void prepareBrowserEngine() {
  if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
}

// Whether the browser can run here: it needs a real display.
inline bool browserCanRun() {
  return !qEnvironmentVariableIsEmpty("DISPLAY") && QGuiApplication::platformName() != QLatin1String("offscreen");
}

// What a script evaluates to in the page's main frame (invalid on time-out).
inline QVariant evalJs(QWebEnginePage* page, const QString& script, int timeoutMs = 10000) {
  auto result = std::make_shared<std::optional<QVariant>>();
  page->runJavaScript(script, [result](const QVariant& v) { *result = v; });
  testing::waitUntil([&] { return result->has_value(); }, timeoutMs);
  return result->value_or(QVariant());
}

// Polls `script` until it evaluates to `expected`.
inline bool pageSays(QWebEnginePage* page, const QString& script, const QVariant& expected, int timeoutMs = 20000) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < timeoutMs) {
    if (page && evalJs(page, script, 2000) == expected) return true;
    testing::drainEvents(5);
  }
  return false;
}

}  // namespace norvo::screens_test
