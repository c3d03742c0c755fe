// libatspi (through GLib) first: its headers use names that Qt defines as
// macros.
#include <atspi/atspi.h>

#include "platform/atspi_accessibility_tree.h"

#include <QDebug>
#include <QFileInfo>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include "platform/diagnostics.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace norvo::platform {

namespace {

// What one thread hands to another through GLib (a source's data, taken on
// the thread that dispatches it) is ordered by GLib's own lock; the thread
// sanitizer does not see that lock inside the uninstrumented library and is
// told here instead. Nothing in other builds.
void HandOver(void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(data);
#endif
  (void)data;
}
void TakeOver(void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(data);
#endif
  (void)data;
}

// Children read per element at most: a hostile or broken program cannot make
// one element cost an unbounded walk.
constexpr int kMaxChildren = 4096;

struct RoleEntry {
  AtspiRole role;
  ControlType type;
};

// How the rules' kinds of control appear on the bus.
constexpr std::array kRoleTable{
    RoleEntry{ATSPI_ROLE_PUSH_BUTTON, ControlType::Button},
    RoleEntry{ATSPI_ROLE_TOGGLE_BUTTON, ControlType::Button},
    RoleEntry{ATSPI_ROLE_PUSH_BUTTON_MENU, ControlType::Button},
    RoleEntry{ATSPI_ROLE_CHECK_BOX, ControlType::CheckBox},
    RoleEntry{ATSPI_ROLE_LABEL, ControlType::Text},
    RoleEntry{ATSPI_ROLE_STATIC, ControlType::Text},
    RoleEntry{ATSPI_ROLE_LIST_ITEM, ControlType::ListItem},
    RoleEntry{ATSPI_ROLE_FRAME, ControlType::Window},
    RoleEntry{ATSPI_ROLE_WINDOW, ControlType::Window},
    RoleEntry{ATSPI_ROLE_DIALOG, ControlType::Window},
};

// Every libatspi call runs under this lock. Recursive, because releasing an
// element (which needs the lock) can happen inside a locked call. Never
// destroyed: worker threads may still finish a call while the process exits.
std::recursive_mutex& AtspiLock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

// Holds GLib's default main context for as long as it lives, so that what is
// attached there meanwhile is dispatched by no other thread. The GUI thread
// iterates that context (Qt's GLib event dispatcher). When nobody iterates it
// now, the hold owns it; otherwise the thread that does is asked, through a
// source of its own context, to wait inside that dispatch until the hold ends.
// Gives up after `patience` (held() is false then), so a GUI thread that
// waits for the holder cannot hang it.
class DefaultContextHold {
 public:
  explicit DefaultContextHold(std::chrono::milliseconds patience) : context_(g_main_context_default()) {
    if (g_main_context_acquire(context_)) {
      owned_ = true;
      return;
    }
    park_ = std::make_shared<Park>();
    source_ = g_idle_source_new();
    g_source_set_priority(source_, G_PRIORITY_HIGH);
    auto* data = new std::shared_ptr<Park>(park_);
    g_source_set_callback(source_, &DefaultContextHold::WaitHere, data, [](gpointer data) {
      TakeOver(data);
      delete static_cast<std::shared_ptr<Park>*>(data);
    });
    HandOver(data);
    g_source_attach(source_, context_);
    const auto giveUpAt = std::chrono::steady_clock::now() + patience;
    for (;;) {
      {
        std::unique_lock lock(park_->mutex);
        if (park_->cv.wait_for(lock, std::chrono::milliseconds(5), [this] { return park_->parked; })) return;
      }
      // The iterating thread may have left the context between two looks.
      if (g_main_context_acquire(context_)) {
        owned_ = true;
        // Not dispatched, nor ever now: the context is ours.
        g_source_destroy(source_);
        return;
      }
      if (std::chrono::steady_clock::now() >= giveUpAt) {
        g_source_destroy(source_);
        std::lock_guard lock(park_->mutex);
        // Parked just now after all: it is held.
        if (!park_->parked) park_->released = true;
        return;
      }
      g_main_context_wakeup(context_);
    }
  }
  ~DefaultContextHold() {
    if (owned_) g_main_context_release(context_);
    if (park_) {
      {
        std::lock_guard lock(park_->mutex);
        park_->released = true;
      }
      park_->cv.notify_all();
    }
    if (source_) g_source_unref(source_);
  }
  DefaultContextHold(const DefaultContextHold&) = delete;
  DefaultContextHold& operator=(const DefaultContextHold&) = delete;

  bool held() const {
    if (owned_) return true;
    std::lock_guard lock(park_->mutex);
    return park_->parked;
  }

 private:
  struct Park {
    std::mutex mutex;
    std::condition_variable cv;
    bool parked = false;
    bool released = false;
  };

  // On the thread that iterates the default context, inside its dispatch.
  static gboolean WaitHere(gpointer data) {
    TakeOver(data);
    const auto park = *static_cast<std::shared_ptr<Park>*>(data);
    std::unique_lock lock(park->mutex);
    if (park->released) return G_SOURCE_REMOVE;
    park->parked = true;
    park->cv.notify_all();
    park->cv.wait(lock, [&] { return park->released; });
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_;
  bool owned_ = false;
  std::shared_ptr<Park> park_;
  GSource* source_ = nullptr;
};

// 0 once libatspi is connected; -1 not yet tried (or to be tried again).
std::atomic<int>& InitState() {
  static std::atomic<int> state{-1};
  return state;
}

// Connects libatspi once, on the calling thread; takes AtspiLock itself, so
// it is called without it. libatspi attaches its bus connection to GLib's
// default main context, which the GUI thread iterates, and only a later call
// moves it to a context of its own that nobody iterates: bus messages are
// then handled only inside our own calls, under the lock. In between, the
// default context is held (see DefaultContextHold), so the GUI thread never
// dispatches the connection beside a worker's call.
int EnsureInit() {
  auto& state = InitState();
  if (const int known = state.load(); known >= 0) return known;
  // Without a session bus libatspi would try to launch one of its own.
  const QByteArray runtimeDir = qgetenv("XDG_RUNTIME_DIR");
  const bool sessionBus = !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") ||
                          (!runtimeDir.isEmpty() && QFileInfo::exists(QString::fromLocal8Bit(runtimeDir + "/bus")));
  bool connected = false;
  if (sessionBus) {
    // The slow part (finding and opening the bus) first, while the GUI
    // thread runs freely: this attaches the connection to no context.
    std::lock_guard lock(AtspiLock());
    connected = state.load() == 0 || atspi_get_a11y_bus() != nullptr;
  }
  if (!connected) {
    int expected = -1;
    if (state.compare_exchange_strong(expected, 2))
      qCWarning(lcHostMonitor).noquote() << "[accessibility] no accessibility bus; meeting apps' controls cannot be read";
    return state.load();
  }
  DefaultContextHold hold(std::chrono::seconds(2));
  if (!hold.held()) return -1;  // the next reading tries again
  std::lock_guard lock(AtspiLock());
  if (state.load() >= 0) return state.load();
  const int rc = atspi_init();
  const int result = rc == 1 ? 0 : rc;
  if (result == 0) {
    atspi_set_timeout(kAtspiCallTimeoutMs, kAtspiCallTimeoutMs);
    atspi_set_main_context(g_main_context_new());
  } else {
    qCWarning(lcHostMonitor).noquote() << "[accessibility] no accessibility bus; meeting apps' controls cannot be read";
  }
  state.store(result);
  return result;
}

// Takes and clears a GError; true when there was one.
bool Failed(GError*& error) {
  if (!error) return false;
  g_error_free(error);
  error = nullptr;
  return true;
}

std::optional<std::string> TakeText(gchar* text, GError*& error) {
  if (Failed(error) || !text) {
    g_free(text);
    return std::nullopt;
  }
  std::string out(text);
  g_free(text);
  return CapOutsideText(std::move(out));
}

class AtspiElement final : public AccessibleElement {
 public:
  // Adopts one reference.
  explicit AtspiElement(AtspiAccessible* object) : object_(object) {}
  ~AtspiElement() override {
    std::lock_guard lock(AtspiLock());
    g_object_unref(object_);
  }

  ControlType Type() override {
    std::lock_guard lock(AtspiLock());
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(object_, &error);
    if (Failed(error)) return ControlType::Other;
    return ControlTypeOfAtspiRole(role);
  }

  std::optional<std::string> Name() override {
    std::lock_guard lock(AtspiLock());
    GError* error = nullptr;
    gchar* name = atspi_accessible_get_name(object_, &error);
    return TakeText(name, error);
  }

  std::vector<ElementPtr> Children() override {
    std::lock_guard lock(AtspiLock());
    std::vector<ElementPtr> out;
    GError* error = nullptr;
    const int count = atspi_accessible_get_child_count(object_, &error);
    if (Failed(error) || count <= 0) return out;
    for (int i = 0; i < count && i < kMaxChildren; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(object_, i, &error);
      if (Failed(error) || !child) continue;
      out.push_back(std::make_shared<AtspiElement>(child));
    }
    return out;
  }

  bool Press() override {
    std::lock_guard lock(AtspiLock());
    AtspiAction* action = atspi_accessible_get_action_iface(object_);
    if (!action) return false;
    GError* error = nullptr;
    const int count = atspi_action_get_n_actions(action, &error);
    bool ok = false;
    if (!Failed(error) && count > 0) {
      // A press first, then a toggle, then whatever the element offers first.
      int chosen = 0, rank = 3;
      for (int i = 0; i < count; ++i) {
        gchar* raw = atspi_action_get_action_name(action, i, &error);
        if (Failed(error) || !raw) {
          g_free(raw);
          continue;
        }
        const QString name = QString::fromUtf8(raw).toLower();
        g_free(raw);
        const int r = (name == "press" || name == "click" || name == "activate") ? 0 : name == "toggle" ? 1 : 2;
        if (r < rank) {
          rank = r;
          chosen = i;
        }
      }
      ok = atspi_action_do_action(action, chosen, &error) && !Failed(error);
      Failed(error);
    }
    g_object_unref(action);
    return ok;
  }

  std::optional<std::array<int, 4>> ScreenExtents() override {
    std::lock_guard lock(AtspiLock());
    AtspiComponent* component = atspi_accessible_get_component_iface(object_);
    if (!component) return std::nullopt;
    GError* error = nullptr;
    AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
    std::optional<std::array<int, 4>> out;
    if (!Failed(error) && rect && rect->width > 0 && rect->height > 0)
      out = std::array<int, 4>{rect->x, rect->y, rect->width, rect->height};
    g_free(rect);
    g_object_unref(component);
    return out;
  }

  AtspiAccessible* object() const { return object_; }

 private:
  AtspiAccessible* object_;
};

}  // namespace

ControlType ControlTypeOfAtspiRole(int role) {
  for (const auto& entry : kRoleTable)
    if (entry.role == role) return entry.type;
  return ControlType::Other;
}

AtspiAccessibilityTree::AtspiAccessibilityTree() = default;
AtspiAccessibilityTree::~AtspiAccessibilityTree() = default;

bool AtspiAccessibilityTree::Available() { return EnsureInit() == 0; }

std::vector<TopLevelWindow> AtspiAccessibilityTree::Windows() { return List(nullptr); }

std::vector<TopLevelWindow> AtspiAccessibilityTree::WindowsWhere(const std::function<bool(std::uint32_t pid)>& keep) {
  return List(&keep);
}

std::vector<TopLevelWindow> AtspiAccessibilityTree::List(const std::function<bool(std::uint32_t pid)>* keep) {
  std::vector<TopLevelWindow> out;
  if (EnsureInit() != 0) return out;
  std::lock_guard lock(AtspiLock());
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return out;
  GError* error = nullptr;
  const int apps = atspi_accessible_get_child_count(desktop, &error);
  for (int a = 0; !Failed(error) && a < apps && a < kMaxChildren; ++a) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, &error);
    if (Failed(error) || !app) continue;
    AtspiElement appHolder(app);
    const guint pid = atspi_accessible_get_process_id(app, &error);
    if (Failed(error) || (keep && !(*keep)(pid))) continue;
    // Names change as programs run (a mute button renames itself): read them
    // from the program every time.
    atspi_accessible_clear_cache(app);
    const int windows = atspi_accessible_get_child_count(app, &error);
    if (Failed(error)) continue;
    for (int w = 0; w < windows && w < kMaxChildren; ++w) {
      AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, &error);
      if (Failed(error) || !window) continue;
      auto element = std::make_shared<AtspiElement>(window);
      TopLevelWindow top;
      top.pid = pid;
      top.title = element->Name().value_or("");
      if (AtspiStateSet* states = atspi_accessible_get_state_set(window)) {
        top.visible = atspi_state_set_contains(states, ATSPI_STATE_VISIBLE) &&
                      atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
        g_object_unref(states);
      }
      top.element = std::move(element);
      out.push_back(std::move(top));
    }
  }
  Failed(error);
  g_object_unref(desktop);
  return out;
}

AccessibilityTreeFactory AtspiTreeFactory() {
  return [] { return std::make_unique<AtspiAccessibilityTree>(); };
}

}  // namespace norvo::platform
