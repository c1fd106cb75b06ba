#include "gui/window/frame_input_queue.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace corvala {
namespace {

using Event = WindowInputEvent;
using Frames = std::vector<std::vector<WindowInputEvent>>;

Frames frames_of(const std::vector<WindowInputEvent>& arrived) {
  FrameInputQueue queue;
  for (const auto& event : arrived) queue.push(event);
  Frames frames;
  while (!queue.empty()) frames.push_back(queue.take_frame());
  return frames;
}

// Each batch arrives before the next frame is taken.
Frames frames_of_batches(const std::vector<std::vector<WindowInputEvent>>& batches) {
  FrameInputQueue queue;
  Frames frames;
  for (const auto& batch : batches) {
    for (const auto& event : batch) queue.push(event);
    if (!queue.empty()) frames.push_back(queue.take_frame());
  }
  while (!queue.empty()) frames.push_back(queue.take_frame());
  return frames;
}

// The toolkit sees every event of a frame with the modifiers held at the
// frame's end. The place, in arrival order, of the first event that is seen
// with other modifiers than it arrived with.
std::optional<std::size_t> first_misread(const Frames& frames) {
  std::set<int> held;
  std::size_t place = 0;
  for (const auto& frame : frames) {
    std::vector<std::pair<std::size_t, std::set<int>>> arrived_with;
    for (const auto& event : frame) {
      if (event.modifier && event.pressed) {
        held.insert(event.code);
      } else if (event.modifier) {
        held.erase(event.code);
      } else if (event.kind != WindowInputEvent::Kind::Pointer && event.kind != WindowInputEvent::Kind::Leave) {
        arrived_with.emplace_back(place, held);
      }
      ++place;
    }
    for (const auto& [at, modifiers] : arrived_with) {
      if (modifiers != held) return at;
    }
  }
  return std::nullopt;
}

constexpr int ENTER = 257, BACKSPACE = 259, SHIFT = 340, LEFT = 0, RIGHT = 1;
constexpr int CTRL = 341, KEY_A = 65, KEY_V = 86, KEY_X = 88, KEY_Z = 90, HOME = 268, END = 269, LEFT_ARROW = 263;

// Everything that arrives between two frames reaches the toolkit, in order,
// over as many frames as it takes for each key and button state to be seen.
TEST(FrameInputQueueTest, KeysAndTextKeepTheirOrder) {
  struct Case {
    const char* name;
    std::vector<WindowInputEvent> arrived;
    Frames frames;
  };
  const auto tap = [](int code) { return std::vector{Event::key(code, true), Event::key(code, false)}; };
  std::vector<WindowInputEvent> five_taps;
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

// Ctrl, Shift, Alt and Super are read once a frame: a chord keeps its
// modifier however its events fall between frames and whichever key is let go
// first, and what came before a modifier change is seen without it.
TEST(FrameInputQueueTest, EachKeyIsSeenWithTheModifiersItArrivedWith) {
  struct Case {
    const char* name;
    std::vector<std::vector<WindowInputEvent>> batches;
  };
  const auto mod = [](int code, bool pressed) { return Event::modifier_key(code, pressed); };
  const auto key = [](int code, bool pressed) { return Event::key(code, pressed); };
  const Case cases[] = {
      {"Ctrl+A, Ctrl a frame ahead and let go first",
       {{mod(CTRL, true)}, {key(KEY_A, true), mod(CTRL, false), key(KEY_A, false)}}},
      {"Ctrl+A, then typing",
       {{mod(CTRL, true)},
        {key(KEY_A, true), mod(CTRL, false), key(KEY_A, false), key(KEY_X, true), Event::typed('x'),
         key(KEY_X, false)}}},
      {"a typed, then Ctrl+A",
       {{key(KEY_A, true), Event::typed('a'), key(KEY_A, false), mod(CTRL, true), key(KEY_A, true), mod(CTRL, false),
         key(KEY_A, false)}}},
      {"v typed, then Ctrl+V",
       {{key(KEY_V, true), Event::typed('v'), key(KEY_V, false), mod(CTRL, true), key(KEY_V, true), mod(CTRL, false),
         key(KEY_V, false)}}},
      {"Shift+Home, Shift a frame ahead and let go first",
       {{mod(SHIFT, true)}, {key(HOME, true), mod(SHIFT, false), key(HOME, false)}}},
      {"Home, then Shift+Home",
       {{key(HOME, true), key(HOME, false), mod(SHIFT, true), key(HOME, true), mod(SHIFT, false), key(HOME, false)}}},
      {"an arrow held as Shift goes down",
       {{key(LEFT_ARROW, true), mod(SHIFT, true), key(END, true), key(END, false), mod(SHIFT, false),
         key(LEFT_ARROW, false)}}},
      {"a scroll, then Shift and another",
       {{Event::scroll(0, 1), mod(SHIFT, true), Event::scroll(0, 1), mod(SHIFT, false)}}},
      {"Ctrl+Shift+Z at once",
       {{mod(CTRL, true), mod(SHIFT, true), key(KEY_Z, true), key(KEY_Z, false), mod(SHIFT, false),
         mod(CTRL, false)}}},
  };
  for (const auto& c : cases) {
    const Frames frames = frames_of_batches(c.batches);
    std::vector<WindowInputEvent> arrived, seen;
    for (const auto& batch : c.batches) arrived.insert(arrived.end(), batch.begin(), batch.end());
    for (const auto& frame : frames) seen.insert(seen.end(), frame.begin(), frame.end());
    EXPECT_EQ(seen, arrived) << c.name;
    EXPECT_EQ(first_misread(frames), std::nullopt) << c.name;
  }
}

// Clicks, scrolling and the pointer's moves go through the same queue: a click
// never overtakes what was typed before it, and lands where it was made.
TEST(FrameInputQueueTest, PointerEventsKeepTheirOrder) {
  struct Case {
    const char* name;
    std::vector<WindowInputEvent> arrived;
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
