/*
 * Provides the base of every panel: a frameless tool window that hosts its own engine's view, plus
 * conversions between Qt's device-independent coordinates and the physical pixels the geometry
 * helpers work in. OnCreated starts the engine once the native window exists and releases it on
 * failure, so Messenger() returns an engine's messenger only while one is held. Placement goes
 * through MoveTo, which only sets geometry, or ShowAt, which also maps, raises, re-lays out and
 * masks the window, queuing the latest call that arrives while it is still working.
 */
#include "panels/panel_window.h"

#include <QDebug>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>

#include "panels/panel_geometry.h"
#include "panels/tool_window_state.h"
#include "platform/diagnostics.h"

namespace norvo {

EngineProject PanelProject(const EngineProject& main, const std::string& entryPoint) {
  EngineProject project = main;
  project.entryPoint = entryPoint;
  // Panel engines start without the main project's arguments.
  project.arguments.clear();
  return project;
}

namespace {
double RatioOf(const QScreen* screen) { return screen ? screen->devicePixelRatio() : 1.0; }
QPoint OriginOf(const QScreen* screen) { return screen ? screen->geometry().topLeft() : QPoint(); }
}  // namespace

QRect ToPhysical(const QRect& rect, const QScreen* screen) {
  const double ratio = RatioOf(screen);
  const QPoint origin = OriginOf(screen);
  // Scaling is relative to the screen's origin so its top-left stays fixed. E.g. origin (1920,0),
  // ratio 1.5 and rect (2020,100,200,100) give (2070,150,300,150).
  return QRect(origin + (rect.topLeft() - origin) * ratio, rect.size() * ratio);
}

QRect FromPhysical(const QRect& rect, const QScreen* screen) {
  const double ratio = RatioOf(screen);
  const QPoint origin = OriginOf(screen);
  // QPoint division rounds, so a round trip through ToPhysical can be off by a pixel when the
  // ratio is fractional.
  return QRect(origin + (rect.topLeft() - origin) / ratio, rect.size() / ratio);
}

QRect PhysicalScreenRect(const QScreen* screen, bool workArea) {
  if (!screen) return QRect();
  return ToPhysical(workArea ? screen->availableGeometry() : screen->geometry(), screen);
}

PanelWindow::PanelWindow(EngineProject project, PanelOptions options)
    : project_(std::move(project)), options_(options) {
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, panels::ColorFromBgr(options_.background));
  setPalette(palette);
  setAutoFillBackground(true);
  // Combined with the no-focus flag in ExtendedWindowStyle, showing such a panel does not take
  // focus from the active window.
  if (options_.noActivation) setAttribute(Qt::WA_ShowWithoutActivating);
}

PanelWindow::~PanelWindow() { ReleaseEngine(); }

void PanelWindow::ReleaseEngine() { engine_.reset(); }

Qt::WindowFlags PanelWindow::WindowStyle() const { return Qt::Tool | Qt::FramelessWindowHint; }

Qt::WindowFlags PanelWindow::ExtendedWindowStyle() const {
  Qt::WindowFlags flags;
  if (options_.topmost) flags |= Qt::WindowStaysOnTopHint;
  if (options_.noActivation) flags |= Qt::WindowDoesNotAcceptFocus;
  return flags;
}

bool PanelWindow::HandleMessage(QEvent* event) {
  // Qt sends the show event before it maps the window: the last moment the
  // window's state is still its own to set.
  if (event->type() == QEvent::Show && !event->spontaneous()) panels::KeepOutOfTaskbarAndPager(this);
  return Win32Window::HandleMessage(event);
}

bool PanelWindow::OnCreated() {
  if (!Win32Window::OnCreated()) return false;
  // Any engine from an earlier creation is dropped before a new one is made.
  ReleaseEngine();
  auto engine = std::make_unique<Engine>(project_);
  engine_ = std::move(engine);
  HostChild(engine_->view());
  QString error;
  if (!engine_->run(&error)) {
    qCWarning(lcHostPanels).noquote() << "[panel] cannot start" << QString::fromStdString(project_.entryPoint) << "|" << error;
    // Releasing the engine on failure makes Messenger() return null, and the false return stops
    // subclass OnCreated before it builds channels.
    ReleaseEngine();
    return false;
  }
  return true;
}

void PanelWindow::OnDestroyed() { ReleaseEngine(); }

BinaryMessenger* PanelWindow::Messenger() const { return engine_ ? engine_->messenger() : nullptr; }

void PanelWindow::Hide() {
  if (IsCreated()) hide();
}

bool PanelWindow::IsVisible() const { return IsCreated() && isVisible(); }

QScreen* PanelWindow::HoldingScreen() const {
  // The screen under the window's centre is used, or the primary screen when the centre lies on no
  // screen.
  QScreen* screen = QGuiApplication::screenAt(geometry().center());
  return screen ? screen : QGuiApplication::primaryScreen();
}

QRect PanelWindow::WorkArea() const { return PhysicalScreenRect(HoldingScreen(), true); }

double PanelWindow::Dpi() const {
  const QScreen* screen = HoldingScreen();
  const double ratio = screen ? screen->devicePixelRatio() : 1.0;
  // E.g. a device pixel ratio of 1.25 gives DPI 120; a non-positive ratio falls back to 96.
  return ratio > 0 ? 96.0 * ratio : 96.0;
}

int PanelWindow::Scale(int logical) const { return panels::ScaleLength(logical, Dpi()); }

QRect PanelWindow::PhysicalGeometry() const { return ToPhysical(geometry(), HoldingScreen()); }

void PanelWindow::MoveTo(const QRect& physical) {
  if (!IsCreated()) return;
  // placed_ keeps the physical target, while setGeometry receives device-independent coordinates.
  placed_ = physical;
  setGeometry(FromPhysical(physical, HoldingScreen()));
}

void PanelWindow::ShowAt(int x, int y, int width, int height) {
  if (!IsCreated()) return;
  // A call made while an earlier one is still inside show() or resize() only records its
  // rectangle; the running call applies the latest one before returning.
  if (placing_) {
    pending_ = QRect(x, y, width, height);
    placement_pending_ = true;
    return;
  }
  placing_ = true;
  QRect target(x, y, width, height);
  for (;;) {
    placed_ = target;
    // The screen under the target decides the scale of the conversion.
    QScreen* screen = QGuiApplication::screenAt(target.center());
    if (!screen) screen = HoldingScreen();
    const QRect native = FromPhysical(target, screen);
    setGeometry(native);
    show();
    if (options_.topmost) raise();
    if (!options_.noActivation) activateWindow();
    // One pixel taller and back, so the engine lays its view out anew.
    resize(native.width(), native.height() + 1);
    resize(native.size());
    if (options_.rounded) {
      // Scale gives physical pixels and the mask uses device-independent ones, e.g. a radius of 14
      // at ratio 1.5 becomes 21, then 14.
      const double radius = Scale(options_.cornerRadius) / RatioOf(screen);
      setMask(panels::RoundedPanelRegion(native.size(), radius));
    } else {
      clearMask();
    }
    if (engine_ && engine_->view()) engine_->view()->update();
    // The loop repeats only while calls arrived during this pass; only the last queued rectangle
    // is applied.
    if (!placement_pending_) break;
    target = pending_;
    placement_pending_ = false;
  }
  placing_ = false;
}

}  // namespace norvo
