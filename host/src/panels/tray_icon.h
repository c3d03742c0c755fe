#pragma once
// The program's icon in the desktop's tray, behind a small interface: the
// popover only needs to add and remove it, set its tip, learn where it is and
// hear its clicks. A desktop without a tray host (or a test) has no real icon.

#include <QRect>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QSystemTrayIcon;

namespace norvo {

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // False when the desktop has no place for the icon.
  virtual bool Add(const QString& tip) = 0;
  virtual void SetTip(const QString& tip) = 0;
  virtual void Remove() = 0;
  // Where the icon is, in physical pixels, when the desktop says so.
  virtual std::optional<QRect> Rect() const = 0;

  // Runs for every click that opens or closes the popover (left or right
  // button; double clicks and middle clicks do not act).
  void SetClickHandler(std::function<void()> handler) { click_handler_ = std::move(handler); }

 protected:
  void Clicked() {
    if (click_handler_) click_handler_();
  }

 private:
  std::function<void()> click_handler_;
};

// QSystemTrayIcon: a StatusNotifierItem where the desktop has a watcher,
// otherwise the older embedded tray.
class SystemTrayIcon final : public TrayIcon {
 public:
  SystemTrayIcon();
  ~SystemTrayIcon() override;
  bool Add(const QString& tip) override;
  void SetTip(const QString& tip) override;
  void Remove() override;
  std::optional<QRect> Rect() const override;

 private:
  std::unique_ptr<QSystemTrayIcon> icon_;
};

// The tip as the tray shows it: the embedded tray renders tips that look like
// markup as rich text, so such a tip is escaped there to show as written.
QString PlainTrayTip(const QString& tip, bool trayRendersMarkup);

}  // namespace norvo
