#include "gui/window/frame_pacing.h"

#include <algorithm>
#include <cmath>

namespace corvala {

namespace {

constexpr double BLINK_PERIOD = 1.2, BLINK_ON = 0.8;
constexpr auto PAST_TURN = std::chrono::milliseconds(5);

}  // namespace

FrameWait FramePacer::after_frame(const FrameAftermath& frame) {
  if (!frame.visible) {
    // Nothing is drawn until the window is shown again; showing it wakes the loop.
    settle_ = 0;
    return {FrameWait::Kind::Forever};
  }
  if (frame.input_arrived || frame.pointer_busy) settle_ = SETTLE_FRAMES;
  if (frame.input_queued) return {FrameWait::Kind::Now};
  if (settle_ > 0) {
    --settle_;
    return {FrameWait::Kind::Now};
  }
  std::optional<PacingClock::duration> wait = frame.repaint_in;
  if (frame.blink_in) wait = wait ? std::min(*wait, *frame.blink_in) : *frame.blink_in;
  if (!wait) return {FrameWait::Kind::Forever};
  return {FrameWait::Kind::Until, std::max(*wait, PacingClock::duration::zero())};
}

PacingClock::duration until_next_blink(float cursor_anim_seconds) {
  const double anim = cursor_anim_seconds;
  double left;
  if (anim < 0) {
    left = -anim + BLINK_ON;  // on without blinking, then the first turn off
  } else {
    const double phase = std::fmod(anim, BLINK_PERIOD);
    left = phase <= BLINK_ON ? BLINK_ON - phase : BLINK_PERIOD - phase;
  }
  return std::chrono::duration_cast<PacingClock::duration>(std::chrono::duration<double>(left)) + PAST_TURN;
}

bool text_cursor_blinks(PacingClock::duration since_input) { return since_input < TEXT_CURSOR_BLINK_TIME; }

std::optional<PacingClock::duration> until_text_cursor_change(float cursor_anim_seconds,
                                                              PacingClock::duration since_input) {
  if (!text_cursor_blinks(since_input)) return std::nullopt;
  return std::min(until_next_blink(cursor_anim_seconds), TEXT_CURSOR_BLINK_TIME - since_input + PAST_TURN);
}

}  // namespace corvala
