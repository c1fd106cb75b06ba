#pragma once

#include <string>

struct GLFWwindow;

// What the window and the message box both need of GLFW.
namespace corvala {

// The text of GLFW's last error, kept by on_glfw_error (GLFW reports errors
// through a callback, not through the call that failed).
std::string& last_glfw_error();
void on_glfw_error(int code, const char* description);

// Pixels a point on the window's monitor; 1 where GLFW cannot tell.
float content_scale(GLFWwindow* window);

// Clears the window to the dark background, draws the toolkit's rendered
// frame over it and shows it.
void present_frame(GLFWwindow* window);

}  // namespace corvala
