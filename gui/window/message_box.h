#pragma once

// A message box of the program's own, for what it has to tell a person before
// any window of its runs (a second start): a small window with the given
// title, the information icon, the text and an OK button that has the focus,
// drawn with the main window's toolkit, fonts and style. It draws on input
// only, so it costs nothing while it waits.

#include <expected>
#include <string>
#include <string_view>

struct ImFont;

namespace corvala {

inline constexpr const char* MESSAGE_BOX_OK = "OK";

// Where the parts sit in the box, in pixels.
struct MessageBoxLayout {
  float scale = 1;  // pixels a point
  float width = 0, height = 0;
  float icon_x = 0, icon_y = 0, icon_size = 0;  // the icon's top left corner
  float text_x = 0, text_y = 0, text_width = 0, text_height = 0, wrap = 0;
  float band_y = 0;  // the button's band runs from here to the foot
  float button_x = 0, button_y = 0, button_width = 0, button_height = 0;
};

// The box's font in the current toolkit context, its default: the window's
// Latin face at its body size with the CJK face merged in, baked at `scale`
// with only the characters of `text` and the button. Quick to bake, where the
// window's own fonts take a good second. Its bytes live as long as the process.
const ImFont& load_message_box_font(std::string_view text, float scale);

// The box for `text` in `font` at `scale` pixels a point: the text on one line
// where it fits, else wrapped so that the box is no wider than `room_width`.
MessageBoxLayout layout_message_box(const ImFont& font, std::string_view text, float scale, float room_width);

// The box's contents in the current toolkit frame, over the whole viewport.
// True when the OK button was pressed.
bool draw_message_box(std::string_view text, const MessageBoxLayout& layout);

// Shows the box until the person ends it: the OK button, Enter or Space (the
// button has the focus), Escape or the window's close. The error, when no box
// could be shown (no display, the toolkit could not start), is the toolkit's
// description.
std::expected<void, std::string> show_message_box(const char* title, std::string_view text);

}  // namespace corvala
