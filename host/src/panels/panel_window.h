#pragma once
// Base of the host's small panels (meeting popup, tray popover, recording
// pill): a frameless tool window that runs its own engine at its own entry
// point of the app module, paints one background colour, clips itself to
// rounded corners, and is placed by its subclass in physical pixels.

#include <QRect>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "toolkit/binary_messenger.h"
#include "toolkit/encodable_value.h"
#include "toolkit/engine.h"
#include "toolkit/method_channel.h"
#include "win32_window.h"

class QScreen;

namespace norvo {

struct PanelOptions {
  bool topmost = true;
  // Showing the panel never activates it or takes the focus.
  bool noActivation = true;
  bool rounded = true;
  int cornerRadius = 0;  // logical pixels
  uint32_t background = 0x1D1B1B;  // 0x00BBGGRR
};

// The project of a panel engine: the main engine's module and folders, the
// panel's entry point, no entry arguments.
EngineProject PanelProject(const EngineProject& main, const std::string& entryPoint);

// Conversions between Qt's window coordinates and the physical pixels of
// `screen` (Qt scales sizes and offsets from the screen's origin).
QRect ToPhysical(const QRect& rect, const QScreen* screen);
QRect FromPhysical(const QRect& rect, const QScreen* screen);
// A screen's whole area or work area in physical pixels.
QRect PhysicalScreenRect(const QScreen* screen, bool workArea);

class PanelWindow : public Win32Window {
  Q_OBJECT
 public:
  PanelWindow(EngineProject project, PanelOptions options);
  ~PanelWindow() override;

  void Hide();
  bool IsVisible() const;
  // The work area of the screen that holds the window (the primary screen
  // when it lies on none), in physical pixels.
  QRect WorkArea() const;
  // Places and shows the window (physical pixels). A call made while one is
  // running (from an event the placement itself causes) is carried out right
  // after it, once, with the latest values.
  void ShowAt(int x, int y, int width, int height);
  // Places the window without showing it.
  void MoveTo(const QRect& physical);
  // A logical length in physical pixels of the window's screen, rounded up.
  int Scale(int logical) const;
  double Dpi() const;
  QRect PhysicalGeometry() const;
  // The rectangle of the last ShowAt or MoveTo, exactly as asked.
  const QRect& PlacedRect() const { return placed_; }

  // The panel engine's messenger; null until the window is created.
  BinaryMessenger* Messenger() const;
  Engine* PanelEngine() const { return engine_.get(); }
  const PanelOptions& Options() const { return options_; }

  static std::optional<std::string> OptionalText(const EncodableValue& arguments, const std::string& key) {
    return arguments.stringField(key);
  }
  static std::optional<bool> OptionalBool(const EncodableValue& arguments, const std::string& key) {
    return arguments.boolField(key);
  }

 protected:
  bool HandleMessage(QEvent* event) override;
  bool OnCreated() override;
  void OnDestroyed() override;
  Qt::WindowFlags WindowStyle() const override;
  Qt::WindowFlags ExtendedWindowStyle() const override;
  QScreen* HoldingScreen() const;

 private:
  void ReleaseEngine();

  EngineProject project_;
  PanelOptions options_;
  std::unique_ptr<Engine> engine_;
  bool placing_ = false;
  bool placement_pending_ = false;
  QRect pending_;
  QRect placed_;
};

}  // namespace norvo
