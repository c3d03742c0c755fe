// The app module's exported entry points; the host resolves them by name.
#include <csignal>

#include "core/web_shell/in_app_shell_web_controller.h"
#include "module/composition_root.h"

#define NORVO_EXPORT extern "C" __attribute__((visibility("default")))

NORVO_EXPORT int norvo_app_main(norvo::EngineContext* context) {
  // Whatever host runs the app, a write to a socket or pipe whose peer is
  // gone must fail as an error, never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The module ships with the real browser; the core library leaves it out
  // so tests that need none do not load it.
  norvo::InAppShellWebController::install();
  return norvo::appMain(context);
}
// The host runs it before the main engine goes (toolkit Engine::shutdown).
NORVO_EXPORT int norvo_app_shutdown(norvo::EngineContext* context) { return norvo::appShutdown(context); }
NORVO_EXPORT int meetingDetectedPopupMain(norvo::EngineContext* context) {
  return norvo::meetingDetectedPopupMain(context);
}
NORVO_EXPORT int trayPopoverMain(norvo::EngineContext* context) { return norvo::trayPopoverMain(context); }
NORVO_EXPORT int recordingPillMain(norvo::EngineContext* context) { return norvo::recordingPillMain(context); }
