#pragma once
// The main window as the app's window-manager plugin sees it.

#include <QPointer>
#include <QWidget>

#include "toolkit/plugins.h"

class QCloseEvent;

namespace norvo {

class WindowManagerService final : public WindowManagerPlugin {
 public:
  explicit WindowManagerService(QWidget* window);

  void show() override;
  void hide() override;
  void focus() override;
  bool isVisible() const override;
  bool isMinimized() const override;
  bool isFocused() const override;
  void restore() override;
  QSize size() const override;
  void setSize(QSize size) override;
  void setMinimumSize(QSize size) override;
  void setMaximumSize(QSize size) override;
  void setResizable(bool resizable) override;
  void setPosition(QPoint topLeft) override;
  void setPreventClose(bool prevent) override;
  void setCloseListener(std::function<void()> listener) override;
  void setEventListener(std::function<void(WindowEvent)> listener) override;

  // The window's close request. True when it was taken here (prevent-close
  // set): the close is refused and the app's close listener runs.
  bool HandleClose(QCloseEvent* event);
  // Any other event of the window: activation, deactivation and the state
  // changes into and out of minimised reach the app's event listener.
  void HandleEvent(QEvent* event);

 private:
  void applySizeLimits();

  QPointer<QWidget> window_;
  bool prevent_close_ = false;
  bool resizable_ = true;
  QSize min_size_;
  QSize max_size_;
  std::function<void()> close_listener_;
  std::function<void(WindowEvent)> event_listener_;
};

}  // namespace norvo
