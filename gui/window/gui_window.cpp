#include "gui/window/gui_window.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <string>

#include "gui/app/host_app.h"
#include "gui/window/window_fonts.h"
#include "gui/window/window_panels.h"
#include "gui/window/window_style.h"

namespace corvala {

namespace {

using Clock = std::chrono::steady_clock;

// What other threads ask of the window thread. Waking is safe only while GLFW
// is initialised, hence the lock around that span.
struct CrossThread {
  std::mutex mutex;
  bool live = false;
  std::atomic<bool> quit{false};
  std::atomic<bool> bring_forward{false};

  void wake() {
    std::lock_guard lock(mutex);
    if (live) glfwPostEmptyEvent();
  }
  void set_live(bool value) {
    std::lock_guard lock(mutex);
    live = value;
  }
};

CrossThread& cross_thread() {
  static CrossThread instance;
  return instance;
}

// GLFW reports errors through one callback; the last description is kept for
// the calls that have no result of their own.
std::string& last_glfw_error() {
  static std::string text;
  return text;
}

void on_glfw_error(int, const char* description) { last_glfw_error() = description ? description : "unknown"; }

class GlfwWindowLayer final : public WindowLayer {
 public:
  explicit GlfwWindowLayer(GLFWwindow* window) : window_(window) {}

  void show() override {
    if (glfwGetWindowAttrib(window_, GLFW_ICONIFIED)) glfwRestoreWindow(window_);
    glfwShowWindow(window_);
  }
  void hide() override { glfwHideWindow(window_); }
  void minimise() override { glfwIconifyWindow(window_); }
  void cancel_close() override { glfwSetWindowShouldClose(window_, GLFW_FALSE); }
  void close() override {
    closed_ = true;
    glfwSetWindowShouldClose(window_, GLFW_TRUE);
  }
  void repaint_after(std::chrono::milliseconds delay) override {
    const auto at = Clock::now() + delay;
    if (!repaint_at_ || at < *repaint_at_) repaint_at_ = at;
  }
  void drag_with_pointer() override {
    double cx = 0, cy = 0;
    int wx = 0, wy = 0;
    glfwGetCursorPos(window_, &cx, &cy);
    glfwGetWindowPos(window_, &wx, &wy);
    if (!dragging_) {
      anchor_x_ = cx;
      anchor_y_ = cy;
    }
    dragging_ = true;
    dragged_this_frame_ = true;
    glfwSetWindowPos(window_, static_cast<int>(wx + cx - anchor_x_), static_cast<int>(wy + cy - anchor_y_));
  }

  void end_frame() {
    if (!dragged_this_frame_) dragging_ = false;
    dragged_this_frame_ = false;
  }
  bool closed() const { return closed_; }
  // Seconds to wait for events; negative: no repaint is due at all.
  double wait_seconds() {
    if (!repaint_at_) return -1;
    const auto left = std::chrono::duration<double>(*repaint_at_ - Clock::now()).count();
    return std::max(left, 0.0);
  }
  void repaint_reached() {
    if (repaint_at_ && *repaint_at_ <= Clock::now()) repaint_at_.reset();
  }

 private:
  GLFWwindow* window_;
  bool closed_ = false;
  std::optional<Clock::time_point> repaint_at_;
  bool dragging_ = false, dragged_this_frame_ = false;
  double anchor_x_ = 0, anchor_y_ = 0;
};

// The X selection is served by the window's event loop, which keeps running
// while the program lives.
class GlfwClipboard final : public Clipboard {
 public:
  explicit GlfwClipboard(GLFWwindow* window) : window_(window) {}
  std::expected<void, std::string> set_text(std::string_view value) override {
    last_glfw_error().clear();
    const std::string copy(value);
    glfwSetClipboardString(window_, copy.c_str());
    if (!last_glfw_error().empty()) return std::unexpected(last_glfw_error());
    return {};
  }

 private:
  GLFWwindow* window_;
};

class SteadyClock final : public MonotonicClock {
 public:
  MonotonicInstant now() const override { return std::chrono::steady_clock::now(); }
};

// A few frames after each wake let the toolkit settle hover and press states.
constexpr int SETTLE_FRAMES = 2;

bool interaction_under_way() {
  const ImGuiIO& io = ImGui::GetIO();
  for (int button = 0; button < IM_ARRAYSIZE(io.MouseDown); ++button) {
    if (io.MouseDown[button] || ImGui::IsMouseReleased(button)) return true;
  }
  return ImGui::IsAnyItemActive();
}

void draw_frame(GLFWwindow* window, HostApp& app, const WindowFonts& fonts) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  app.update_frame();

  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {14, 14});
  ImGui::Begin("##main", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleVar();
  draw_main_column(app, fonts);
  ImGui::End();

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

}  // namespace

void request_window_quit() {
  cross_thread().quit = true;
  cross_thread().wake();
}

int run_gui_window(ShareSettings settings, bool autostart, std::function<std::unique_ptr<ShareBackend>()> make_backend,
                   const TrayBuilder& build_tray, std::ostream& err) {
  glfwSetErrorCallback(on_glfw_error);
  if (!glfwInit()) {
    err << "Error: " << last_glfw_error() << "\n";
    return 1;
  }
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  GLFWwindow* window = glfwCreateWindow(WINDOW_WIDTH, WINDOW_HEIGHT, WINDOW_TITLE, nullptr, nullptr);
  if (!window) {
    err << "Error: " << last_glfw_error() << "\n";
    glfwTerminate();
    return 1;
  }
  cross_thread().set_live(true);
  glfwSetWindowSizeLimits(window, WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing is saved
  io.LogFilename = nullptr;
  const WindowFonts fonts = load_window_fonts(err);
  apply_style(ImGui::GetStyle());
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");

  {
    auto layer = std::make_shared<GlfwWindowLayer>(window);
    HostApp app(std::move(settings), autostart,
                HostAppParts{make_backend(), layer, std::make_shared<GlfwClipboard>(window),
                             std::make_shared<SteadyClock>()});
    // The tray threads bring the window forward after every command they
    // send; the window thread does the showing.
    app.set_tray(build_tray([] {
      cross_thread().bring_forward = true;
      cross_thread().wake();
    }));

    int settle = SETTLE_FRAMES;
    while (!layer->closed()) {
      if (cross_thread().bring_forward.exchange(false)) layer->show();
      if (cross_thread().quit.exchange(false)) app.quit();
      app.intercept_close(glfwWindowShouldClose(window) == GLFW_TRUE);
      if (layer->closed()) break;
      draw_frame(window, app, fonts);
      layer->end_frame();
      if (layer->closed()) break;
      // While a press is under way, and after a release (a click may have
      // changed what was drawn before it), frames go on.
      if (interaction_under_way()) settle = SETTLE_FRAMES;
      if (settle > 0) {
        --settle;
        glfwPollEvents();
        continue;
      }
      // The text cursor blinks while a field has the focus.
      if (io.WantTextInput) layer->repaint_after(std::chrono::milliseconds(500));
      const double wait = layer->wait_seconds();
      if (wait < 0) {
        glfwWaitEvents();
      } else {
        glfwWaitEventsTimeout(wait);
      }
      layer->repaint_reached();
      settle = SETTLE_FRAMES;
    }
    // The HostApp goes here: the sharing service first, the tray last.
  }

  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  cross_thread().set_live(false);
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}

}  // namespace corvala
