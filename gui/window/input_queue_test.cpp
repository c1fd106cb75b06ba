#include "gui/window/input_queue.h"

#include <gtest/gtest.h>

namespace corvala {
namespace {

using Event = InputEvent;
using Frames = std::vector<std::vector<InputEvent>>;

Frames frames_of(const std::vector<InputEvent>& arrived) {
  InputQueue queue;
  for (const auto& event : arrived) queue.push(event);
  Frames frames;
  while (!queue.empty()) frames.push_back(queue.take_frame());
  return frames;
}

constexpr int ENTER = 257, BACKSPACE = 259, SHIFT = 340, LEFT = 0, RIGHT = 1;

// Everything that arrives between two frames reaches the toolkit, in order,
// over as many frames as it takes for each key and button state to be seen.
TEST(InputQueueTest, KeysAndTextKeepTheirOrder) {
  struct Case {
    const char* name;
    std::vector<InputEvent> arrived;
    Frames frames;
  };
  const auto tap = [](int code) { return std::vector{Event::key(code, true), Event::key(code, false)}; };
  std::vector<InputEvent> five_taps;
  Frames five_taps_frames;
  for (int i = 0; i < 5; ++i) {
    for (const auto& event : tap(BACKSPACE)) five_taps.push_back(event);
    five_taps_frames.push_back({Event::key(BACKSPACE, true)});
    five_taps_frames.push_back({Event::key(BACKSPACE, false)});
  }
  const Case cases[] = {
      {"a press and its release", tap(ENTER), Frames{{Event::key(ENTER, true)}, {Event::key(ENTER, false)}}},
      {"two keys pressed together",
       {Event::key(SHIFT, true), Event::key(ENTER, true)},
       Frames{{Event::key(SHIFT, true), Event::key(ENTER, true)}}},
      {"five taps of one key", five_taps, five_taps_frames},
      {"typed text stays together", {Event::typed('a'), Event::typed('b')}, Frames{{Event::typed('a'), Event::typed('b')}}},
      {"text, then a key that edits it",
       {Event::typed('a'), Event::key(BACKSPACE, true), Event::key(BACKSPACE, false), Event::typed('b')},
       Frames{{Event::typed('a')}, {Event::key(BACKSPACE, true)}, {Event::key(BACKSPACE, false)}, {Event::typed('b')}}},
      {"a shifted character",
       {Event::key(SHIFT, true), Event::typed('A'), Event::key(SHIFT, false)},
       Frames{{Event::key(SHIFT, true)}, {Event::typed('A')}, {Event::key(SHIFT, false)}}},
  };
  for (const auto& c : cases) EXPECT_EQ(frames_of(c.arrived), c.frames) << c.name;
}

// Clicks, scrolling and the pointer's moves go through the same queue: a click
// never overtakes what was typed before it, and lands where it was made.
TEST(InputQueueTest, PointerEventsKeepTheirOrder) {
  struct Case {
    const char* name;
    std::vector<InputEvent> arrived;
    Frames frames;
  };
  const Case cases[] = {
      {"typed text, then a click elsewhere",
       {Event::key('P', true), Event::typed('p'), Event::key('P', false), Event::pointer(300, 40),
        Event::button(LEFT, true), Event::button(LEFT, false), Event::typed('q')},
       Frames{{Event::key('P', true)},
              {Event::typed('p')},
              {Event::key('P', false), Event::pointer(300, 40)},
              {Event::button(LEFT, true)},
              {Event::button(LEFT, false)},
              {Event::typed('q')}}},
      {"a click, then text typed into what it focused",
       {Event::pointer(10, 20), Event::button(LEFT, true), Event::button(LEFT, false), Event::typed('x')},
       Frames{{Event::pointer(10, 20), Event::button(LEFT, true)}, {Event::button(LEFT, false)}, {Event::typed('x')}}},
      {"a drag: the press where it began, each move after it",
       {Event::pointer(1, 1), Event::button(LEFT, true), Event::pointer(2, 2), Event::pointer(3, 3),
        Event::button(LEFT, false)},
       Frames{{Event::pointer(1, 1), Event::button(LEFT, true)}, {Event::pointer(3, 3)}, {Event::button(LEFT, false)}}},
      {"two buttons change in turn",
       {Event::button(LEFT, true), Event::button(RIGHT, true)},
       Frames{{Event::button(LEFT, true)}, {Event::button(RIGHT, true)}}},
      {"a scroll, then a click on what scrolled into place",
       {Event::scroll(0, -1), Event::scroll(0, -1), Event::button(LEFT, true)},
       Frames{{Event::scroll(0, -1), Event::scroll(0, -1)}, {Event::button(LEFT, true)}}},
      {"a click, then a scroll and a leave",
       {Event::button(LEFT, false), Event::scroll(0, 2), Event::leave()},
       Frames{{Event::button(LEFT, false)}, {Event::scroll(0, 2), Event::leave()}}},
  };
  for (const auto& c : cases) EXPECT_EQ(frames_of(c.arrived), c.frames) << c.name;
}

}  // namespace
}  // namespace corvala
