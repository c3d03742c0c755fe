// Which threads dispatch the accessibility bus connection. The GUI thread
// runs Qt's GLib event dispatcher (as in the host), which iterates GLib's
// default main context; the accessibility library attaches its connection
// there when it connects, before it is moved to a context of its own. The
// GUI thread must never dispatch it: the library's message filter and queue
// would then run beside a worker's call, outside the lock that guards them.

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <dbus/dbus.h>
#include <glib.h>

#include "audio/caller_sighting_watcher.h"
#include "platform/atspi_accessibility_tree.h"

namespace {

struct Dispatches {
  std::mutex mutex;
  std::vector<std::pair<DBusConnection*, std::thread::id>> seen;
};

Dispatches& Seen() {
  static auto* seen = new Dispatches;
  return *seen;
}

}  // namespace

// A connection attached to a GLib main context is dispatched through this
// call (the library's main-context glue calls it); this executable's copy
// notes the thread and hands on to the real one.
extern "C" DBusDispatchStatus dbus_connection_dispatch(DBusConnection* connection) {
  using Real = DBusDispatchStatus (*)(DBusConnection*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "dbus_connection_dispatch"));
  {
    std::lock_guard lock(Seen().mutex);
    Seen().seen.emplace_back(connection, std::this_thread::get_id());
  }
  return real(connection);
}

// Widens the moment between connecting and moving the connection, so a GUI
// thread that can dispatch it meanwhile surely does.
extern "C" void atspi_set_main_context(GMainContext* context) {
  using Real = void (*)(GMainContext*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "atspi_set_main_context"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  real(context);
}

namespace norvo {
namespace {

class CountingAtspiTree final : public platform::AccessibilityTree {
 public:
  explicit CountingAtspiTree(std::shared_ptr<std::atomic<int>> scans) : scans_(std::move(scans)) {}
  std::vector<platform::TopLevelWindow> Windows() override {
    auto out = inner_.Windows();
    ++*scans_;
    return out;
  }
  std::vector<platform::TopLevelWindow> WindowsWhere(const std::function<bool(std::uint32_t)>& keep) override {
    auto out = inner_.WindowsWhere(keep);
    ++*scans_;
    return out;
  }

 private:
  platform::AtspiAccessibilityTree inner_;
  std::shared_ptr<std::atomic<int>> scans_;
};

TEST(AccessibilityThreads, TheGuiThreadNeverDispatchesTheCallerWatchersConnection) {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs a session bus (scripts/test gives one)";
  ASSERT_TRUE(qEnvironmentVariableIsEmpty("QT_NO_GLIB"));
  ASSERT_TRUE(QAbstractEventDispatcher::instance()->inherits("QEventDispatcherGlib"))
      << "the GUI thread must iterate GLib's default main context, as in the host";

  auto scans = std::make_shared<std::atomic<int>>(0);
  // Keeps the GUI thread's loop busy dispatching, as a window's would be.
  QTimer busy;
  QObject::connect(&busy, &QTimer::timeout, [] {});
  busy.start(0);
  audio::CallerSightingWatcher watcher([](std::int64_t, const std::string&) {},
                                       [scans] { return std::make_unique<CountingAtspiTree>(scans); },
                                       std::chrono::milliseconds(50));
  watcher.Start();
  QElapsedTimer real;
  real.start();
  while (scans->load() < 5 && real.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  watcher.Stop();
  busy.stop();
  if (!platform::AtspiAccessibilityTree::Available()) GTEST_SKIP() << "no accessibility bus";
  ASSERT_GE(scans->load(), 5) << "the watcher kept reading the tree";

  std::lock_guard lock(Seen().mutex);
  const auto gui = std::this_thread::get_id();
  std::set<DBusConnection*> fromGui, fromOthers;
  for (const auto& [connection, thread] : Seen().seen) (thread == gui ? fromGui : fromOthers).insert(connection);
  EXPECT_TRUE(fromGui.empty()) << fromGui.size() << " connection(s) dispatched on the GUI thread";
}

}  // namespace
}  // namespace norvo
