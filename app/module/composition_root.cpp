#include "module/composition_root.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "core/alert_manager.h"
#include "core/app_engine.h"
#include "core/app_entry.h"
#include "core/app_zone.h"
#include "core/bootstrap.h"
#include "core/desktop/desktop_tray_service.h"
#include "core/desktop/desktop_updater_service.h"
#include "core/desktop/desktop_window_mode.h"
#include "core/desktop/panels/meeting_detected_popup_bridge.h"
#include "core/desktop/panels/recording_pill_bridge.h"
#include "core/desktop/tray_native_macos_bridge.h"
#include "core/global_members.h"
#include "core/my_app.h"
#include "core/notifications/local_notification_handler.h"
#include "core/recording/disclosure/channel_mute_controller.h"
#include "core/recording/meeting_detection_service.h"
#include "core/recording/ports.h"
#include "core/recording/recording_session_service.h"
#include "core/web_shell/web_shell_bridge.h"
#include "data/datasource/local/box_store.h"
#include "data/datasource/remote/desktop_oauth_service.h"
#include "data/datasource/remote/http_traffic_recorder.h"
#include "data/datasource/remote/rest_common.h"
#include "data/services/audio_interruption_service.h"
#include "data/services/connectivity_monitor.h"
#include "data/services/native_audio_recording_service.h"
#include "data/services/pending_upload_session_manager.h"
#include "network_core/http_transport.h"
#include "presentation/auth/sign_in_screens.h"
#include "presentation/onboarding/onboarding_option_data.h"
#include "presentation/onboarding/onboarding_screens.h"
#include "presentation/overlays/recording_screens.h"
#include "presentation/panels/meeting_popup/meeting_detected_popup_view.h"
#include "presentation/panels/recording_pill/recording_pill_view.h"
#include "presentation/panels/tray_popover/tray_popover_view.h"
#include "presentation/web_shell/web_shell_screen.h"
#include "presentation/web_shell/web_view_screen.h"
#include "router/app_router.h"
#include "support/logging.h"
#include "support/service_locator.h"
#include "support/signed_in_user_memory.h"
#include "support/tasks.h"
#include "toolkit/plugins.h"
#include "ui_kit/bottom_sheet.h"
#include "ui_kit/custom_toast.h"
#include "ui_kit/fonts.h"
#include "ui_kit/mobile_theme.h"
#include "ui_kit/ui_kit_scope.h"

namespace norvo {

namespace {

// The module's one root, from the main engine's entry to its end; a plain
// pointer, so no static destructor ever reaches it.
CompositionRoot* g_root = nullptr;

// The logout wipe reaches the browser's cookies and page storage.
class WebShellStorage final : public WebShellStoragePort {
 public:
  QCoro::Task<> clearWebStorage() override {
    auto clear = WebShellBridge::clearWebStorage();
    co_await std::move(clear);
  }
};

// The recording engine asks meeting detection which apps capture and asks its
// alerts gateway the consent question; the tray starts and stops it with the
// signed-in user and installs the hooks it calls back through.
void installMeetingDetection() { RecordingPorts::setMeetingDetection(MeetingDetectionService::instance()); }

// Objects that their owners let go on a later turn (deleteLater, zero
// timers: a socket whose own signal is on the stack) go now, while the engine
// still exists. Bounded: nothing new is started any more.
void settleLeftovers() {
  for (int round = 0; round < 3; ++round) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

// ---- wiring ----------------------------------------------------------------
//
// Seams of the layers below and who sets them. The root sets: the recording
// ports (tray, screens, meeting detection, browser storage), the
// session-expired handler, the holders a logout empties
// (signedInUserMemory), the policy pages' link opener
// (AIProcessingNoticeBody::setLinkOpener), the OAuth service's browser
// (DesktopOAuthService::setUrlLauncher with the host's URL launcher), the
// root view's screens, and the browser (InAppShellWebController::install, in
// the module's entry). Their
// defaults are the production behaviour, so the root leaves them:
// VoiceNoteRecorderController::setMicrophonePermissionCheck (no check: the
// sound server asks no permission, the host reports a refused capture),
// RestCommon::setApiHost and DesktopOAuthService::setApiHost (the
// build's API host), RestCommon::setTransport and
// ConnectivityMonitor::setTransport (the shared transport),
// ConnectivityMonitor::setProbeUrl (the build's reachability page),
// ConnectivityMonitor::setSharedNetworkState (the platform's),
// session_paths::setDocumentsDirOverride (the platform's documents folder,
// where the chunk files and the recording logs go) and
// UploadQueueStorage::setLegacyDocumentsDir (the same folder), BoxStore::setHome (settled by the first box),
// VoiceSampleRecorder::setFactory (the Qt recorder).

void installSignedInUserMemory() {
  auto& memory = signedInUserMemory();
  memory.clear();
  // The recording first: its idle state reaches the tray before the tray
  // sends its emptied maps.
  memory.add("recording session", [] {
    if (auto* service = RecordingSessionService::existing()) service->forgetSignedInUser();
  });
  memory.add("tray and panels", [] {
    if (auto* tray = DesktopTrayService::existing()) tray->forgetSignedInUser();
  });
  memory.add("web app bridge", [] { WebShellBridge::forgetSignedInUser(); });
  memory.add("onboarding answers", [] { OnboardingOptionData::instance().forgetSignedInUser(); });
  memory.add("network inspector", [] { HttpTrafficRecorder::clear(); });
}

void installScreenServices() {
  installSignedInUserMemory();
  RestCommon::setSessionExpiredHandler([] { AlertManager::instance().showLogoutDialog(); });
  RecordingPorts::setWebShellStorage(std::make_shared<WebShellStorage>());
  // The recording engine's toasts and microphone alert, over the root navigator.
  RecordingPorts::setScreens(std::make_shared<RecordingScreens>());
  // The AI processing notice opens the providers' policy pages in the app.
  AIProcessingNoticeBody::setLinkOpener(&openInAppWebPage);
  registerSignInScreens();
  registerOnboardingScreens();
  registerWebShellScreens();
}

void installDesktopOAuthLauncher(EngineContext* context) {
  UrlLauncherPlugin* launcher = context ? context->plugin<UrlLauncherPlugin>() : nullptr;
  if (!launcher) {
    logLine("Desktop OAuth: the host registered no URL launcher; Google and Microsoft sign-in cannot open a browser");
    DesktopOAuthService::setUrlLauncher(nullptr);
    return;
  }
  // Not owned: the host's, handed back at shutdown.
  DesktopOAuthService::setUrlLauncher(std::shared_ptr<UrlLauncherPlugin>(launcher, [](UrlLauncherPlugin*) {}));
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

// ---- the root --------------------------------------------------------------

CompositionRoot::CompositionRoot(EngineContext* context) : context_(context) {}

CompositionRoot::~CompositionRoot() { shutdown(); }

void CompositionRoot::start() {
  if (started_ || !context_) return;
  started_ = true;
  ensureAppFonts();
  AppEngine::attach(context_);
  // Installed before the recording engine starts, so its first reports (and
  // the level source it hands over) reach the tray.
  if (context_->messenger()) RecordingPorts::setTray(DesktopTrayService::trayPort(DesktopTrayService::instance()));
  // The browser for Google and Microsoft sign-in.
  installDesktopOAuthLauncher(context_);
  EngineContext* context = context_;
  runNorvoZoned([context] { return runMainBody(context); });
}

void CompositionRoot::shutdown() {
  if (ended_) return;
  ended_ = true;
  if (!started_) return;
  logLine("[Norvo] shutting down");

  // The root view and every screen in it first: they use what follows.
  if (QWidget* root = context_->rootView()) delete root;
  CustomToast::end();
  endAppRouter();

  // Desktop integration, the last started first: the updater, then the tray
  // (which lets go of the bridges, meeting detection and the toasts).
  DesktopUpdaterService::endInstance();
  DesktopTrayService::endInstance();
  RecordingPorts::reset();
  AIProcessingNoticeBody::setLinkOpener({});
  RestCommon::setSessionExpiredHandler({});
  signedInUserMemory().clear();
  MeetingDetectionService::endInstance();
  RecordingPillNativeBridge::endInstance();
  TrayNativeMacosBridge::endInstance();
  LocalNotificationHandler::endInstance();
  // A social sign-in still waiting for the browser closes its loopback server,
  // and the host's launcher is handed back before the host lets it go.
  DesktopOAuthService::cancel();
  DesktopOAuthService::setUrlLauncher(nullptr);

  // Bootstrap, backwards. The recording service lets go of its recorder
  // without stopping it: the session stays in the stores, to be resumed.
  RecordingSessionService::endInstance();
  ChannelMuteController::endInstance();
  AudioInterruptionService::shutdown();
  NativeAudioRecordingService::shutdown();
  PendingUploadSessionManager::endInstance();
  serviceLocator().reset();
  ConnectivityMonitor::endShared();
  QtHttpTransport::endShared();
  settleLeftovers();
  BoxStore::closeAll();

  GlobalMembers::endEventBus();
  AppEngine::attach(nullptr);
  logLine("[Norvo] shut down");
}

int appMain(EngineContext* context) {
  if (!context) return 1;
  if (g_root) return 0;
  g_root = new CompositionRoot(context);
  g_root->start();
  return 0;
}

int appShutdown(EngineContext* context) {
  if (!g_root || g_root->context() != context) return 0;
  CompositionRoot* root = g_root;
  g_root = nullptr;
  delete root;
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
