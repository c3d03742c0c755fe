// The app module's exported entry points; the host resolves them by name.
#include "core/app_entry.h"

#define NORVO_EXPORT extern "C" __attribute__((visibility("default")))

NORVO_EXPORT int norvo_app_main(norvo::EngineContext* context) { return norvo::appMain(context); }
NORVO_EXPORT int meetingDetectedPopupMain(norvo::EngineContext* context) {
  return norvo::meetingDetectedPopupMain(context);
}
NORVO_EXPORT int trayPopoverMain(norvo::EngineContext* context) { return norvo::trayPopoverMain(context); }
NORVO_EXPORT int recordingPillMain(norvo::EngineContext* context) { return norvo::recordingPillMain(context); }
