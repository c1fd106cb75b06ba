#pragma once

#include <cstdio>
#include <expected>
#include <initializer_list>
#include <string>
#include <utility>

struct GLFWwindow;

// What the window and the message box both need of GLFW and the toolkit: the
// owners that let go of them in order on every way out, and shared helpers.
namespace corvala {

// The text of GLFW's last error, kept by on_glfw_error (GLFW reports errors
// through a callback, not through the call that failed).
std::string& last_glfw_error();
void on_glfw_error(int code, const char* description);

// GLFW and one window of it: the window is destroyed, then GLFW terminated.
class GlfwWindowOwner {
 public:
  GlfwWindowOwner() = default;
  GlfwWindowOwner(const GlfwWindowOwner&) = delete;
  GlfwWindowOwner& operator=(const GlfwWindowOwner&) = delete;
  ~GlfwWindowOwner();

  // Initialises GLFW, its errors going to on_glfw_error, and makes a window
  // for an OpenGL 3.0 context with `hints` (GLFW's hint, value) besides.
  // last_glfw_error() when either fails.
  std::expected<GLFWwindow*, std::string> open(int width, int height, const char* title,
                                               std::initializer_list<std::pair<int, int>> hints);

 private:
  bool initialised_ = false;
  GLFWwindow* window_ = nullptr;
};

// The toolkit's context (nothing saved to files) and its two backends, shut
// down in reverse: the renderer, the platform backend, the context.
class ToolkitOwner {
 public:
  ToolkitOwner();
  ToolkitOwner(const ToolkitOwner&) = delete;
  ToolkitOwner& operator=(const ToolkitOwner&) = delete;
  ~ToolkitOwner();

  // The GLFW backend, with the toolkit's callbacks installed (they call the
  // ones installed before them first).
  void start_platform(GLFWwindow* window);
  // The OpenGL 3 renderer, on the current context.
  void start_renderer();

 private:
  bool platform_ = false, renderer_ = false;
};

// With CORVALA_TEST_FRAME_LOG set, one byte is appended to that file for each
// frame drawn, so that tests can count frames.
class FrameLog {
 public:
  FrameLog();
  FrameLog(const FrameLog&) = delete;
  FrameLog& operator=(const FrameLog&) = delete;
  ~FrameLog();
  void drawn();

 private:
  std::FILE* file_ = nullptr;
};

// Pixels a point on the window's monitor; 1 where GLFW cannot tell.
float content_scale(GLFWwindow* window);

// Clears the window to the dark background, draws the toolkit's rendered
// frame over it and shows it.
void present_frame(GLFWwindow* window);

}  // namespace corvala
