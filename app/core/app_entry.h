#pragma once
// Entry points of the app's engines, called by the module's exported symbols.

#include <QCoroTask>
#include <QSize>
#include <string>

#include "toolkit/engine_context.h"

namespace norvo {

// The main engine: keeps the context, starts the guarded start-up and returns
// at once (0), or non-zero when the engine cannot start at all.
int appMain(EngineContext* context);
int meetingDetectedPopupMain(EngineContext* context);
int trayPopoverMain(EngineContext* context);
int recordingPillMain(EngineContext* context);

// The main engine's start-up after the guard: bootstrap, window set-up, root
// view, then the resize nudge after the first frame. A start-up that cannot
// reach a window ends the process with a non-zero code.
QCoro::Task<> runMainBody(EngineContext* context);

// The screens' answers to the backend and the logout wipe: the
// session-expired dialog for a refused token renewal, and the browser
// storage wipe.
void installScreenServices();

// Hands the host's URL launcher (borrowed, not owned) to the desktop OAuth
// flow; logs when the host registered none. At shutdown, before the host
// lets go of its plugins, `DesktopOAuthService::setUrlLauncher(nullptr)`.
void installDesktopOAuthLauncher(EngineContext* context);

// Once, after the first frame: show, focus, height - 1, then the size again.
void scheduleResizeNudge(QWidget* root, QSize size);

// Prints "norvo: start-up failed: <error>" and ends the event loop with 1.
void reportStartUpFailure(const std::string& error);

}  // namespace norvo
