#include "gui/window/input_queue.h"

#include <algorithm>

namespace corvala {

std::vector<InputEvent> InputQueue::take_frame() {
  std::vector<InputEvent> frame;
  std::vector<int> moved;
  bool keys = false, characters = false;
  while (!events_.empty()) {
    const InputEvent& next = events_.front();
    if (next.kind == InputEvent::Kind::Character) {
      if (keys) break;
      characters = true;
    } else {
      // A key moves at most once a frame.
      if (characters || std::ranges::find(moved, next.key) != moved.end()) break;
      moved.push_back(next.key);
      keys = true;
    }
    frame.push_back(next);
    events_.pop_front();
  }
  return frame;
}

}  // namespace corvala
