// libatspi (through GLib) first: its headers use names that Qt defines as
// macros.
#include <atspi/atspi.h>

#include "platform/atspi_accessibility_tree.h"

#include <QDebug>
#include <QFileInfo>
#include <array>
#include <mutex>
#include <string_view>
#include <utility>
#include "platform/diagnostics.h"

namespace norvo::platform {

namespace {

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

// Under AtspiLock. 0 once libatspi is connected.
int EnsureInit() {
  static int state = -1;
  if (state >= 0) return state;
  // Without a session bus libatspi would try to launch one of its own.
  const QByteArray runtimeDir = qgetenv("XDG_RUNTIME_DIR");
  const bool sessionBus = !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") ||
                          (!runtimeDir.isEmpty() && QFileInfo::exists(QString::fromLocal8Bit(runtimeDir + "/bus")));
  if (!sessionBus) {
    state = 2;
  } else {
    const int rc = atspi_init();
    state = rc == 1 ? 0 : rc;
    if (state == 0) {
      atspi_set_timeout(kAtspiCallTimeoutMs, kAtspiCallTimeoutMs);
      // Off the default main context, which the GUI thread's event loop
      // iterates: bus messages are then handled only inside our own calls,
      // under the lock, never on the GUI thread beside a worker's call.
      atspi_set_main_context(g_main_context_new());
    }
  }
  if (state != 0) qCWarning(lcHostMonitor).noquote() << "[accessibility] no accessibility bus; meeting apps' controls cannot be read";
  return state;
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

bool AtspiAccessibilityTree::Available() {
  std::lock_guard lock(AtspiLock());
  return EnsureInit() == 0;
}

std::vector<TopLevelWindow> AtspiAccessibilityTree::Windows() { return List(nullptr); }

std::vector<TopLevelWindow> AtspiAccessibilityTree::WindowsWhere(const std::function<bool(std::uint32_t pid)>& keep) {
  return List(&keep);
}

std::vector<TopLevelWindow> AtspiAccessibilityTree::List(const std::function<bool(std::uint32_t pid)>* keep) {
  std::lock_guard lock(AtspiLock());
  std::vector<TopLevelWindow> out;
  if (EnsureInit() != 0) return out;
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
