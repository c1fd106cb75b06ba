#pragma once

// What the window needs of the X server beyond GLFW, through GLFW's native
// handles. Kept apart: the X headers' macros clash with the toolkit's names.

struct GLFWwindow;

namespace corvala {

// The next map of the window is not an activation: a window manager shows it
// without taking the keyboard focus from the window that has it.
void map_without_activation(GLFWwindow* window);

// Withdraws a minimised window (a window manager activates a window that is
// mapped again from its icon; a withdrawn one is managed afresh).
void withdraw_window(GLFWwindow* window);

// GLFW drops a key press that bears the same server time as the last press of
// that key (it takes it for an input method's copy), so two quick taps of a
// key would count once. Gives each press a time after the key's last one.
void keep_quick_key_presses();

}  // namespace corvala
