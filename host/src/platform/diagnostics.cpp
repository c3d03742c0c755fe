#include "platform/diagnostics.h"

#include <QByteArray>
#include <QString>
#include <cstdio>
#include <cstring>

#include "toolkit/escape_controls.h"

Q_LOGGING_CATEGORY(lcHost, "norvo.host", QtInfoMsg)
Q_LOGGING_CATEGORY(lcHostAudio, "norvo.host.audio", QtInfoMsg)
Q_LOGGING_CATEGORY(lcHostPanels, "norvo.host.panels", QtInfoMsg)
Q_LOGGING_CATEGORY(lcHostMonitor, "norvo.host.monitor", QtInfoMsg)

namespace norvo {
namespace {

bool ownCategory(const char* category) {
  if (!category) return false;
  return std::strcmp(category, "norvo") == 0 || std::strncmp(category, "norvo.", 6) == 0;
}

void writeMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const QByteArray bytes = consoleLine(type, context, message) + '\n';
  // One write per line, so lines of several threads never interleave.
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
  std::fflush(stderr);
}

}  // namespace

QByteArray consoleLine(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  static const bool patterned = !qEnvironmentVariableIsEmpty("QT_MESSAGE_PATTERN");
  const QString text = !patterned && ownCategory(context.category) ? message : qFormatLogMessage(type, context, message);
  // Messages quote outside text (window titles, device names, the browser's
  // console): none may start a line of its own or reach the terminal as an
  // escape sequence. The app's lines come escaped already; control
  // characters are all that is left to escape, so they pass unchanged.
  return QByteArray::fromStdString(escapeControls(text.toStdString(), false));
}

void installConsoleMessageHandler() { qInstallMessageHandler(writeMessage); }

}  // namespace norvo
