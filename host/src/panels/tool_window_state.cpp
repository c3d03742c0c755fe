#include "panels/tool_window_state.h"

#include <QGuiApplication>
#include <QWidget>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace norvo::panels {

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

constexpr uint32_t kNetWmStateAdd = 1;
constexpr uint32_t kSourceApplication = 1;

}  // namespace

void KeepOutOfTaskbarAndPager(QWidget* window) {
  if (!window || !window->isWindow()) return;
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return;
  const auto id = static_cast<xcb_window_t>(window->winId());
  if (id == XCB_WINDOW_NONE) return;

  static constexpr std::array<const char*, 3> kNames = {"_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR",
                                                        "_NET_WM_STATE_SKIP_PAGER"};
  std::array<xcb_intern_atom_cookie_t, kNames.size()> cookies{};
  for (size_t i = 0; i < kNames.size(); ++i)
    cookies[i] = xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(kNames[i])), kNames[i]);
  const xcb_get_window_attributes_cookie_t attributesCookie = xcb_get_window_attributes(connection, id);
  std::array<xcb_atom_t, kNames.size()> atoms{};
  bool complete = true;
  for (size_t i = 0; i < kNames.size(); ++i) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookies[i], nullptr), &std::free);
    atoms[i] = reply ? reply->atom : XCB_ATOM_NONE;
    complete = complete && atoms[i] != XCB_ATOM_NONE;
  }
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(connection, attributesCookie, nullptr), &std::free);
  if (!complete || !attributes) return;
  const xcb_atom_t state = atoms[0];
  const xcb_atom_t skipTaskbar = atoms[1];
  const xcb_atom_t skipPager = atoms[2];

  if (attributes->map_state != XCB_MAP_STATE_UNMAPPED) {
    // A mapped window's state belongs to the window manager: ask it.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = id;
    event.type = state;
    event.data.data32[0] = kNetWmStateAdd;
    event.data.data32[1] = skipTaskbar;
    event.data.data32[2] = skipPager;
    event.data.data32[3] = kSourceApplication;
    const xcb_setup_t* setup = xcb_get_setup(connection);
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup); it.rem; xcb_screen_next(&it)) {
      xcb_send_event(connection, 0, it.data->root,
                     XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                     reinterpret_cast<const char*>(&event));
    }
    xcb_flush(connection);
    return;
  }

  // Unmapped: the property is the window's own. Keep what is there (Qt adds
  // its stay-on-top states to this list when it maps the window).
  std::vector<xcb_atom_t> list;
  Reply<xcb_get_property_reply_t> current(
      xcb_get_property_reply(connection, xcb_get_property(connection, 0, id, state, XCB_ATOM_ATOM, 0, 1024), nullptr),
      &std::free);
  if (current && current->format == 32 && current->type == XCB_ATOM_ATOM) {
    const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(current.get()));
    list.assign(values, values + xcb_get_property_value_length(current.get()) / sizeof(xcb_atom_t));
  }
  bool changed = false;
  for (xcb_atom_t wanted : {skipTaskbar, skipPager}) {
    if (std::find(list.begin(), list.end(), wanted) != list.end()) continue;
    list.push_back(wanted);
    changed = true;
  }
  if (!changed) return;
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32,
                      static_cast<uint32_t>(list.size()), list.data());
  xcb_flush(connection);
}

}  // namespace norvo::panels
