#include "platform/xtest_pointer_keys.h"

#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace corvala::xtest {
namespace {

// Evdev codes of the extended (E0-prefixed) set-1 scan codes the host sends.
std::optional<unsigned> extended_evdev_code(std::uint16_t scan) {
  struct Entry {
    std::uint16_t scan;
    unsigned evdev;
  };
  static constexpr Entry TABLE[] = {
      {0x1C, 96},   // keypad Enter
      {0x1D, 97},   // right Ctrl
      {0x35, 98},   // keypad /
      {0x38, 100},  // right Alt
      {0x47, 102},  // Home
      {0x48, 103},  // Up
      {0x49, 104},  // Page Up
      {0x4B, 105},  // Left
      {0x4D, 106},  // Right
      {0x4F, 107},  // End
      {0x50, 108},  // Down
      {0x51, 109},  // Page Down
      {0x52, 110},  // Insert
      {0x53, 111},  // Delete
      {0x5B, 125},  // left Meta
      {0x5C, 126},  // right Meta
      {0x5D, 127},  // Menu
  };
  for (const auto& entry : TABLE) {
    if (entry.scan == scan) return entry.evdev;
  }
  return std::nullopt;
}

// X keycode of a set-1 scan code: the evdev code plus 8. Plain scan codes 01..58
// are their own evdev codes.
std::optional<KeyCode> keycode_of_scan(std::uint16_t scan, bool extended) {
  std::optional<unsigned> evdev;
  if (extended) {
    evdev = extended_evdev_code(scan);
  } else if (scan >= 0x01 && scan <= 0x58) {
    evdev = scan;
  }
  if (!evdev) return std::nullopt;
  return static_cast<KeyCode>(*evdev + 8);
}

// A wheel record's delta beyond this many clicks is dropped, so that one record
// cannot keep the injector busy for long.
constexpr std::int64_t MAX_WHEEL_CLICKS_PER_RECORD = 100;

struct ButtonFlag {
  std::uint32_t flag;
  unsigned button;
  bool press;
};
constexpr ButtonFlag BUTTON_FLAGS[] = {
    {MOUSE_FLAG_LEFT_DOWN, 1, true},   {MOUSE_FLAG_LEFT_UP, 1, false},   {MOUSE_FLAG_RIGHT_DOWN, 3, true},
    {MOUSE_FLAG_RIGHT_UP, 3, false},   {MOUSE_FLAG_MIDDLE_DOWN, 2, true}, {MOUSE_FLAG_MIDDLE_UP, 2, false},
};

}  // namespace

void XTestPointerKeys::reset() {
  vertical_remainder_ = 0;
  horizontal_remainder_ = 0;
}

bool XTestPointerKeys::inject_mouse(const MouseRecord& mouse) {
  Display* display = connection_.display();
  if ((mouse.flags & MOUSE_FLAG_MOVE) != 0 && !move_pointer(mouse)) return false;
  for (const auto& b : BUTTON_FLAGS) {
    if ((mouse.flags & b.flag) != 0 && !XTestFakeButtonEvent(display, b.button, b.press, CurrentTime)) return false;
  }
  if ((mouse.flags & MOUSE_FLAG_WHEEL) != 0 && !wheel(vertical_remainder_, mouse.mouse_data, 4, 5)) return false;
  if ((mouse.flags & MOUSE_FLAG_HWHEEL) != 0 && !wheel(horizontal_remainder_, mouse.mouse_data, 7, 6)) return false;
  return true;
}

bool XTestPointerKeys::move_pointer(const MouseRecord& mouse) {
  Display* display = connection_.display();
  if ((mouse.flags & MOUSE_FLAG_ABSOLUTE) == 0) {
    return XTestFakeRelativeMotionEvent(display, mouse.dx, mouse.dy, CurrentTime) != 0;
  }
  connection_.take_events(true);  // a change of the screen size that has arrived
  const int width = connection_.screen_width();
  const int height = connection_.screen_height();
  if (width <= 0 || height <= 0) return false;
  // 0..65535 spans the whole screen, as the browser's 0..1 spans its picture
  // (pixel p at p / extent). Rounding makes the trip from a pixel and back
  // exact; the far edge itself belongs to the last pixel.
  auto scale = [](std::int32_t value, int extent) {
    const std::int64_t pixel = (std::int64_t{std::clamp(value, 0, 65535)} * extent + 32767) / 65535;
    return static_cast<int>(std::min<std::int64_t>(pixel, extent - 1));
  };
  return XTestFakeMotionEvent(display, DefaultScreen(display), scale(mouse.dx, width), scale(mouse.dy, height),
                              CurrentTime) != 0;
}

// One click per whole 120 units; the remainder waits for the next record.
bool XTestPointerKeys::wheel(std::int64_t& remainder, std::int32_t delta, unsigned positive_button,
                             unsigned negative_button) {
  Display* display = connection_.display();
  remainder += delta;
  std::int64_t clicks = remainder / WHEEL_CLICK;
  remainder -= clicks * WHEEL_CLICK;
  if (clicks > MAX_WHEEL_CLICKS_PER_RECORD || clicks < -MAX_WHEEL_CLICKS_PER_RECORD) {
    clicks = std::clamp(clicks, -MAX_WHEEL_CLICKS_PER_RECORD, MAX_WHEEL_CLICKS_PER_RECORD);
    remainder = 0;
  }
  const unsigned button = clicks > 0 ? positive_button : negative_button;
  for (std::int64_t i = 0; i < std::abs(clicks); ++i) {
    if (!XTestFakeButtonEvent(display, button, True, CurrentTime) ||
        !XTestFakeButtonEvent(display, button, False, CurrentTime)) {
      return false;
    }
  }
  return true;
}

bool XTestPointerKeys::inject_key(const KeyboardRecord& key) {
  const bool up = (key.flags & KEY_FLAG_UP) != 0;
  if ((key.flags & KEY_FLAG_SCANCODE) == 0) return false;  // virtual-key records are not supported
  auto keycode = keycode_of_scan(key.scan, (key.flags & KEY_FLAG_EXTENDED) != 0);
  return keycode && XTestFakeKeyEvent(connection_.display(), *keycode, !up, CurrentTime) != 0;
}

}  // namespace corvala::xtest
