#pragma once

// Text typed character by character, through the layout's keys or spare
// keycodes (only src/platform includes this).

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/input_injector.h"
#include "platform/spare_keycodes.h"
#include "platform/xtest_connection.h"

namespace corvala::xtest {

class XTestTextTyper {
 public:
  XTestTextTyper(XTestConnection& connection, SpareKeycodes& keycodes) : connection_(connection), keycodes_(keycodes) {}

  // Whether the records type text.
  static bool types_text(std::span<const InputRecord> records);

  // The characters the records type, in order, as keysyms; and keycodes for
  // as many of them as there are spare keycodes, before the first is typed.
  void plan(std::span<const InputRecord> records);
  // A character is typed once, at the key-down of its last UTF-16 unit. A
  // surrogate without its partner is a character that cannot be typed: the
  // record that shows it fails (a high surrogate at the very end of the text
  // shows nothing and is dropped).
  bool inject_unit(std::uint16_t unit, bool up);

  // Caps Lock is looked at again in the next batch.
  void new_batch() { caps_lock_checked_ = false; }
  // Puts back the Caps Lock that text released.
  void restore_caps_lock();
  // Forgets the text under way (a new connection).
  void reset();

 private:
  bool type_character(char32_t cp);
  void release_caps_lock();

  XTestConnection& connection_;
  SpareKeycodes& keycodes_;
  std::optional<std::uint16_t> pending_high_;
  std::vector<KeySym> ahead_;        // the characters of the text being typed
  std::size_t ahead_at_ = 0;         // the next one
  bool caps_lock_checked_ = false;   // looked at in this text
  bool caps_lock_released_ = false;  // put back at the end of the text
};

}  // namespace corvala::xtest
