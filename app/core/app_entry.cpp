#include "core/app_entry.h"

namespace norvo {

int appMain(EngineContext*) { return 0; }
int meetingDetectedPopupMain(EngineContext*) { return 0; }
int trayPopoverMain(EngineContext*) { return 0; }
int recordingPillMain(EngineContext*) { return 0; }

}  // namespace norvo
