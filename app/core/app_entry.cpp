#include "core/app_entry.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <cstdio>

#include "core/app_engine.h"
#include "core/alert_manager.h"
#include "core/app_zone.h"
#include "core/bootstrap.h"
#include "core/desktop/panels/meeting_detected_popup_bridge.h"
#include "core/desktop/panels/recording_pill_bridge.h"
#include "core/desktop/desktop_tray_service.h"
#include "core/desktop/desktop_updater_service.h"
#include "core/desktop/desktop_window_mode.h"
#include "core/my_app.h"
#include "presentation/panels/tray_popover/tray_popover_view.h"
#include "core/recording/meeting_detection_service.h"
#include "core/recording/ports.h"
#include "presentation/onboarding/onboarding_screens.h"
#include "presentation/panels/meeting_popup/meeting_detected_popup_view.h"
#include "presentation/panels/recording_pill/recording_pill_view.h"
#include "core/web_shell/web_shell_bridge.h"
#include "presentation/auth/sign_in_screens.h"
#include "data/datasource/remote/desktop_oauth_service.h"
#include "data/datasource/remote/rest_common.h"
#include "presentation/overlays/recording_screens.h"
#include "support/logging.h"
#include "support/tasks.h"
#include "toolkit/plugins.h"
#include "ui_kit/fonts.h"
#include "ui_kit/mobile_theme.h"
#include "ui_kit/ui_kit_scope.h"

namespace norvo {

void reportStartUpFailure(const std::string& error) {
  std::fprintf(stderr, "norvo: start-up failed: %s\n", error.c_str());
  std::fflush(stderr);
  // Queued: start-up may fail before the host's event loop runs, and exit()
  // does nothing then. The loop returns 1 as soon as it starts.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
}

void scheduleResizeNudge(QWidget* root, QSize size) {
  // A zero timer runs after the events already queued, among them the first
  // layout and paint of the freshly mounted view.
  QTimer::singleShot(0, root, [size] {
    auto* window = AppEngine::plugin<WindowManagerPlugin>();
    if (!window) return;
    window->show();
    window->focus();
    window->setSize(QSize(size.width(), size.height() - 1));
    window->setSize(size);
  });
}

namespace {
// The recording engine asks meeting detection which apps capture and asks its
// alerts gateway the consent question; the tray starts and stops it with the
// signed-in user and installs the hooks it calls back through.
void installMeetingDetection() { RecordingPorts::setMeetingDetection(MeetingDetectionService::instance()); }

// The logout wipe reaches the browser's cookies and page storage.
class WebShellStorage final : public WebShellStoragePort {
 public:
  QCoro::Task<> clearWebStorage() override {
    auto clear = WebShellBridge::clearWebStorage();
    co_await std::move(clear);
  }
};
}  // namespace

// Social sign-in opens the provider's page in the system browser: the host's
// URL launcher, registered with the main engine. The launcher belongs to the
// host, which keeps it for as long as the engine runs; the service only
// borrows it. Without one each sign-in ends with an error the landing shows.
void installDesktopOAuthLauncher(EngineContext* context) {
  UrlLauncherPlugin* launcher = context ? context->plugin<UrlLauncherPlugin>() : nullptr;
  if (!launcher) {
    logLine("Desktop OAuth: the host registered no URL launcher; Google and Microsoft sign-in cannot open a browser");
    DesktopOAuthService::setUrlLauncher(nullptr);
    return;
  }
  DesktopOAuthService::setUrlLauncher(std::shared_ptr<UrlLauncherPlugin>(launcher, [](UrlLauncherPlugin*) {}));
}

void installScreenServices() {
  RestCommon::setSessionExpiredHandler([] { AlertManager::instance().showLogoutDialog(); });
  RecordingPorts::setWebShellStorage(std::make_shared<WebShellStorage>());
  // The recording engine's toasts and microphone alert, over the root navigator.
  RecordingPorts::setScreens(std::make_shared<RecordingScreens>());
  registerSignInScreens();
  registerOnboardingScreens();
}

QCoro::Task<> runMainBody(EngineContext* context) {
  try {
    co_await bootstrapVirorEve();
  } catch (const std::exception& e) {
    reportStartUpFailure(e.what());
    co_return;
  }

  QSize size;
  QWidget* root = nullptr;
  try {
    // The host creates the main window before it starts this engine, so it
    // is ready to be shown by now.
    auto theme = std::make_shared<MobileTheme>();
    size = co_await DesktopWindowMode::applyShell();
    installScreenServices();
    // The tray service starts here, not awaited; it needs the host's channels.
    // The updater right after it: quitting for an update goes through the tray.
    if (context->messenger()) {
      installMeetingDetection();
      startDetached(DesktopTrayService::instance().initialize(), "DesktopTrayService.initialize");
      startDetached(DesktopUpdaterService::instance().initialize(), "DesktopUpdaterService.initialize");
    }
    root = buildGuarded([&] { return new UIKitScope(theme, new MyApp()); });
    context->setRootView(root);
  } catch (const std::exception& e) {
    reportStartUpFailure(e.what());
    co_return;
  }
  if (size.isValid()) scheduleResizeNudge(root, size);
}

int appMain(EngineContext* context) {
  if (!context) return 1;
  ensureAppFonts();
  AppEngine::attach(context);
  // Installed before the recording engine starts, so its first reports (and
  // the level source it hands over) reach the tray.
  if (context->messenger()) RecordingPorts::setTray(DesktopTrayService::trayPort(DesktopTrayService::instance()));
  installDesktopOAuthLauncher(context);
  runNorvoZoned([context] { return runMainBody(context); });
  return 0;
}

// Each panel engine uses nothing but its own bridge to the host; the view
// shares the bridge, which lives as long as the engine's root view. The
// shipped fonts are registered by whichever engine starts first.
int meetingDetectedPopupMain(EngineContext* context) {
  if (!context) return 1;
  ensureAppFonts();
  context->setRootView(
      new MeetingDetectedPopupView(std::make_shared<MeetingDetectedPopupBridge>(context->messenger())));
  return 0;
}
int trayPopoverMain(EngineContext* context) {
  if (!context) return 1;
  ensureAppFonts();
  context->setRootView(new tray_popover::TrayPopoverApp(context->messenger()));
  return 0;
}
int recordingPillMain(EngineContext* context) {
  if (!context) return 1;
  ensureAppFonts();
  context->setRootView(new RecordingPillView(std::make_shared<RecordingPillBridge>(context->messenger())));
  return 0;
}

}  // namespace norvo
