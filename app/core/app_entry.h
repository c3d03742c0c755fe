#pragma once
// Pieces of the main engine's start-up that the composition root
// (module/composition_root.h) uses and tests check on their own.

#include <QSize>
#include <QWidget>
#include <string>

namespace norvo {

// Once, after the first frame: show, focus, height - 1, then the size again.
void scheduleResizeNudge(QWidget* root, QSize size);

// Prints "norvo: start-up failed: <error>" and ends the event loop with 1.
void reportStartUpFailure(const std::string& error);

}  // namespace norvo
