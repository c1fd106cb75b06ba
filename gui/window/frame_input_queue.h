#pragma once

// Every input event waits here between the window system's callbacks and the
// toolkit, in the order it arrived. The toolkit reads the keys, the buttons
// and the pointer's place once a frame, so events that arrive together are
// spread over as many frames as it takes for each to be seen in its turn:
// - a key or a button changes at most once a frame (a press and its release
//   that arrive together would cancel out);
// - typed characters never share a frame with key changes (the text field
//   applies characters before keys);
// - a button change gets a frame of its own (a press shares it only with the
//   pointer's moves before it), after everything typed before it and before
//   the pointer moves on, so that a click lands where it was made and never
//   overtakes the text it follows;
// - scrolling and pointer moves after a button change wait for the next frame;
// - the toolkit reads the modifiers (Ctrl, Shift, Alt, Super) once a frame,
//   from the keys held at its end, so a modifier change never follows another
//   key's change or a scroll in a frame: each is seen with the modifiers it
//   arrived with (a chord whose modifier is let go first keeps its modifier).

#include <deque>
#include <vector>

namespace corvala {

struct WindowInputEvent {
  enum class Kind { Key, Character, Button, Pointer, Leave, Scroll } kind;
  int code = 0;  // Key: the window system's key code; Button: the button
  bool pressed = false;
  unsigned int character = 0;
  double x = 0, y = 0;  // Pointer: the place in the window; Scroll: the offsets
  bool modifier = false;  // Key: Ctrl, Shift, Alt or Super
  bool operator==(const WindowInputEvent&) const = default;

  static WindowInputEvent key(int code, bool pressed) { return {Kind::Key, code, pressed}; }
  static WindowInputEvent modifier_key(int code, bool pressed) {
    WindowInputEvent event = key(code, pressed);
    event.modifier = true;
    return event;
  }
  static WindowInputEvent typed(unsigned int c) { return {Kind::Character, 0, false, c}; }
  static WindowInputEvent button(int button, bool pressed) { return {Kind::Button, button, pressed}; }
  static WindowInputEvent pointer(double x, double y) { return {Kind::Pointer, 0, false, 0, x, y}; }
  static WindowInputEvent leave() { return {Kind::Leave}; }
  static WindowInputEvent scroll(double x, double y) { return {Kind::Scroll, 0, false, 0, x, y}; }
};

class FrameInputQueue {
 public:
  // A run of pointer moves keeps only its last place.
  void push(const WindowInputEvent& event);

  // The events of the next frame, in order; the rest stay queued.
  std::vector<WindowInputEvent> take_frame();
  bool empty() const { return events_.empty(); }

 private:
  std::deque<WindowInputEvent> events_;
};

}  // namespace corvala
