#pragma once
// Shared by the tests of the real browser engine: scripts evaluated in a
// page's main frame, and the engine's start-up settings for test machines.

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QVariant>
#include <QWebEnginePage>
#include <memory>
#include <optional>
#include <unistd.h>

#include "common/test_support.h"
#include "screens/screens_test_support.h"

namespace norvo::screens_test {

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

// The browser reads these once, at its first profile; the sandbox is off
// only because test machines run as root.
inline void prepareBrowserForTests() {
  if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
}

// False when there is no display the browser can use.
inline bool browserDisplayAvailable() {
  return !qEnvironmentVariableIsEmpty("DISPLAY") && QGuiApplication::platformName() != QLatin1String("offscreen");
}

// The screens' set-up with the real browser, skipped without a display.
class BrowserScreensTest : public ScreensTest {
 protected:
  static void SetUpTestSuite() { prepareBrowserForTests(); }
  void SetUp() override {
    if (!browserDisplayAvailable()) GTEST_SKIP() << "the browser needs a display (run under xvfb-run)";
    ScreensTest::SetUp();
  }
};

}  // namespace norvo::screens_test
