#include "gui/window/frame_input_queue.h"

#include <algorithm>

namespace corvala {

namespace {

// What the frame being gathered holds so far.
struct FrameSoFar {
  bool any = false, characters = false, scroll = false, button = false;
  // A key other than a modifier changed or the wheel turned: what the
  // modifiers held govern.
  bool governed = false;
  std::vector<int> keys;

  bool admits(const WindowInputEvent& next) const {
    using enum WindowInputEvent::Kind;
    switch (next.kind) {
      case Character: return keys.empty() && !button;
      case Key:
        return !characters && !button && !(next.modifier && governed) &&
               std::ranges::find(keys, next.code) == keys.end();
      // A press lands where the pointer came to; a release comes after the
      // pointer's moves while held have been seen.
      case Button: return next.pressed ? !characters && !scroll && !button && keys.empty() : !any;
      case Pointer:
      case Leave:
      case Scroll: return !button;
    }
    return false;
  }
  void add(const WindowInputEvent& event) {
    using enum WindowInputEvent::Kind;
    any = true;
    switch (event.kind) {
      case Character: characters = true; break;
      case Key:
        keys.push_back(event.code);
        governed = governed || !event.modifier;
        break;
      case Button: button = true; break;
      case Scroll: scroll = governed = true; break;
      case Pointer:
      case Leave: break;
    }
  }
};

}  // namespace

void FrameInputQueue::push(const WindowInputEvent& event) {
  using enum WindowInputEvent::Kind;
  if (event.kind == Pointer && !events_.empty() && events_.back().kind == Pointer) {
    events_.back() = event;
    return;
  }
  events_.push_back(event);
}

std::vector<WindowInputEvent> FrameInputQueue::take_frame() {
  std::vector<WindowInputEvent> frame;
  FrameSoFar so_far;
  while (!events_.empty() && so_far.admits(events_.front())) {
    so_far.add(events_.front());
    frame.push_back(events_.front());
    events_.pop_front();
  }
  return frame;
}

}  // namespace corvala
