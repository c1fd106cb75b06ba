#include "gui/window/x11_window.h"

#include <array>
#include <cstdint>

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>
// For the wire-to-event hook; its min and max macros come last of all.
#include <X11/Xlibint.h>

namespace corvala {

void map_without_activation(GLFWwindow* window) {
  Display* display = glfwGetX11Display();
  // A user time of 0 asks a window manager not to focus the window it maps.
  const long zero = 0;
  XChangeProperty(display, glfwGetX11Window(window), XInternAtom(display, "_NET_WM_USER_TIME", False), XA_CARDINAL,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(&zero), 1);
  XFlush(display);
}

void withdraw_window(GLFWwindow* window) {
  Display* display = glfwGetX11Display();
  XWithdrawWindow(display, glfwGetX11Window(window), DefaultScreen(display));
  XFlush(display);
}

namespace {

using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);

WireToEvent wire_to_key_press = nullptr;
std::array<std::uint32_t, 256> last_press{};  // server times, 0 before the first

Bool key_press_after_the_last(Display* display, XEvent* event, xEvent* wire) {
  const Bool converted = wire_to_key_press(display, event, wire);
  if (converted && event->type == KeyPress) {
    std::uint32_t& last = last_press[event->xkey.keycode & 0xff];
    auto time = static_cast<std::uint32_t>(event->xkey.time);
    // Not after the last press (server time wraps after 49 days).
    if (last != 0 && static_cast<std::int32_t>(time - last) <= 0) time = last + 1;
    event->xkey.time = time;
    last = time;
  }
  return converted;
}

}  // namespace

void keep_quick_key_presses() {
  Display* display = glfwGetX11Display();
  if (!display) return;
  last_press.fill(0);
  // Xlib's own converter stays in charge of the event; this only adjusts it.
  const WireToEvent previous = XESetWireToEvent(display, KeyPress, key_press_after_the_last);
  if (previous != key_press_after_the_last) wire_to_key_press = previous;
}

}  // namespace corvala
