#include "platform/xtest_connection.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

#include <vector>

namespace corvala::xtest {
namespace {

// How long opening the connection waits for the server (another client may
// hold it grabbed); a server on a busy machine may still take a second or two.
// A stop does not wait for it.
constexpr auto OPEN_WAIT = std::chrono::seconds(3);

// How long a stop lets a round trip or a write in progress finish before it
// breaks the connection (one that has not ended by then waits for another
// client's grab).
constexpr auto ROUND_TRIP_GRACE = std::chrono::milliseconds(200);

// The device property the server sets on its XTest devices.
constexpr const char* XTEST_DEVICE_PROPERTY = "XTEST Device";

bool is_xtest_device(Display* display, XDevice* device, Atom xtest_property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* value = nullptr;
  const int status = XGetDeviceProperty(display, device, xtest_property, 0, 1, False, XA_INTEGER, &type, &format,
                                        &items, &after, &value);
  const bool xtest = status == Success && type == XA_INTEGER && format == 8 && items == 1 && value[0] != 0;
  if (value != nullptr) XFree(value);
  return xtest;
}

void keys_down(Display* display, XDevice* device, std::vector<KeyCode>& down) {
  XDeviceState* state = XQueryDeviceState(display, device);
  if (state == nullptr) return;
  auto* at = reinterpret_cast<unsigned char*>(state->data);
  for (int i = 0; i < state->num_classes; ++i) {
    const auto* input_class = reinterpret_cast<const XInputClass*>(at);
    if (input_class->c_class == KeyClass) {
      const auto* keys = reinterpret_cast<const XKeyState*>(at);
      for (int keycode = 0; keycode < 256; ++keycode) {
        const auto bits = static_cast<unsigned char>(keys->keys[keycode / 8]);
        if ((bits >> (keycode % 8)) & 1U) down.push_back(static_cast<KeyCode>(keycode));
      }
    }
    at += input_class->length;
  }
  XFreeDeviceState(state);
}

// The keys the server's XTest keyboard holds down, told apart from the
// real keyboards by the property the server gives its XTest devices.
std::vector<KeyCode> xtest_keyboard_keys_down(Display* display) {
  int opcode = 0, event_base = 0, error_base = 0;
  if (!XQueryExtension(display, INAME, &opcode, &event_base, &error_base)) return {};
  const Atom xtest_property = XInternAtom(display, XTEST_DEVICE_PROPERTY, True);
  if (xtest_property == None) return {};
  int count = 0;
  XDeviceInfo* devices = XListInputDevices(display, &count);
  std::vector<KeyCode> down;
  for (int i = 0; i < count; ++i) {
    if (devices[i].use != IsXExtensionKeyboard) continue;
    XDevice* device = XOpenDevice(display, devices[i].id);
    if (device == nullptr) continue;
    if (is_xtest_device(display, device, xtest_property)) keys_down(display, device, down);
    XCloseDevice(display, device);
  }
  if (devices != nullptr) XFreeDeviceList(devices);
  return down;
}

// A host killed while it held a key leaves it down on the server's XTest
// keyboard, where it would act on every key typed after it (a held Shift
// types "A" for KeyA). What that device holds is let go before anything is
// sent; a key a person holds is held by another device and stays.
void release_keys_left_down(Display* display) {
  for (KeyCode keycode : xtest_keyboard_keys_down(display)) XTestFakeKeyEvent(display, keycode, False, CurrentTime);
}

}  // namespace

bool XTestConnection::open() {
  keymap_changed_ = false;
  const bool ready = round_trip([&] {
    if (!connection_.open_within(OPEN_WAIT) || !query_extensions()) return false;
    release_keys_left_down(display());
    return true;
  });
  if (!ready) {
    connection_.close();
    return false;
  }
  // The screen size for absolute moves comes with the connection and then
  // with each change of the root window, never from a round trip per move.
  const Window root = DefaultRootWindow(display());
  screen_width_ = DisplayWidth(display(), DefaultScreen(display()));
  screen_height_ = DisplayHeight(display(), DefaultScreen(display()));
  // Answers to pings go to the root window: with a client selecting them
  // the server passes them on at once, the recording of them included.
  XSelectInput(display(), root, StructureNotifyMask | SubstructureNotifyMask);
  return true;
}

bool XTestConnection::query_extensions() {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display(), &event_base, &error_base, &major, &minor)) return false;
  int opcode = 0;
  major = XkbMajorVersion;
  minor = XkbMinorVersion;
  xkb_ = XkbQueryExtension(display(), &opcode, &xkb_event_base_, &error_base, &major, &minor) == True;
  if (xkb_) {
    // A client that speaks XKB gets keymap changes as XKB events only.
    constexpr unsigned long CHANGES = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    XkbSelectEvents(display(), XkbUseCoreKbd, CHANGES, CHANGES);
  }
  return true;
}

void XTestConnection::take_events(bool read) {
  XEvent event;
  while (connection_.next_event(event, read)) {
    if (event.type == MappingNotify) {
      keymap_changed_ = keymap_changed_ || event.xmapping.request == MappingKeyboard;
    } else if (xkb_ && event.type == xkb_event_base_) {
      const int kind = reinterpret_cast<const XkbAnyEvent&>(event).xkb_type;
      keymap_changed_ = keymap_changed_ || kind == XkbMapNotify || kind == XkbNewKeyboardNotify;
    } else if (event.type == ConfigureNotify && event.xconfigure.window == DefaultRootWindow(display())) {
      screen_width_ = event.xconfigure.width;
      screen_height_ = event.xconfigure.height;
    }
  }
}

bool XTestConnection::pause_until(std::chrono::steady_clock::time_point until) {
  XFlush(display());
  std::unique_lock lock(pause_mutex_);
  return !pause_changed_.wait_until(lock, until, [&] { return interrupted_.load(); });
}

bool XTestConnection::flush_while_stopping() {
  if (!interrupted_.load()) return true;
  if (connection_.flush_within(std::chrono::milliseconds(0))) return true;
  connection_.interrupt();
  return false;
}

void XTestConnection::stop_waits() {
  interrupted_.store(true);
  connection_.cancel_waits();
}

void XTestConnection::break_held_round_trips() {
  std::unique_lock lock(pause_mutex_);
  pause_changed_.notify_all();
  // A round trip or a write that started just before another client
  // grabbed the server would wait for the grab to end: the connection is
  // broken then.
  if (!pause_changed_.wait_for(lock, ROUND_TRIP_GRACE, [&] { return server_waits_ == 0; })) connection_.interrupt();
}

}  // namespace corvala::xtest
