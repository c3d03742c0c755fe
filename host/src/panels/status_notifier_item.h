#pragma once
// The program's icon as a StatusNotifierItem: the D-Bus tray protocol that
// the panels of most desktops host (through a StatusNotifierWatcher on the
// session bus). Each item has its own bus connection, so its well-known name
// and its object path are its own, and registers itself with the watcher; a
// watcher that starts later, or a new owner of the watcher's name, is told
// again with Register().

#include <QDBusConnection>
#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QString>
#include <functional>
#include <optional>

namespace norvo {

inline constexpr const char* kStatusNotifierWatcherService = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kStatusNotifierWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kStatusNotifierItemPath = "/StatusNotifierItem";

class StatusNotifierItem : public QObject {
  Q_OBJECT
 public:
  // `onClick` runs for a primary activation and for a context-menu request,
  // with the point the host gave (nullopt when it gave 0,0).
  StatusNotifierItem(const QIcon& icon, const QString& tip, std::function<void(std::optional<QPoint>)> onClick);
  ~StatusNotifierItem() override;

  // False when the session bus or the item's name cannot be had.
  bool IsPublished() const { return published_; }
  // The item's well-known name on the bus.
  const QString& ServiceName() const { return service_; }
  // Tells the watcher about the item (without waiting for its answer).
  void Register();
  void SetTip(const QString& tip);

  // Read by the adaptor.
  const QString& Tip() const { return tip_; }
  const QIcon& Icon() const { return icon_; }
  void Activated(int x, int y);

 Q_SIGNALS:
  void tipChanged();

 private:
  QString connection_name_;
  QString service_;
  QIcon icon_;
  QString tip_;
  std::function<void(std::optional<QPoint>)> on_click_;
  bool published_ = false;
};

}  // namespace norvo
