#pragma once
// The host's console diagnostics, by area, through Qt's logging categories.
// Info and warnings show by default; debug lines only when a logging rule
// asks (QT_LOGGING_RULES="norvo.host.*.debug=true").

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcHost)            // "norvo.host": start-up, hand-off, power events
Q_DECLARE_LOGGING_CATEGORY(lcHostAudio)       // "norvo.host.audio": capture, voice processing, chunk files
Q_DECLARE_LOGGING_CATEGORY(lcHostPanels)      // "norvo.host.panels": the panel windows
Q_DECLARE_LOGGING_CATEGORY(lcHostMonitor)     // "norvo.host.monitor": meeting apps, call state, accessibility

namespace norvo {

// Writes the process's log lines to standard error. Lines of the program's
// own categories ("norvo" and below) are written as they are worded; others
// (Qt's, the browser page's "js") keep Qt's usual "category: message" form.
// QT_MESSAGE_PATTERN, when set, formats every line.
void installConsoleMessageHandler();
// The text one message is written as, without its line end: control
// characters of the text it quotes are written as escapes, so nothing in it
// starts a line of its own or reaches the terminal as an escape sequence.
QByteArray consoleLine(QtMsgType type, const QMessageLogContext& context, const QString& message);

}  // namespace norvo
