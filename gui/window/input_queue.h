#pragma once

// Keyboard input waits here between the window system's callbacks and the
// toolkit. The toolkit reads each key's state once a frame, so a press and its
// release that arrive together would cancel out; a frame therefore takes at
// most one transition per key, and typed characters never share a frame with
// key transitions (the text field applies characters before keys).

#include <deque>
#include <vector>

namespace corvala {

struct InputEvent {
  enum class Kind { Key, Character } kind;
  int key = 0;  // the window system's key code
  bool pressed = false;
  unsigned int character = 0;
  bool operator==(const InputEvent&) const = default;
};

class InputQueue {
 public:
  void key(int code, bool pressed) { events_.push_back({InputEvent::Kind::Key, code, pressed, 0}); }
  void character(unsigned int c) { events_.push_back({InputEvent::Kind::Character, 0, false, c}); }

  // The events of the next frame, in order; the rest stay queued.
  std::vector<InputEvent> take_frame();
  bool empty() const { return events_.empty(); }

 private:
  std::deque<InputEvent> events_;
};

}  // namespace corvala
