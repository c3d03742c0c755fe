#pragma once
// Entry points of the app's engines, called by the module's exported symbols.

#include "toolkit/engine_context.h"

namespace norvo {

// The main engine: starts the guarded start-up and returns at once (0), or
// non-zero when the engine cannot start at all.
int appMain(EngineContext* context);
int meetingDetectedPopupMain(EngineContext* context);
int trayPopoverMain(EngineContext* context);
int recordingPillMain(EngineContext* context);

}  // namespace norvo
