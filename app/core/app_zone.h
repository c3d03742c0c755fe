#pragma once
// The error guard around the main engine's start-up. Whatever escapes the
// guarded work is logged and dropped; a view that fails to build is replaced
// by an empty 0 x 0 widget.

#include <QCoroTask>
#include <QWidget>
#include <functional>

namespace norvo {

// Starts `body` and returns at once; the body runs on the event loop.
void runNorvoZoned(std::function<QCoro::Task<>()> body);

// The built widget, or an empty 0 x 0 widget when building it threw.
QWidget* buildGuarded(const std::function<QWidget*()>& build);

}  // namespace norvo
