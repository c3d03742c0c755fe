// The host's console: every message, the app's, the host's own and Qt's (the
// browser page's console among them), is one line on standard error.

#include <gtest/gtest.h>

#include <QLoggingCategory>

#include "platform/diagnostics.h"

namespace norvo {
namespace {

TEST(ConsoleLine, NoMessageStartsALineOfItsOwnOrReachesTheTerminalAsAnEscape) {
  struct Case {
    const char* category;
    QString message;
    QByteArray line;
  };
  const Case cases[] = {
      {"norvo.host.monitor", QString::fromUtf8("window: Standup\n[host] forged\x1b[2J"),
       "window: Standup\\n[host] forged\\x1b[2J"},
      {"js", QString::fromUtf8("page says \r\nhi\xc2\x85there\xe2\x80\xa8"), "js: page says \\r\\nhi\\u0085there\\u2028"},
      {"qt.core", QString::fromUtf8("\x7f\x01"), "qt.core: \\x7f\\x01"},
      // The app's lines arrive escaped already: they pass as they are.
      {"norvo", QString::fromUtf8("[WebShellBridge] x\\n[RecordingLog] y failed: z"),
       "[WebShellBridge] x\\n[RecordingLog] y failed: z"},
      {"norvo.recording", QString::fromUtf8("🎬 plain é line"), "🎬 plain é line"},
  };
  for (const Case& c : cases) {
    const QMessageLogContext context(nullptr, 0, nullptr, c.category);
    EXPECT_EQ(consoleLine(QtInfoMsg, context, c.message), c.line) << c.category;
  }
}

}  // namespace
}  // namespace norvo
