#include "gui/window/glfw_support.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <cmath>
#include <cstdlib>

#include "gui/window/window_style.h"

namespace corvala {

std::string& last_glfw_error() {
  static std::string text;
  return text;
}

void on_glfw_error(int, const char* description) { last_glfw_error() = description ? description : "unknown"; }

GlfwWindowOwner::~GlfwWindowOwner() {
  if (window_) glfwDestroyWindow(window_);
  if (initialised_) glfwTerminate();
}

std::expected<GLFWwindow*, std::string> GlfwWindowOwner::open(int width, int height, const char* title,
                                                              std::initializer_list<std::pair<int, int>> hints) {
  glfwSetErrorCallback(on_glfw_error);
  initialised_ = glfwInit() == GLFW_TRUE;
  if (!initialised_) return std::unexpected(last_glfw_error());
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  for (const auto& [hint, value] : hints) glfwWindowHint(hint, value);
  window_ = glfwCreateWindow(width, height, title, nullptr, nullptr);
  if (!window_) return std::unexpected(last_glfw_error());
  return window_;
}

ToolkitOwner::ToolkitOwner() {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;  // nothing is saved
  ImGui::GetIO().LogFilename = nullptr;
}

ToolkitOwner::~ToolkitOwner() {
  if (renderer_) ImGui_ImplOpenGL3_Shutdown();
  if (platform_) ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
}

void ToolkitOwner::start_platform(GLFWwindow* window) { platform_ = ImGui_ImplGlfw_InitForOpenGL(window, true); }

void ToolkitOwner::start_renderer() { renderer_ = ImGui_ImplOpenGL3_Init("#version 130"); }

FrameLog::FrameLog() {
  const char* path = std::getenv("CORVALA_TEST_FRAME_LOG");
  if (path && *path) file_ = std::fopen(path, "ae");
}

FrameLog::~FrameLog() {
  if (file_) std::fclose(file_);
}

void FrameLog::drawn() {
  if (!file_) return;
  std::fputc('f', file_);
  std::fflush(file_);
}

float content_scale(GLFWwindow* window) {
  float x = 1, y = 1;
  glfwGetWindowContentScale(window, &x, &y);
  return x > 0 && std::isfinite(x) ? x : 1;
}

void present_frame(GLFWwindow* window) {
  ImGui::Render();
  int width = 0, height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  const ImVec4 background = to_imgui(COLOR_BACKGROUND);
  glClearColor(background.x, background.y, background.z, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

}  // namespace corvala
