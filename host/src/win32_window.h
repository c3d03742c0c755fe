#pragma once
// Base of the host's top-level windows: one Qt top-level widget that hosts one
// child (an engine view) filling it. Subclasses hook in through the virtual
// operations below; HandleMessage sees every event of the window.

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

namespace norvo {

// Scales a logical origin and size by a screen DPI (96 = 100 %), each value
// truncated toward zero: what a per-monitor-DPI-aware window gets in physical
// pixels.
QRect ScaleToDpi(QPoint origin, QSize size, double dpi);

class Win32Window : public QWidget {
  Q_OBJECT
 public:
  Win32Window();
  ~Win32Window() override;

  // Creates (or re-creates) the window, hidden, at `origin` with `size` in
  // logical pixels, then runs OnCreated. False when OnCreated fails.
  bool CreateAt(const QString& title, QPoint origin, QSize size);
  // Runs OnDestroyed and takes the window down; the object stays usable.
  void Teardown();

  // Makes `child` the content that fills the window and gives it the focus.
  void HostChild(QWidget* child);
  QWidget* ChildContent() const { return child_; }
  // When set, closing (destroying) the window ends the event loop with 0.
  void SetQuitsOnDestroy(bool quit) { quit_on_destroy_ = quit; }
  bool IsCreated() const { return created_; }
  QRect ClientRect() const { return rect(); }

  static int LiveWindowCount();

 protected:
  // Every event of the window. True when handled; the base lets the widget
  // process the event and keeps the hosted child filling the window.
  virtual bool HandleMessage(QEvent* event);
  virtual bool OnCreated() { return true; }
  virtual void OnDestroyed() {}
  // Window kind and decorations; the base is a normal decorated window.
  virtual Qt::WindowFlags WindowStyle() const;
  // Extra flags on top of WindowStyle (stay-on-top, no activation, ...).
  virtual Qt::WindowFlags ExtendedWindowStyle() const { return {}; }

  bool event(QEvent* event) final;

 private:
  void Destroyed();

  bool quit_on_destroy_ = false;
  bool created_ = false;
  QPointer<QWidget> child_;
};

}  // namespace norvo
