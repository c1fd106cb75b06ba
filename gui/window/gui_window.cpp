#include "gui/window/gui_window.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "gui/app/host_app.h"
#include "gui/window/frame_pacing.h"
#include "gui/window/input_queue.h"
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

  // Showing never takes the focus (the window is made with GLFW_FOCUS_ON_SHOW
  // off), and the window comes back where it was when it was hidden: window
  // managers place a newly mapped window afresh.
  void show() override {
    if (glfwGetWindowAttrib(window_, GLFW_ICONIFIED)) glfwRestoreWindow(window_);
    if (glfwGetWindowAttrib(window_, GLFW_VISIBLE)) return;
    if (hidden_at_) glfwSetWindowPos(window_, hidden_at_->first, hidden_at_->second);
    glfwShowWindow(window_);
    if (hidden_at_) glfwSetWindowPos(window_, hidden_at_->first, hidden_at_->second);
  }
  void hide() override {
    if (!glfwGetWindowAttrib(window_, GLFW_VISIBLE)) return;
    int x = 0, y = 0;
    glfwGetWindowPos(window_, &x, &y);
    hidden_at_.emplace(x, y);
    glfwHideWindow(window_);
  }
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
  std::optional<Clock::duration> repaint_in() const {
    if (!repaint_at_) return std::nullopt;
    return *repaint_at_ - Clock::now();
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
  std::optional<std::pair<int, int>> hidden_at_;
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

// Input from the window system, gathered by the callbacks for the loop.
struct WindowInput {
  InputQueue keys;
  bool arrived = false;
  bool rescale = false;
};

WindowInput& window_input() {
  static WindowInput instance;
  return instance;
}

void note_input() { window_input().arrived = true; }

// The toolkit's own callbacks (installed after these) call these first.
void install_arrival_callbacks(GLFWwindow* window) {
  glfwSetMouseButtonCallback(window, [](GLFWwindow*, int, int, int) { note_input(); });
  glfwSetScrollCallback(window, [](GLFWwindow*, double, double) { note_input(); });
  glfwSetCursorPosCallback(window, [](GLFWwindow*, double, double) { note_input(); });
  glfwSetCursorEnterCallback(window, [](GLFWwindow*, int) { note_input(); });
  glfwSetWindowFocusCallback(window, [](GLFWwindow*, int) { note_input(); });
  glfwSetWindowRefreshCallback(window, [](GLFWwindow*) { note_input(); });
  glfwSetFramebufferSizeCallback(window, [](GLFWwindow*, int, int) { note_input(); });
  glfwSetWindowContentScaleCallback(window, [](GLFWwindow*, float, float) {
    window_input().rescale = true;
    note_input();
  });
}

// Keys and characters go through the queue instead of straight to the
// toolkit: these replace the toolkit's own callbacks.
void install_key_callbacks(GLFWwindow* window) {
  glfwSetKeyCallback(window, [](GLFWwindow*, int key, int, int action, int) {
    note_input();
    if (action == GLFW_PRESS || action == GLFW_RELEASE) window_input().keys.key(key, action == GLFW_PRESS);
  });
  glfwSetCharCallback(window, [](GLFWwindow*, unsigned int c) {
    note_input();
    window_input().keys.character(c);
  });
}

void apply_input(ImGuiIO& io) {
  for (const InputEvent& event : window_input().keys.take_frame()) {
    if (event.kind == InputEvent::Kind::Character) {
      io.AddInputCharacter(event.character);
    } else if (event.key >= 0 && event.key < IM_ARRAYSIZE(io.KeysDown)) {
      io.KeysDown[event.key] = event.pressed;
    }
  }
  const bool* down = io.KeysDown;
  io.KeyCtrl = down[GLFW_KEY_LEFT_CONTROL] || down[GLFW_KEY_RIGHT_CONTROL];
  io.KeyShift = down[GLFW_KEY_LEFT_SHIFT] || down[GLFW_KEY_RIGHT_SHIFT];
  io.KeyAlt = down[GLFW_KEY_LEFT_ALT] || down[GLFW_KEY_RIGHT_ALT];
  io.KeySuper = down[GLFW_KEY_LEFT_SUPER] || down[GLFW_KEY_RIGHT_SUPER];
}

bool pointer_busy() {
  const ImGuiIO& io = ImGui::GetIO();
  for (int button = 0; button < IM_ARRAYSIZE(io.MouseDown); ++button) {
    if (io.MouseDown[button] || ImGui::IsMouseReleased(button)) return true;
  }
  return false;
}

// The next turn of the text cursor's blink, while a text field has the focus.
std::optional<Clock::duration> text_cursor_blink() {
  const ImGuiContext& g = *GImGui;
  if (!g.IO.ConfigInputTextCursorBlink || g.ActiveId == 0 || g.InputTextState.ID != g.ActiveId) return std::nullopt;
  return until_next_blink(g.InputTextState.CursorAnim);
}

bool window_visible(GLFWwindow* window) {
  return glfwGetWindowAttrib(window, GLFW_VISIBLE) && !glfwGetWindowAttrib(window, GLFW_ICONIFIED);
}

float content_scale(GLFWwindow* window) {
  float x = 1, y = 1;
  glfwGetWindowContentScale(window, &x, &y);
  return x > 0 && std::isfinite(x) ? x : 1;
}

// Fonts, style and the minimum size follow the monitor's content scale.
void apply_scale(GLFWwindow* window, WindowFontAtlas& atlas, float scale, bool resize) {
  const float old = ui_scale();
  set_ui_scale(scale);
  apply_style(ImGui::GetStyle(), scale);
  glfwSetWindowSizeLimits(window, static_cast<int>(std::lround(WINDOW_MIN_WIDTH * scale)),
                          static_cast<int>(std::lround(WINDOW_MIN_HEIGHT * scale)), GLFW_DONT_CARE,
                          GLFW_DONT_CARE);
  if (resize && old != scale) {
    int width = 0, height = 0;
    glfwGetWindowSize(window, &width, &height);
    glfwSetWindowSize(window, static_cast<int>(std::lround(width / old * scale)),
                      static_cast<int>(std::lround(height / old * scale)));
  }
  if (atlas.scale() != scale) atlas.rebuild(scale);
}

// Texts from outside the program, whose characters the atlas may lack.
bool want_outside_glyphs(WindowFontAtlas& atlas, HostApp& app) {
  const ShareStatus& status = app.status();
  bool more = false;
  auto want = [&](const std::optional<std::string>& text) {
    if (text) more = atlas.want(*text) || more;
  };
  want(status.error);
  want(status.agent_message);
  want(status.media_message);
  want(status.device_code);
  want(status.local_url);
  want(status.share_url);
  for (const auto& url : status.lan_urls) more = atlas.want(url) || more;
  more = atlas.want(status.warmup.error) || more;
  more = atlas.want(app.message()) || more;
  more = atlas.want(app.settings().password.view()) || more;
  return more;
}

// With CORVALA_TEST_FRAME_LOG set, one byte is appended to that file for each
// frame drawn, so that tests can count frames.
std::FILE* open_frame_log() {
  const char* path = std::getenv("CORVALA_TEST_FRAME_LOG");
  if (!path || !*path) return nullptr;
  return std::fopen(path, "ae");
}

void draw_frame(GLFWwindow* window, HostApp& app, const WindowFonts& fonts) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  apply_input(ImGui::GetIO());
  ImGui::NewFrame();
  app.update_frame();

  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, pt(14, 14));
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
  // The size is in points: GLFW scales it by the monitor's content scale.
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  // Shown again from the tray, the window must not take the keyboard from
  // the program the person works in.
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(WINDOW_WIDTH, WINDOW_HEIGHT, WINDOW_TITLE, nullptr, nullptr);
  if (!window) {
    err << "Error: " << last_glfw_error() << "\n";
    glfwTerminate();
    return 1;
  }
  cross_thread().set_live(true);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing is saved
  io.LogFilename = nullptr;
  WindowFontAtlas atlas;
  const float scale = content_scale(window);
  atlas.load(err, scale);
  apply_scale(window, atlas, scale, false);
  install_arrival_callbacks(window);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  install_key_callbacks(window);
  ImGui_ImplOpenGL3_Init("#version 130");
  // Now rather than in the first frame, so that a font texture made again
  // before that frame is made only once.
  ImGui_ImplOpenGL3_CreateDeviceObjects();
  int uploaded = atlas.generation();
  std::FILE* frame_log = open_frame_log();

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

    FramePacer pacer;
    while (!layer->closed()) {
      if (cross_thread().bring_forward.exchange(false)) layer->show();
      if (cross_thread().quit.exchange(false)) app.quit();
      app.intercept_close(glfwWindowShouldClose(window) == GLFW_TRUE);
      if (layer->closed()) break;
      const bool visible = window_visible(window);
      // A hidden window draws nothing; a quit still needs its frame.
      if (visible || app.quitting()) {
        if (std::exchange(window_input().rescale, false)) apply_scale(window, atlas, content_scale(window), true);
        if (want_outside_glyphs(atlas, app)) atlas.rebuild(atlas.scale());
        if (atlas.generation() != uploaded) {
          ImGui_ImplOpenGL3_DestroyFontsTexture();
          ImGui_ImplOpenGL3_CreateFontsTexture();
          uploaded = atlas.generation();
        }
        draw_frame(window, app, atlas.fonts());
        if (frame_log) {
          std::fputc('f', frame_log);
          std::fflush(frame_log);
        }
      }
      layer->end_frame();
      if (layer->closed()) break;

      FrameAftermath frame;
      frame.visible = visible && window_visible(window);
      frame.pointer_busy = pointer_busy();
      frame.input_queued = !window_input().keys.empty();
      frame.input_arrived = std::exchange(window_input().arrived, false);
      frame.repaint_in = layer->repaint_in();
      frame.blink_in = text_cursor_blink();
      const FrameWait wait = pacer.after_frame(frame);
      switch (wait.kind) {
        case FrameWait::Kind::Now: glfwPollEvents(); break;
        case FrameWait::Kind::Until:
          glfwWaitEventsTimeout(std::chrono::duration<double>(wait.timeout).count());
          break;
        case FrameWait::Kind::Forever: glfwWaitEvents(); break;
      }
      layer->repaint_reached();
    }
    // The HostApp goes here: the sharing service first, the tray last.
  }
  if (frame_log) std::fclose(frame_log);

  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  cross_thread().set_live(false);
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}

}  // namespace corvala
