#pragma once
// The app module's composition root: the one place where the main engine's
// services, ports, launchers and openers are created and handed to the
// layers below (core, data, network_core, ui_kit never reach up into the
// screens), and where they end again, in the reverse order, while the engine
// and its messenger still exist. The entry points of the three panel engines
// live here too.

#include <QCoroTask>

#include "toolkit/engine_context.h"

namespace norvo {

class CompositionRoot {
 public:
  explicit CompositionRoot(EngineContext* context);
  // Ends what is still running (shutdown()).
  ~CompositionRoot();
  CompositionRoot(const CompositionRoot&) = delete;
  CompositionRoot& operator=(const CompositionRoot&) = delete;

  // Hands every seam and port its production part, then starts the guarded
  // start-up (bootstrap, window, root view) and returns at once.
  void start();

  // The one end of the main engine, whichever way the quit came (the tray's
  // "Quit Norvo", the updater, SIGTERM or SIGINT, all of which end the event
  // loop through the tray's quit path): the root view goes, then every
  // service in the reverse order of start-up. Channels are unregistered,
  // timers stopped, sockets closed and stores closed; a running recording is
  // left as the quit path left it, to be resumed at the next start. Runs
  // once; later calls do nothing.
  void shutdown();

  EngineContext* context() const { return context_; }

 private:
  EngineContext* context_;
  bool started_ = false;
  bool ended_ = false;
};

// The main engine's entry: makes the module's root and starts it (0), or
// non-zero when the engine cannot start at all.
int appMain(EngineContext* context);
// The main engine's end: the root's shutdown, then the root goes.
int appShutdown(EngineContext* context);

// Every seam and port of the layers below gets its production part: the
// recording engine's tray, screens, meeting detection and browser storage
// ports, the session-expired dialog, the policy pages' link opener, who
// forgets what at a logout, and the screens of the root view.
void installScreenServices();

// Who drops what at a logout (signedInUserMemory, run by the wipe's
// "in-memory caches" step): the recording session, the tray and its panels,
// the web app's bridge, the onboarding answers and the network inspector.
void installSignedInUserMemory();

// Social sign-in opens the provider's page with the host's URL launcher,
// borrowed from the main engine's context (the host keeps it for as long as
// the engine runs); logs when the host registered none, and each sign-in
// then ends with an error the landing screen shows.
void installDesktopOAuthLauncher(EngineContext* context);

// The main engine's start-up after the guard: bootstrap, window set-up, root
// view, then the resize nudge after the first frame. A start-up that cannot
// reach a window ends the process with a non-zero code.
QCoro::Task<> runMainBody(EngineContext* context);

int meetingDetectedPopupMain(EngineContext* context);
int trayPopoverMain(EngineContext* context);
int recordingPillMain(EngineContext* context);

}  // namespace norvo
