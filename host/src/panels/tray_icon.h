#pragma once
// The program's icon in the desktop's tray, behind a small interface: the
// popover only needs to add and remove it, set its tip, learn where it is and
// hear its clicks. A desktop without a tray host (or a test) has no real icon.

#include <QIcon>
#include <QPoint>
#include <QRect>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QSystemTrayIcon;
class QDBusServiceWatcher;

namespace norvo {

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // False when the icon cannot be put up (a tray host that appears later
  // still gets an icon that was added).
  virtual bool Add(const QString& tip) = 0;
  virtual void SetTip(const QString& tip) = 0;
  virtual void Remove() = 0;
  // Where the icon is, in physical pixels, when the desktop says so.
  virtual std::optional<QRect> Rect() const = 0;

  // Where the last click on the icon was, in physical pixels, when known.
  std::optional<QPoint> LastClickPoint() const { return click_point_; }

  // Runs for every click that opens or closes the popover (left or right
  // button; double clicks and middle clicks do not act).
  void SetClickHandler(std::function<void()> handler) { click_handler_ = std::move(handler); }

 protected:
  void Clicked(std::optional<QPoint> physicalPoint = std::nullopt) {
    click_point_ = physicalPoint;
    if (click_handler_) click_handler_();
  }

 private:
  std::function<void()> click_handler_;
  std::optional<QPoint> click_point_;
};

class StatusNotifierItem;

// The tray of the desktop: a StatusNotifierItem while a StatusNotifierWatcher
// owns its name on the session bus, otherwise the older embedded tray
// (QSystemTrayIcon, which docks into a system-tray selection owner whenever
// one appears). A watcher that appears or changes owner later gets the icon
// then; one that goes away hands it back to the embedded tray.
class SystemTrayIcon final : public TrayIcon {
 public:
  SystemTrayIcon();
  ~SystemTrayIcon() override;
  bool Add(const QString& tip) override;
  void SetTip(const QString& tip) override;
  void Remove() override;
  std::optional<QRect> Rect() const override;

  // Which tray holds the icon now (tests).
  bool OnStatusNotifierHost() const { return item_ != nullptr; }
  bool OnEmbeddedTray() const { return embedded_ != nullptr; }

 private:
  void Follow();
  void ClickedAt(std::optional<QPoint> physicalPoint);

  bool active_ = false;
  QString tip_;
  std::unique_ptr<QDBusServiceWatcher> watcher_;
  std::unique_ptr<StatusNotifierItem> item_;
  std::unique_ptr<QSystemTrayIcon> embedded_;
};

// The product's icon (window, tray).
QIcon ProgramIcon();

// The tip as the tray shows it: the embedded tray renders tips that look like
// markup as rich text, so such a tip is escaped there to show as written.
QString PlainTrayTip(const QString& tip, bool trayRendersMarkup);

}  // namespace norvo
