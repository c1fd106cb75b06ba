#include "gui/window/input_queue.h"

#include <gtest/gtest.h>

namespace corvala {
namespace {

InputEvent key(int code, bool pressed) { return {InputEvent::Kind::Key, code, pressed, 0}; }
InputEvent character(unsigned int c) { return {InputEvent::Kind::Character, 0, false, c}; }

std::vector<std::vector<InputEvent>> frames_of(const std::vector<InputEvent>& arrived) {
  InputQueue queue;
  for (const auto& event : arrived) {
    if (event.kind == InputEvent::Kind::Key) {
      queue.key(event.key, event.pressed);
    } else {
      queue.character(event.character);
    }
  }
  std::vector<std::vector<InputEvent>> frames;
  while (!queue.empty()) frames.push_back(queue.take_frame());
  return frames;
}

// Everything that arrives between two frames reaches the toolkit, in order,
// over as many frames as it takes for each key state to be seen.
TEST(InputQueueTest, NoTransitionIsLost) {
  constexpr int ENTER = 257, BACKSPACE = 259, SHIFT = 340;
  using Frames = std::vector<std::vector<InputEvent>>;
  struct Case {
    const char* name;
    std::vector<InputEvent> arrived;
    Frames frames;
  };
  const Case cases[] = {
      {"a press and its release", {key(ENTER, true), key(ENTER, false)}, Frames{{key(ENTER, true)}, {key(ENTER, false)}}},
      {"two keys pressed together",
       {key(SHIFT, true), key(ENTER, true)},
       Frames{{key(SHIFT, true), key(ENTER, true)}}},
      {"two taps of one key",
       {key(BACKSPACE, true), key(BACKSPACE, false), key(BACKSPACE, true), key(BACKSPACE, false)},
       Frames{{key(BACKSPACE, true)}, {key(BACKSPACE, false)}, {key(BACKSPACE, true)}, {key(BACKSPACE, false)}}},
      {"typed text stays together", {character('a'), character('b')}, Frames{{character('a'), character('b')}}},
      {"text, then a key that edits it",
       {character('a'), key(BACKSPACE, true), key(BACKSPACE, false), character('b')},
       Frames{{character('a')}, {key(BACKSPACE, true)}, {key(BACKSPACE, false)}, {character('b')}}},
      {"a shifted character",
       {key(SHIFT, true), character('A'), key(SHIFT, false)},
       Frames{{key(SHIFT, true)}, {character('A')}, {key(SHIFT, false)}}},
  };
  for (const auto& c : cases) EXPECT_EQ(frames_of(c.arrived), c.frames) << c.name;
}

}  // namespace
}  // namespace corvala
