#include "gui/window/frame_pacing.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvala {
namespace {

using namespace std::chrono_literals;
using Kind = FrameWait::Kind;

TEST(FramePacingTest, WaitsForWhatIsDueOrForEvents) {
  struct Case {
    const char* name;
    FrameAftermath frame;
    FrameWait wait;
  };
  const Case cases[] = {
      {"idle", {}, {Kind::Forever}},
      {"repaint due", {.repaint_in = 500ms}, {Kind::Until, 500ms}},
      {"blink sooner than the repaint", {.repaint_in = 500ms, .blink_in = 300ms}, {Kind::Until, 300ms}},
      {"repaint overdue", {.repaint_in = -20ms}, {Kind::Until, 0ms}},
      {"queued keys", {.input_queued = true, .repaint_in = 500ms}, {Kind::Now}},
      {"hidden with everything due",
       {.visible = false, .pointer_busy = true, .input_queued = true, .input_arrived = true, .repaint_in = 0ms,
        .blink_in = 0ms},
       {Kind::Forever}},
  };
  for (const auto& c : cases) {
    FramePacer pacer;
    EXPECT_EQ(pacer.after_frame(c.frame), c.wait) << c.name;
  }
}

// Input, or a held button, earns a couple of settling frames; a timed repaint
// does not.
TEST(FramePacingTest, SettlesOnlyAfterInput) {
  FramePacer pacer;
  const FrameAftermath repaint{.repaint_in = 500ms};
  EXPECT_EQ(pacer.after_frame(repaint).kind, Kind::Until);

  FrameAftermath input = repaint;
  input.input_arrived = true;
  EXPECT_EQ(pacer.after_frame(input).kind, Kind::Now);
  for (int i = 1; i < FramePacer::SETTLE_FRAMES; ++i) EXPECT_EQ(pacer.after_frame(repaint).kind, Kind::Now);
  EXPECT_EQ(pacer.after_frame(repaint).kind, Kind::Until);

  FrameAftermath held = repaint;
  held.pointer_busy = true;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pacer.after_frame(held).kind, Kind::Now) << "dragging goes on";

  FrameAftermath hidden = held;
  hidden.visible = false;
  EXPECT_EQ(pacer.after_frame(hidden).kind, Kind::Forever);
  EXPECT_EQ(pacer.after_frame(repaint).kind, Kind::Until) << "hiding drops the settling frames";
}

bool cursor_shown(double anim) { return anim <= 0 || std::fmod(anim, 1.2) <= 0.8; }

// A window left with a focused text field runs the loop as the real one does:
// the blink timer grows by each frame's elapsed time. Every frame must show a
// change of the cursor, and no more frames run than the blink has turns.
TEST(FramePacingTest, FocusedTextFieldDrawsOncePerBlinkTurn) {
  FramePacer pacer;
  double now = 0, anim = -0.3;  // a click on the field restarts the blink
  bool shown = cursor_shown(anim);
  int frames = 0;
  while (now < 12.0) {
    const FrameWait wait = pacer.after_frame({.blink_in = until_next_blink(static_cast<float>(anim))});
    ASSERT_EQ(wait.kind, Kind::Until);
    const double step = std::chrono::duration<double>(wait.timeout).count();
    ASSERT_GT(step, 0.3) << "at " << now;
    now += step;
    anim += step;
    ++frames;
    ASSERT_NE(cursor_shown(anim), shown) << "a frame without a change at " << now;
    shown = cursor_shown(anim);
  }
  // Turns off after 0.8 s on, on after 0.4 s off.
  EXPECT_LE(frames, 21);
}

// Left alone, the field blinks for a while and then shows the cursor for good;
// no frame runs after that until the next input.
TEST(FramePacingTest, TextCursorStopsBlinkingOnAfterAWhile) {
  using Seconds = std::chrono::duration<double>;
  double since_input = 0, anim = -0.3;
  int frames = 0;
  while (const auto next = until_text_cursor_change(static_cast<float>(anim),
                                                    std::chrono::duration_cast<PacingClock::duration>(
                                                        Seconds(since_input)))) {
    const double step = Seconds(*next).count();
    since_input += step;
    // The frame stops the blink once the time is up; until then it blinks on.
    if (text_cursor_blinks(std::chrono::duration_cast<PacingClock::duration>(Seconds(since_input)))) anim += step;
    ASSERT_LT(++frames, 30);
  }
  const double limit = Seconds(TEXT_CURSOR_BLINK_TIME).count();
  EXPECT_GE(since_input, limit);
  EXPECT_LT(since_input, limit + 0.05) << "the last frame came when the blink stopped, not later";
  EXPECT_GE(frames, 15) << "it blinked until then";
}

TEST(FramePacingTest, NextBlinkTurn) {
  struct Case {
    float anim;
    double seconds;
  };
  for (const Case c : {Case{-0.3f, 1.1}, Case{0.0f, 0.8}, Case{0.5f, 0.3}, Case{0.9f, 0.3}, Case{2.5f, 0.7}}) {
    EXPECT_NEAR(std::chrono::duration<double>(until_next_blink(c.anim)).count(), c.seconds + 0.005, 1e-4)
        << c.anim;
  }
}

}  // namespace
}  // namespace corvala
