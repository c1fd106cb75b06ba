#pragma once

// Pointer moves, buttons, wheel clicks and keys by scan code through XTest
// (only src/platform includes this).

#include <cstdint>

#include "platform/input_injector.h"
#include "platform/xtest_connection.h"

namespace corvala::xtest {

class XTestPointerKeys {
 public:
  explicit XTestPointerKeys(XTestConnection& connection) : connection_(connection) {}

  // False when the server refused a request or the record cannot be sent.
  bool inject_mouse(const MouseRecord& mouse);
  // A key by its scan code; virtual-key records are not supported.
  bool inject_key(const KeyboardRecord& key);
  // Forgets the wheel's leftover units (a new connection).
  void reset();

 private:
  bool move_pointer(const MouseRecord& mouse);
  bool wheel(std::int64_t& remainder, std::int32_t delta, unsigned positive_button, unsigned negative_button);

  XTestConnection& connection_;
  std::int64_t vertical_remainder_ = 0;
  std::int64_t horizontal_remainder_ = 0;
};

}  // namespace corvala::xtest
