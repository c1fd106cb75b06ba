#include "platform/window_pings.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>

#include "platform/keymap_settling.h"

namespace corvala::xtest {

void WindowPings::reset() {
  pinged_for_ = 0;
  pinged_ = 0;
  silent_window_ = 0;
}

void WindowPings::wait_for_answer(Window receiving, const std::vector<XID>& clients) {
  Display* display = connection_.display();
  const Window window = connection_.round_trip([&] { return pinged_window(receiving); });
  if (window == 0) return;
  const std::uint32_t token = ++ping_token_;
  XEvent ping{};
  ping.xclient.type = ClientMessage;
  ping.xclient.window = window;
  ping.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  ping.xclient.format = 32;
  ping.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "_NET_WM_PING", False));
  ping.xclient.data.l[1] = token;
  ping.xclient.data.l[2] = static_cast<long>(window);
  XSendEvent(display, window, False, NoEventMask, &ping);
  XFlush(display);
  const bool answered =
      recording_.wait_for_answer(clients, token, std::chrono::steady_clock::now() + FETCH_WAIT_FOR_A_FETCHING_CLIENT);
  if (!answered && !connection_.interrupted()) silent_window_ = window;
}

// The window that receives the keys, or the nearest of its ancestors, that
// takes the window manager's pings; 0 when none does.
Window WindowPings::pinged_window(Window receiving) {
  if (receiving == 0) return 0;
  if (receiving == pinged_for_) return pinged_ == silent_window_ ? 0 : pinged_;
  Display* display = connection_.display();
  pinged_for_ = receiving;
  pinged_ = 0;
  const Atom ping_atom = XInternAtom(display, "_NET_WM_PING", False);
  const Window root = DefaultRootWindow(display);
  for (Window window = receiving; window != 0 && window != root;) {
    Atom* protocols = nullptr;
    int count = 0;
    x11::clear_error();
    if (XGetWMProtocols(display, window, &protocols, &count) && x11::last_error() == 0) {
      const bool pings = std::find(protocols, protocols + count, ping_atom) != protocols + count;
      XFree(protocols);
      if (pings) {
        pinged_ = window;
        break;
      }
    }
    Window tree_root = 0, parent = 0;
    Window* children = nullptr;
    unsigned child_count = 0;
    if (!XQueryTree(display, window, &tree_root, &parent, &children, &child_count)) break;
    if (children) XFree(children);
    window = parent;
  }
  return pinged_ == silent_window_ ? 0 : pinged_;
}

}  // namespace corvala::xtest
