#include "main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QTimer>

#include "audio/audio_recorder_host.h"
#include "call_state/call_state_host.h"
#include "host_events.h"
#include "meeting_monitor/meeting_app_monitor.h"
#include "panels/meeting_detected_popup_window.h"
#include "platform/diagnostics.h"
#include "panels/recording_pill_window.h"
#include "panels/tray_popover_window.h"
#include "platform_task_queue.h"
#include "plugins/deep_link_service.h"
#include "plugins/display_service.h"
#include "plugins/url_launcher_service.h"
#include "plugins/window_manager_service.h"
#include "single_instance.h"
#include "toolkit/method_channel.h"

namespace norvo {

MainWindow::MainWindow(EngineProject project, std::unique_ptr<PowerEvents> powerEvents)
    : project_(std::move(project)), power_events_(std::move(powerEvents)) {}

MainWindow::~MainWindow() {
  // The app ends its services first, while every engine, messenger and
  // panel still exists; then the panels, then the engine (and the app's
  // widgets in its view), which goes before the services it uses and before
  // the window that hosts its view.
  if (engine_) engine_->shutdown();
  ReleasePanels();
  ReleaseEngine();
  // The process-wide audio host stays (a window made again attaches it
  // anew); ReleaseEngine above took its channel, so it holds nothing of the
  // engine any more.
  if (auto* audioHost = audio::AudioRecorderHost::Instance()) audioHost->SetRecordingObserver(nullptr);
}

void MainWindow::RequestQuit() {
  if (quit_requested_ || !engine_) {
    QCoreApplication::exit(0);
    return;
  }
  quit_requested_ = true;
  qCInfo(lcHost).noquote() << "[host] quit requested";
  // What the popover's "Quit Norvo" sends: the one quit path of the app.
  MethodChannel(engine_->messenger(), kTrayNativeChannel)
      .invokeMethod("action", EncodableMap{{"key", std::string("quit")}}, [](const MethodResult& result) {
        if (!result.isSuccess()) QCoreApplication::exit(0);
      });
  QTimer::singleShot(kQuitGraceMs, this, [] {
    qCWarning(lcHost).noquote() << "[host] the app did not end in time; quitting";
    QCoreApplication::exit(0);
  });
}

void MainWindow::CreatePanels() {
  // Each replaces (and releases) the one held before; a panel whose window
  // failed keeps existing without one. All three stay hidden.
  meeting_popup_ = std::make_unique<MeetingDetectedPopupWindow>(project_, engine_->messenger());
  meeting_popup_->CreateAt(QStringLiteral("Norvo Meeting"), QPoint(0, 0), QSize(380, 220));
  tray_popover_ = std::make_unique<TrayPopoverWindow>(project_, engine_->messenger(), this);
  tray_popover_->CreateAt(QStringLiteral("Norvo Tray"), QPoint(0, 0), QSize(320, 480));
  recording_pill_ = std::make_unique<RecordingPillWindow>(project_, engine_->messenger(), this);
  recording_pill_->CreateAt(QStringLiteral("Norvo Pill"), QPoint(0, 0), QSize(56, 214));
}

void MainWindow::ReleasePanels() {
  recording_pill_.reset();
  tray_popover_.reset();
  meeting_popup_.reset();
}

void MainWindow::ReleaseEngine() {
  // The process-wide audio host answers on this engine's messenger: it stops
  // recording and lets go of it before the messenger goes; the monitor and
  // the call-state host end with it.
  if (engine_) {
    engine_->shutdown();
    if (auto* audioHost = audio::AudioRecorderHost::Instance()) audioHost->ReleaseEngine(engine_->messenger());
  }
  call_state_.reset();
  meeting_monitor_.reset();
  engine_.reset();
  redraw_forced_ = false;
}

bool MainWindow::OnCreated() {
  if (!Win32Window::OnCreated()) return false;
  last_error_.clear();
  ReleasePanels();
  ReleaseEngine();

  window_manager_ = std::make_unique<WindowManagerService>(this);
  display_ = std::make_unique<DisplayService>();
  deep_links_ = std::make_unique<DeepLinkService>(project_.arguments);
  url_launcher_ = std::make_unique<UrlLauncherService>();

  auto engine = std::make_unique<Engine>(project_);
  // The app's entry point uses these during its start-up, so they are
  // registered before it runs.
  engine->registerPlugin<WindowManagerPlugin>(window_manager_.get());
  engine->registerPlugin<DisplayPlugin>(display_.get());
  engine->registerPlugin<DeepLinkPlugin>(deep_links_.get());
  engine->registerPlugin<UrlLauncherPlugin>(url_launcher_.get());
  // Hosting the view first gives the app's root view the window's size from
  // the start.
  engine_ = std::move(engine);
  HostChild(engine_->view());
  if (!engine_->run(&last_error_)) {
    ReleaseEngine();
    return false;
  }

  // Native channel services (audio recording host, meeting-app monitor,
  // call-state host), made with the main engine's messenger and this window;
  // the monitor and the call-state host end with the engine, the audio host
  // with this window.
  // The audio host's task queue targets this window and becomes the process's
  // host queue (SetHostTaskQueue).
  auto* audioHost = audio::AudioRecorderHost::Create(engine_->messenger(), this);
  power_sink_.onSystemSuspend = [audioHost] { audioHost->OnSystemSuspend(); };
  power_sink_.onSystemResume = [audioHost] { audioHost->OnSystemResume(); };
  // A running recording holds off sleep until the suspend pause has run.
  audioHost->SetRecordingObserver([this](bool recording) {
    if (power_events_) power_events_->SetSleepDelay(recording);
  });
  // The monitor shares the audio host's sound-server connection.
  meeting_monitor_.reset(meeting_monitor::MeetingAppMonitor::Create(engine_->messenger()));
  call_state_.reset(call_state::CallStateHost::Create(engine_->messenger(), this));

  CreatePanels();

  if (power_events_started_) return true;
  power_events_started_ = true;
  if (!power_events_) power_events_ = std::make_unique<LogindPowerEvents>();
  power_events_->Start(
      [this] {
        if (power_sink_.onSystemSuspend) power_sink_.onSystemSuspend();
      },
      [this] {
        if (power_sink_.onSystemResume) power_sink_.onSystemResume();
      });
  return true;
}

void MainWindow::OnDestroyed() {
  if (engine_) engine_->shutdown();
  ReleasePanels();
  ReleaseEngine();
}

void MainWindow::HandleHandOff(const std::string& link) {
  // The desktop entry's actions run as the tray's own rows.
  if (link == kQuitCommand) {
    qInfo().noquote() << "[host] desktop entry action: quit";
    RequestQuit();
    return;
  }
  if (link == kOpenCommand && tray_popover_ && engine_) {
    qInfo().noquote() << "[host] desktop entry action: open";
    tray_popover_->RunTrayAction("open_main");
    return;
  }
  const Qt::WindowStates state = windowState();
  if (state & Qt::WindowMinimized) {
    // Back to what it was before minimising (maximised or normal).
    setWindowState(state & ~Qt::WindowMinimized);
    show();
  } else if (state & Qt::WindowMaximized) {
    showMaximized();
  } else {
    showNormal();
  }
  raise();
  activateWindow();
  if (deep_links_ && link != kOpenCommand) deep_links_->Deliver(link);
}

bool MainWindow::HandleMessage(QEvent* event) {
  // The app's window manager sees the close request first.
  if (event->type() == QEvent::Close && window_manager_ && engine_ &&
      window_manager_->HandleClose(static_cast<QCloseEvent*>(event)))
    return true;
  if (window_manager_ && engine_) window_manager_->HandleEvent(event);

  switch (static_cast<int>(event->type())) {
    case QEvent::WindowStateChange:
      // Minimised or restored (not maximised): the pill may have to show or hide.
      if (recording_pill_ && (isMinimized() || !(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))))
        recording_pill_->OnMainWindowChanged();
      break;
    case QEvent::Resize: {
      const bool result = Win32Window::HandleMessage(event);
      if (!isMinimized() && !redraw_forced_ && engine_ && engine_->view()) {
        redraw_forced_ = true;
        engine_->view()->update();
      }
      return result;
    }
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
      if (recording_pill_) recording_pill_->OnMainWindowChanged();
      break;
    case kPlatformTaskEvent:
      DrainPlatformTasks();
      return true;
    case kCallStateDispatchEvent:
      call_state::CallStateHost::DrainDispatch();
      return true;
    default:
      break;
  }
  return Win32Window::HandleMessage(event);
}

}  // namespace norvo
