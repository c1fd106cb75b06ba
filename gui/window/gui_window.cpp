#include "gui/window/gui_window.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>

#include "gui/app/host_app.h"
#include "gui/window/frame_pacing.h"
#include "gui/window/frame_input_queue.h"
#include "gui/window/window_fonts.h"
#include "gui/window/window_panels.h"
#include "gui/window/glfw_support.h"
#include "gui/window/window_style.h"
#include "gui/window/x11_window.h"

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

class GlfwWindowLayer final : public WindowLayer {
 public:
  explicit GlfwWindowLayer(GLFWwindow* window) : window_(window) {}

  // Showing never takes the focus from the program the person works in: GLFW
  // does not focus it (GLFW_FOCUS_ON_SHOW is off) and a window manager is told
  // the map is no activation. A minimised window is withdrawn and mapped
  // afresh, since a window manager activates one restored from its icon. The
  // window comes back where it was: window managers place a new map afresh.
  void show() override {
    const bool minimised = glfwGetWindowAttrib(window_, GLFW_ICONIFIED);
    if (!minimised && glfwGetWindowAttrib(window_, GLFW_VISIBLE)) return;
    if (minimised) {
      // Where it is now says nothing: a window manager may move an icon's frame.
      hidden_at_ = seen_at_;
      withdraw_window(window_);
    }
    map_without_activation(window_);
    if (hidden_at_) glfwSetWindowPos(window_, hidden_at_->first, hidden_at_->second);
    glfwShowWindow(window_);
    if (hidden_at_) glfwSetWindowPos(window_, hidden_at_->first, hidden_at_->second);
  }
  void hide() override {
    if (!glfwGetWindowAttrib(window_, GLFW_VISIBLE)) return;
    remember_place();
    glfwHideWindow(window_);
  }
  void minimise() override { glfwIconifyWindow(window_); }
  // From the window system's move reports: where the window was last seen.
  void moved(int x, int y) {
    if (glfwGetWindowAttrib(window_, GLFW_VISIBLE) && !glfwGetWindowAttrib(window_, GLFW_ICONIFIED)) {
      seen_at_.emplace(x, y);
    }
  }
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
  // True when the repaint asked for was due.
  bool repaint_reached() {
    if (!repaint_at_ || *repaint_at_ > Clock::now()) return false;
    repaint_at_.reset();
    return true;
  }

 private:
  void remember_place() {
    int x = 0, y = 0;
    glfwGetWindowPos(window_, &x, &y);
    hidden_at_.emplace(x, y);
  }

  GLFWwindow* window_;
  bool closed_ = false;
  std::optional<Clock::time_point> repaint_at_;
  bool dragging_ = false, dragged_this_frame_ = false;
  double anchor_x_ = 0, anchor_y_ = 0;
  std::optional<std::pair<int, int>> hidden_at_, seen_at_;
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
  FrameInputQueue events;
  bool arrived = false;
  bool rescale = false;
  // What the toolkit was last given of the pointer.
  ImVec2 pointer{-FLT_MAX, -FLT_MAX};
  std::array<bool, IM_ARRAYSIZE(ImGuiIO{}.MouseDown)> buttons{};
  // The last key, character or button: the text cursor blinks for a while after it.
  Clock::time_point last_press = Clock::now();
};

WindowInput& window_input() {
  static WindowInput instance;
  return instance;
}

void note_input() { window_input().arrived = true; }

void queue_input(const WindowInputEvent& event) {
  note_input();
  window_input().events.push(event);
}

// The toolkit's own callbacks (installed after these) call these first.
void install_arrival_callbacks(GLFWwindow* window) {
  glfwSetWindowFocusCallback(window, [](GLFWwindow*, int) { note_input(); });
  glfwSetWindowRefreshCallback(window, [](GLFWwindow*) { note_input(); });
  glfwSetFramebufferSizeCallback(window, [](GLFWwindow*, int, int) { note_input(); });
  glfwSetWindowContentScaleCallback(window, [](GLFWwindow*, float, float) {
    window_input().rescale = true;
    note_input();
  });
}

// The keys apply_input reads the toolkit's Ctrl, Shift, Alt and Super from.
bool is_modifier(int key) {
  switch (key) {
    case GLFW_KEY_LEFT_CONTROL:
    case GLFW_KEY_RIGHT_CONTROL:
    case GLFW_KEY_LEFT_SHIFT:
    case GLFW_KEY_RIGHT_SHIFT:
    case GLFW_KEY_LEFT_ALT:
    case GLFW_KEY_RIGHT_ALT:
    case GLFW_KEY_LEFT_SUPER:
    case GLFW_KEY_RIGHT_SUPER: return true;
    default: return false;
  }
}

// Keys, characters, buttons, scrolling and the pointer all go through the
// queue instead of straight to the toolkit, so that each keeps its place in
// line: these replace the toolkit's own callbacks.
void install_queued_callbacks(GLFWwindow* window) {
  glfwSetKeyCallback(window, [](GLFWwindow*, int key, int, int action, int) {
    if (action == GLFW_PRESS || action == GLFW_RELEASE) {
      const bool pressed = action == GLFW_PRESS;
      queue_input(is_modifier(key) ? WindowInputEvent::modifier_key(key, pressed)
                                   : WindowInputEvent::key(key, pressed));
    } else {
      note_input();  // a held key: the toolkit repeats it in the frames this brings
    }
  });
  glfwSetCharCallback(window, [](GLFWwindow*, unsigned int c) { queue_input(WindowInputEvent::typed(c)); });
  glfwSetMouseButtonCallback(window, [](GLFWwindow*, int button, int action, int) {
    if (action == GLFW_PRESS || action == GLFW_RELEASE) {
      queue_input(WindowInputEvent::button(button, action == GLFW_PRESS));
    }
  });
  glfwSetScrollCallback(window, [](GLFWwindow*, double x, double y) { queue_input(WindowInputEvent::scroll(x, y)); });
  glfwSetCursorPosCallback(window,
                           [](GLFWwindow*, double x, double y) { queue_input(WindowInputEvent::pointer(x, y)); });
  glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
    if (!entered) {
      queue_input(WindowInputEvent::leave());
      return;
    }
    double x = 0, y = 0;
    glfwGetCursorPos(w, &x, &y);
    queue_input(WindowInputEvent::pointer(x, y));
  });
}

void apply_event(ImGuiIO& io, WindowInput& input, const WindowInputEvent& event) {
  using enum WindowInputEvent::Kind;
  switch (event.kind) {
    case Character: io.AddInputCharacter(event.character); break;
    case Key:
      if (event.code >= 0 && event.code < IM_ARRAYSIZE(io.KeysDown)) io.KeysDown[event.code] = event.pressed;
      break;
    case Button:
      if (event.code >= 0 && event.code < static_cast<int>(input.buttons.size())) {
        input.buttons[event.code] = event.pressed;
      }
      break;
    case Pointer: input.pointer = ImVec2(static_cast<float>(event.x), static_cast<float>(event.y)); break;
    case Leave:
      // A held button keeps following the pointer outside the window.
      if (std::ranges::none_of(input.buttons, [](bool down) { return down; })) input.pointer = {-FLT_MAX, -FLT_MAX};
      break;
    case Scroll:
      io.MouseWheelH += static_cast<float>(event.x);
      io.MouseWheel += static_cast<float>(event.y);
      break;
  }
  if (event.kind == Character || event.kind == Key || event.kind == Button) input.last_press = Clock::now();
}

// After the toolkit's backend has read the window's state for the new frame:
// what the queue gives this frame takes its place.
void apply_input(ImGuiIO& io) {
  WindowInput& input = window_input();
  for (const WindowInputEvent& event : input.events.take_frame()) apply_event(io, input, event);
  io.MousePos = input.pointer;
  for (std::size_t button = 0; button < input.buttons.size(); ++button) io.MouseDown[button] = input.buttons[button];
  const bool* down = io.KeysDown;
  io.KeyCtrl = down[GLFW_KEY_LEFT_CONTROL] || down[GLFW_KEY_RIGHT_CONTROL];
  io.KeyShift = down[GLFW_KEY_LEFT_SHIFT] || down[GLFW_KEY_RIGHT_SHIFT];
  io.KeyAlt = down[GLFW_KEY_LEFT_ALT] || down[GLFW_KEY_RIGHT_ALT];
  io.KeySuper = down[GLFW_KEY_LEFT_SUPER] || down[GLFW_KEY_RIGHT_SUPER];
  io.ConfigInputTextCursorBlink = text_cursor_blinks(Clock::now() - input.last_press);
}

bool pointer_busy() {
  const ImGuiIO& io = ImGui::GetIO();
  for (int button = 0; button < IM_ARRAYSIZE(io.MouseDown); ++button) {
    if (io.MouseDown[button] || ImGui::IsMouseReleased(button)) return true;
  }
  return false;
}

// When the text cursor next changes, while a text field has the focus.
std::optional<Clock::time_point> text_cursor_change() {
  const ImGuiContext& g = *GImGui;
  if (g.ActiveId == 0 || g.InputTextState.ID != g.ActiveId) return std::nullopt;
  const auto now = Clock::now();
  const auto in = until_text_cursor_change(g.InputTextState.CursorAnim, now - window_input().last_press);
  if (!in) return std::nullopt;
  return now + *in;
}

bool window_visible(GLFWwindow* window) {
  return glfwGetWindowAttrib(window, GLFW_VISIBLE) && !glfwGetWindowAttrib(window, GLFW_ICONIFIED);
}

// The monitor that holds the window's centre, else the primary one.
GLFWmonitor* monitor_of(GLFWwindow* window) {
  int x = 0, y = 0, width = 0, height = 0;
  glfwGetWindowPos(window, &x, &y);
  glfwGetWindowSize(window, &width, &height);
  const int cx = x + width / 2, cy = y + height / 2;
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  for (int i = 0; i < count; ++i) {
    int mx = 0, my = 0;
    glfwGetMonitorPos(monitors[i], &mx, &my);
    const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
    if (mode && cx >= mx && cx < mx + mode->width && cy >= my && cy < my + mode->height) return monitors[i];
  }
  return glfwGetPrimaryMonitor();
}

// The room for the window's inside: the monitor's work area (what a window
// manager leaves beside its panels, else the whole monitor) less the frame a
// window manager puts around the window.
std::optional<std::pair<int, int>> room_for(GLFWwindow* window) {
  GLFWmonitor* monitor = monitor_of(window);
  if (!monitor) return std::nullopt;
  int x = 0, y = 0, width = 0, height = 0;
  glfwGetMonitorWorkarea(monitor, &x, &y, &width, &height);
  int left = 0, top = 0, right = 0, bottom = 0;
  glfwGetWindowFrameSize(window, &left, &top, &right, &bottom);
  width -= left + right;
  height -= top + bottom;
  if (width <= 0 || height <= 0) return std::nullopt;
  return std::pair{width, height};
}

// The window and its minimum size fit the room on the monitor, so that every
// part of it can be seen (the panels scroll below that); a scale change
// scales the window's size by the same ratio first.
void fit_window(GLFWwindow* window, float scale, float old_scale) {
  int min_width = static_cast<int>(std::lround(WINDOW_MIN_WIDTH * scale));
  int min_height = static_cast<int>(std::lround(WINDOW_MIN_HEIGHT * scale));
  int width = 0, height = 0;
  glfwGetWindowSize(window, &width, &height);
  int wanted_width = static_cast<int>(std::lround(width / old_scale * scale));
  int wanted_height = static_cast<int>(std::lround(height / old_scale * scale));
  if (const auto room = room_for(window)) {
    min_width = std::min(min_width, room->first);
    min_height = std::min(min_height, room->second);
    wanted_width = std::min(wanted_width, room->first);
    wanted_height = std::min(wanted_height, room->second);
  }
  glfwSetWindowSizeLimits(window, min_width, min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  if (wanted_width != width || wanted_height != height) glfwSetWindowSize(window, wanted_width, wanted_height);
}

// Fonts, style and the window's size follow the monitor's content scale.
void apply_scale(GLFWwindow* window, WindowFontAtlas& atlas, float scale) {
  const float old = ui_scale();
  set_ui_scale(scale);
  apply_style(ImGui::GetStyle(), scale);
  fit_window(window, scale, old);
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

  present_frame(window);
}

// Other threads may wake the window thread while GLFW is initialised: from
// the window's making on until the toolkit is shut down.
class CrossThreadLive {
 public:
  CrossThreadLive() { cross_thread().set_live(true); }
  CrossThreadLive(const CrossThreadLive&) = delete;
  CrossThreadLive& operator=(const CrossThreadLive&) = delete;
  ~CrossThreadLive() { cross_thread().set_live(false); }
};

// Shows the new window in front with the keyboard, as programs do at start,
// sized for the monitor's content scale; makes its context current. Returns
// the scale.
float show_at_start(GLFWwindow* window) {
  keep_quick_key_presses();
  const float scale = content_scale(window);
  set_ui_scale(scale);
  // GLFW has scaled the size in points already.
  fit_window(window, scale, scale);
  glfwShowWindow(window);
  glfwFocusWindow(window);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  return scale;
}

// The fonts baked at `scale`, the style, the input callbacks (the queue's
// around the toolkit's own) and the renderer with its device objects.
void start_toolkit(GLFWwindow* window, ToolkitOwner& toolkit, WindowFontAtlas& atlas, float scale,
                   std::ostream& err) {
  atlas.load(err, scale);
  apply_scale(window, atlas, scale);
  install_arrival_callbacks(window);
  toolkit.start_platform(window);
  install_queued_callbacks(window);
  toolkit.start_renderer();
  // Now rather than in the first frame, so that a font texture made again
  // before that frame is made only once.
  ImGui_ImplOpenGL3_CreateDeviceObjects();
}

// The window's frames until it closes: what the other threads asked, a frame
// when one is due, then a wait as long as the frame pacer allows.
class FrameLoop {
 public:
  FrameLoop(GLFWwindow* window, WindowFontAtlas& atlas, GlfwWindowLayer& layer, HostApp& app, FrameLog& log)
      : window_(window), atlas_(atlas), layer_(layer), app_(app), log_(log), uploaded_(atlas.generation()) {}

  void run() {
    while (!layer_.closed()) {
      take_requests();
      if (layer_.closed()) break;
      const bool visible = window_visible(window_);
      // A hidden window draws nothing; a quit still needs its frame.
      if (draw_ && (visible || app_.quitting())) draw();
      if (layer_.closed()) break;
      wait(visible);
    }
  }

 private:
  void take_requests() {
    if (cross_thread().bring_forward.exchange(false)) {
      layer_.show();
      draw_ = true;
    }
    if (cross_thread().quit.exchange(false)) {
      app_.quit();
      draw_ = true;
    }
    if (glfwWindowShouldClose(window_) == GLFW_TRUE) {
      app_.intercept_close(true);
      draw_ = true;
    }
  }

  void draw() {
    if (std::exchange(window_input().rescale, false)) apply_scale(window_, atlas_, content_scale(window_));
    if (want_outside_glyphs(atlas_, app_)) atlas_.rebuild(atlas_.scale());
    if (atlas_.generation() != uploaded_) {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
      uploaded_ = atlas_.generation();
    }
    draw_frame(window_, app_, atlas_.fonts());
    log_.drawn();
    layer_.end_frame();
    // The cursor's blink moves on only in frames.
    cursor_change_at_ = text_cursor_change();
  }

  // Waits for events as the pacer says; then whether the next turn draws: not
  // when it woke only for the running repaint and the status it polled is the
  // one shown.
  void wait(bool visible) {
    FrameAftermath frame;
    frame.visible = visible && window_visible(window_);
    frame.pointer_busy = pointer_busy();
    frame.input_queued = !window_input().events.empty();
    frame.input_arrived = std::exchange(window_input().arrived, false);
    frame.repaint_in = layer_.repaint_in();
    if (cursor_change_at_) frame.blink_in = *cursor_change_at_ - Clock::now();
    const FrameWait wait = pacer_.after_frame(frame);
    switch (wait.kind) {
      case FrameWait::Kind::Now: glfwPollEvents(); break;
      case FrameWait::Kind::Until: glfwWaitEventsTimeout(std::chrono::duration<double>(wait.timeout).count()); break;
      case FrameWait::Kind::Forever: glfwWaitEvents(); break;
    }
    const bool repaint_due = layer_.repaint_reached();
    const bool cursor_due = cursor_change_at_ && *cursor_change_at_ <= Clock::now();
    draw_ = wait.kind != FrameWait::Kind::Until || window_input().arrived || cursor_due;
    if (repaint_due && !draw_ && frame.visible) draw_ = app_.tick();
  }

  GLFWwindow* window_;
  WindowFontAtlas& atlas_;
  GlfwWindowLayer& layer_;
  HostApp& app_;
  FrameLog& log_;
  int uploaded_;  // the atlas generation the renderer's font texture holds
  FramePacer pacer_;
  bool draw_ = true;
  std::optional<Clock::time_point> cursor_change_at_;
};

// The host's app on the window, its frames until the window closes, and the
// app's end: the sharing service first, the tray last.
void run_app(GLFWwindow* window, WindowFontAtlas& atlas, FrameLog& log, ShareSettings settings, bool autostart,
             const std::function<std::unique_ptr<ShareBackend>()>& make_backend, const TrayBuilder& build_tray) {
  auto layer = std::make_shared<GlfwWindowLayer>(window);
  glfwSetWindowUserPointer(window, layer.get());
  glfwSetWindowPosCallback(window, [](GLFWwindow* w, int x, int y) {
    static_cast<GlfwWindowLayer*>(glfwGetWindowUserPointer(w))->moved(x, y);
  });
  HostApp app(std::move(settings), autostart,
              HostAppParts{make_backend(), layer, std::make_shared<GlfwClipboard>(window),
                           std::make_shared<SteadyClock>()});
  // The tray threads bring the window forward after every command they
  // send; the window thread does the showing.
  app.set_tray(build_tray([] {
    cross_thread().bring_forward = true;
    cross_thread().wake();
  }));
  FrameLoop(window, atlas, *layer, app, log).run();
  glfwSetWindowPosCallback(window, nullptr);
}

}  // namespace

void request_window_quit() {
  cross_thread().quit = true;
  cross_thread().wake();
}

int run_gui_window(ShareSettings settings, bool autostart, std::function<std::unique_ptr<ShareBackend>()> make_backend,
                   const TrayBuilder& build_tray, std::ostream& err) {
  // Declared in the order they start; each lets go of its part in reverse.
  GlfwWindowOwner glfw;
  const auto window = glfw.open(WINDOW_WIDTH, WINDOW_HEIGHT, WINDOW_TITLE,
                                {// The size is in points: GLFW scales it by the monitor's content scale.
                                 {GLFW_SCALE_TO_MONITOR, GLFW_TRUE},
                                 // Shown again from the tray, the window must not take the keyboard
                                 // from the program the person works in.
                                 {GLFW_FOCUS_ON_SHOW, GLFW_FALSE},
                                 // Mapped once it fits the screen.
                                 {GLFW_VISIBLE, GLFW_FALSE}});
  if (!window) {
    err << "Error: " << window.error() << "\n";
    return 1;
  }
  CrossThreadLive live;
  const float scale = show_at_start(*window);
  ToolkitOwner toolkit;
  WindowFontAtlas atlas;
  start_toolkit(*window, toolkit, atlas, scale, err);
  FrameLog frame_log;
  run_app(*window, atlas, frame_log, std::move(settings), autostart, make_backend, build_tray);
  return 0;
}

}  // namespace corvala
