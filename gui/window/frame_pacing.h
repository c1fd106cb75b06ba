#pragma once

// When the window's loop runs its next frame. Frames cost a core's worth of
// software rendering, so they run only for input, for a due repaint or for the
// text cursor's next blink, and never while the window is hidden.

#include <chrono>
#include <optional>

namespace corvala {

using PacingClock = std::chrono::steady_clock;

// What the frame just drawn left behind.
struct FrameAftermath {
  bool visible = true;
  // A pointer button held or let go in this frame: widgets follow the pointer.
  bool pointer_busy = false;
  // Input events held back for the next frame (one transition per key a frame).
  bool input_queued = false;
  // Input reached the window while the frame ran or while the loop waited.
  bool input_arrived = false;
  std::optional<PacingClock::duration> repaint_in;
  std::optional<PacingClock::duration> blink_in;
};

struct FrameWait {
  enum class Kind { Now, Until, Forever } kind;
  PacingClock::duration timeout{};
  bool operator==(const FrameWait&) const = default;
};

class FramePacer {
 public:
  // After input a couple of frames let hover and press states settle.
  static constexpr int SETTLE_FRAMES = 2;

  FrameWait after_frame(const FrameAftermath& frame);

 private:
  int settle_ = 0;
};

// The toolkit's text cursor is shown while its blink timer is negative or its
// remainder over 1.2 s is at most 0.8 s. The time until it next turns on or
// off, a little past the turn so the frame lands on the new phase.
PacingClock::duration until_next_blink(float cursor_anim_seconds);

// Each turn of the blink costs a frame, so the text cursor blinks only for a
// while after the last key or click and then stays on, as desktops do.
inline constexpr std::chrono::seconds TEXT_CURSOR_BLINK_TIME{10};
bool text_cursor_blinks(PacingClock::duration since_input);
// The time until the cursor next turns or stops blinking (the frame that
// shows it on for good); none once it has stopped.
std::optional<PacingClock::duration> until_text_cursor_change(float cursor_anim_seconds,
                                                              PacingClock::duration since_input);

}  // namespace corvala
