#pragma once
// Plugin services the host registers with the main engine. Each is a plain
// interface; the host implements it over Qt, tests may implement it in memory.

#include <QRect>
#include <QSize>
#include <functional>
#include <optional>
#include <string>

namespace norvo {

// What happened to the main window, besides a close request.
enum class WindowEvent { focus, blur, minimize, restore };

// The main window as the app sees it.
class WindowManagerPlugin {
 public:
  static constexpr const char* kPluginName = "window_manager";
  virtual ~WindowManagerPlugin() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void focus() = 0;
  virtual bool isVisible() const = 0;
  virtual bool isMinimized() const = 0;
  virtual bool isFocused() const = 0;
  virtual void restore() = 0;
  virtual QSize size() const = 0;
  virtual void setSize(QSize size) = 0;
  virtual void setMinimumSize(QSize size) = 0;
  virtual void setMaximumSize(QSize size) = 0;
  virtual void setResizable(bool resizable) = 0;
  virtual void setPosition(QPoint topLeft) = 0;
  // When set, closing the window only emits the close event.
  virtual void setPreventClose(bool prevent) = 0;
  virtual void setCloseListener(std::function<void()> listener) = 0;
  // Runs at each focus, blur, minimise and restore of the window; an empty
  // listener unsubscribes.
  virtual void setEventListener(std::function<void(WindowEvent)> listener) = 0;
};

// The displays, as the app sees them.
class DisplayPlugin {
 public:
  static constexpr const char* kPluginName = "display";
  virtual ~DisplayPlugin() = default;
  // The primary display's visible (work) area, or nothing when unknown.
  virtual std::optional<QRect> primaryVisibleArea() const = 0;
  virtual QRect primaryArea() const = 0;
};

// Links that reach the app from outside: launch arguments and links handed
// over by a second process.
class DeepLinkPlugin {
 public:
  static constexpr const char* kPluginName = "deep_link";
  virtual ~DeepLinkPlugin() = default;
  virtual std::optional<std::string> initialLink() const = 0;
  // The listener receives each later link; an empty listener unsubscribes.
  virtual void setLinkListener(std::function<void(const std::string&)> listener) = 0;
};

// The system browser: opens links outside the app.
class UrlLauncherPlugin {
 public:
  static constexpr const char* kPluginName = "url_launcher";
  virtual ~UrlLauncherPlugin() = default;
  // False when no browser could be asked to open `url`.
  virtual bool launchUrl(const std::string& url) = 0;
  // The same for a caller that waits on the page (a sign-in): when the
  // opener, once started, reports that it could not open `url` after all
  // (it exits with an error), `onFailed` runs later, once, with the reason.
  // A launcher that cannot tell never calls it.
  virtual bool launchUrlWatched(const std::string& url, std::function<void(const std::string& reason)> onFailed) {
    (void)onFailed;
    return launchUrl(url);
  }
};

}  // namespace norvo
