#include "panels/status_notifier_item.h"

#include <unistd.h>

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDebug>
#include <QImage>
#include <atomic>

// The protocol's picture: width, height and ARGB32 pixels in network byte
// order ("(iiay)").
struct SniPixmap {
  int width = 0;
  int height = 0;
  QByteArray argb;
};
using SniPixmaps = QList<SniPixmap>;
// The tool tip: icon name, icon pictures, title, body ("(sa(iiay)ss)").
struct SniToolTip {
  QString iconName;
  SniPixmaps pixmaps;
  QString title;
  QString body;
};
Q_DECLARE_METATYPE(SniPixmap)
Q_DECLARE_METATYPE(SniToolTip)

QDBusArgument& operator<<(QDBusArgument& out, const SniPixmap& pixmap) {
  out.beginStructure();
  out << pixmap.width << pixmap.height << pixmap.argb;
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, SniPixmap& pixmap) {
  in.beginStructure();
  in >> pixmap.width >> pixmap.height >> pixmap.argb;
  in.endStructure();
  return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const SniToolTip& tip) {
  out.beginStructure();
  out << tip.iconName << tip.pixmaps << tip.title << tip.body;
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, SniToolTip& tip) {
  in.beginStructure();
  in >> tip.iconName >> tip.pixmaps >> tip.title >> tip.body;
  in.endStructure();
  return in;
}

namespace norvo {

namespace {

SniPixmaps PixmapsOf(const QIcon& icon) {
  SniPixmaps pixmaps;
  for (const int side : {16, 22, 24, 32, 48, 64}) {
    const QImage image = icon.pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) continue;
    SniPixmap pixmap{image.width(), image.height(), {}};
    pixmap.argb.reserve(image.width() * image.height() * 4);
    for (int y = 0; y < image.height(); ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        const QRgb p = line[x];
        pixmap.argb.append(static_cast<char>(qAlpha(p)));
        pixmap.argb.append(static_cast<char>(qRed(p)));
        pixmap.argb.append(static_cast<char>(qGreen(p)));
        pixmap.argb.append(static_cast<char>(qBlue(p)));
      }
    }
    pixmaps.append(pixmap);
  }
  return pixmaps;
}

class StatusNotifierItemAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
  Q_PROPERTY(QString Category READ Category)
  Q_PROPERTY(QString Id READ Id)
  Q_PROPERTY(QString Title READ Title)
  Q_PROPERTY(QString Status READ Status)
  Q_PROPERTY(int WindowId READ WindowId)
  Q_PROPERTY(QString IconThemePath READ Empty)
  Q_PROPERTY(QString IconName READ Empty)
  Q_PROPERTY(SniPixmaps IconPixmap READ IconPixmap)
  Q_PROPERTY(QString OverlayIconName READ Empty)
  Q_PROPERTY(SniPixmaps OverlayIconPixmap READ NoPixmaps)
  Q_PROPERTY(QString AttentionIconName READ Empty)
  Q_PROPERTY(SniPixmaps AttentionIconPixmap READ NoPixmaps)
  Q_PROPERTY(QString AttentionMovieName READ Empty)
  Q_PROPERTY(SniToolTip ToolTip READ ToolTip)
  Q_PROPERTY(bool ItemIsMenu READ ItemIsMenu)
  Q_PROPERTY(QDBusObjectPath Menu READ Menu)

 public:
  explicit StatusNotifierItemAdaptor(StatusNotifierItem* item) : QDBusAbstractAdaptor(item), item_(item) {
    pixmaps_ = PixmapsOf(item->Icon());
    setAutoRelaySignals(false);
    connect(item, &StatusNotifierItem::tipChanged, this, &StatusNotifierItemAdaptor::NewToolTip);
  }

  QString Category() const { return QStringLiteral("ApplicationStatus"); }
  QString Id() const { return QStringLiteral("norvo"); }
  QString Title() const { return QStringLiteral("Norvo"); }
  QString Status() const { return QStringLiteral("Active"); }
  int WindowId() const { return 0; }
  QString Empty() const { return {}; }
  SniPixmaps IconPixmap() const { return pixmaps_; }
  SniPixmaps NoPixmaps() const { return {}; }
  // The title is plain text for every host; the body (which hosts may read
  // as markup) stays empty.
  SniToolTip ToolTip() const { return SniToolTip{QString(), {}, item_->Tip(), QString()}; }
  // Clicks come as Activate and ContextMenu; there is no menu.
  bool ItemIsMenu() const { return false; }
  QDBusObjectPath Menu() const { return QDBusObjectPath(QStringLiteral("/NO_DBUSMENU")); }

 public Q_SLOTS:
  void Activate(int x, int y) { item_->Activated(x, y); }
  void ContextMenu(int x, int y) { item_->Activated(x, y); }
  // A middle click does not act.
  void SecondaryActivate(int, int) {}
  void Scroll(int, const QString&) {}

 Q_SIGNALS:
  void NewTitle();
  void NewIcon();
  void NewAttentionIcon();
  void NewOverlayIcon();
  void NewToolTip();
  void NewStatus(const QString& status);

 private:
  StatusNotifierItem* item_;
  SniPixmaps pixmaps_;
};

std::atomic<int> g_itemCount{0};

}  // namespace

StatusNotifierItem::StatusNotifierItem(const QIcon& icon, const QString& tip,
                                       std::function<void(std::optional<QPoint>)> onClick)
    : icon_(icon), tip_(tip), on_click_(std::move(onClick)) {
  static const bool registered = [] {
    qDBusRegisterMetaType<SniPixmap>();
    qDBusRegisterMetaType<SniPixmaps>();
    qDBusRegisterMetaType<SniToolTip>();
    return true;
  }();
  (void)registered;
  const int n = ++g_itemCount;
  connection_name_ = QStringLiteral("norvo-status-notifier-%1").arg(n);
  service_ = QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(::getpid()).arg(n);
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection_name_);
  if (!bus.isConnected()) return;
  new StatusNotifierItemAdaptor(this);
  if (!bus.registerObject(QString::fromLatin1(kStatusNotifierItemPath), this)) {
    qWarning().noquote() << "[tray] cannot publish the tray icon on the session bus";
    return;
  }
  if (!bus.registerService(service_)) {
    qWarning().noquote() << "[tray] cannot take the tray icon's bus name";
    bus.unregisterObject(QString::fromLatin1(kStatusNotifierItemPath));
    return;
  }
  published_ = true;
}

StatusNotifierItem::~StatusNotifierItem() {
  QDBusConnection bus(connection_name_);
  if (published_) {
    bus.unregisterService(service_);
    bus.unregisterObject(QString::fromLatin1(kStatusNotifierItemPath));
  }
  QDBusConnection::disconnectFromBus(connection_name_);
}

void StatusNotifierItem::Register() {
  if (!published_) return;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QString::fromLatin1(kStatusNotifierWatcherService), QString::fromLatin1(kStatusNotifierWatcherPath),
      QString::fromLatin1(kStatusNotifierWatcherService), QStringLiteral("RegisterStatusNotifierItem"));
  call << service_;
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection(connection_name_).asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* w) {
    const QDBusPendingReply<> reply = *w;
    if (reply.isError())
      qWarning().noquote() << "[tray] the tray host refused the icon:" << reply.error().message();
    w->deleteLater();
  });
}

void StatusNotifierItem::SetTip(const QString& tip) {
  if (tip == tip_) return;
  tip_ = tip;
  Q_EMIT tipChanged();
}

void StatusNotifierItem::Activated(int x, int y) {
  if (!on_click_) return;
  // Hosts that do not know where the icon is send 0,0.
  on_click_(x == 0 && y == 0 ? std::nullopt : std::optional<QPoint>(QPoint(x, y)));
}

}  // namespace norvo

#include "status_notifier_item.moc"
