#include "tests/support/xvfb_fixture.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace corvala::testing {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("X11 test support: " + what); }

// Reads the display number Xvfb writes to -displayfd once it accepts connections.
std::string read_display_number(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail("Xvfb did not report its display in time");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) fail("poll on -displayfd failed");
    char buffer[32];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) fail("Xvfb exited before reporting its display (is xvfb installed?)");
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

Display* open_display_or_fail() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) fail("cannot connect to the test display");
  return display;
}

RRMode find_or_create_mode(Display* display, Window root, XRRScreenResources* resources, std::uint32_t width,
                           std::uint32_t height) {
  for (int i = 0; i < resources->nmode; ++i) {
    if (resources->modes[i].width == width && resources->modes[i].height == height) return resources->modes[i].id;
  }
  std::string name = std::to_string(width) + "x" + std::to_string(height) + "-test";
  XRRModeInfo info{};
  info.width = width;
  info.height = height;
  info.hTotal = width;
  info.vTotal = height;
  info.dotClock = 60ul * width * height;
  info.name = name.data();
  info.nameLength = static_cast<unsigned>(name.size());
  return XRRCreateMode(display, root, &info);
}

}  // namespace

// ------------------------------------------------------------------ XvfbServer

XvfbServer::XvfbServer(XvfbOptions options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2 failed");
  const std::string fd_text = std::to_string(fds[1]);
  const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  std::vector<const char*> argv = {"Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(),
                                   "-nolisten", "tcp", "-noreset"};
  for (const auto& argument : options.extra_arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);  // same fd: clears close-on-exec for the child
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    fail(std::string("cannot start Xvfb: ") + std::strerror(spawned));
  }
  try {
    display_ = ":" + read_display_number(fds[0]);
  } catch (...) {
    ::close(fds[0]);
    kill();
    throw;
  }
  ::close(fds[0]);

  if (const char* previous = std::getenv("DISPLAY")) previous_display_ = previous;
  ::setenv("DISPLAY", display_.c_str(), 1);
  Display* probe = XOpenDisplay(nullptr);
  if (!probe) {
    kill();
    fail("Xvfb on " + display_ + " does not accept connections");
  }
  XCloseDisplay(probe);
}

XvfbServer::~XvfbServer() {
  kill();
  if (previous_display_) {
    ::setenv("DISPLAY", previous_display_->c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

void XvfbServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void XvfbServer::resize(std::uint32_t width, std::uint32_t height) {
  Display* display = open_display_or_fail();
  const Window root = DefaultRootWindow(display);
  XRRScreenResources* resources = XRRGetScreenResources(display, root);
  if (!resources || resources->ncrtc < 1 || resources->noutput < 1) fail("the test display has no RandR output");
  RRCrtc crtc = resources->crtcs[0];
  RROutput output = resources->outputs[0];
  const RRMode mode = find_or_create_mode(display, root, resources, width, height);
  XRRAddOutputMode(display, output, mode);
  // The CRTC must fit the screen at every step: off, resize, on.
  XRRSetCrtcConfig(display, resources, crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
  const int mm_width = static_cast<int>(width * 254 / 960), mm_height = static_cast<int>(height * 254 / 960);
  XRRSetScreenSize(display, root, static_cast<int>(width), static_cast<int>(height), mm_width, mm_height);
  XRRSetCrtcConfig(display, resources, crtc, CurrentTime, 0, 0, mode, RR_Rotate_0, &output, 1);
  XSync(display, False);
  XRRFreeScreenResources(resources);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, root, &attributes);
  XCloseDisplay(display);
  if (attributes.width != static_cast<int>(width) || attributes.height != static_cast<int>(height)) {
    fail("RandR did not resize the test display");
  }
}

std::vector<unsigned long> keyboard_mapping() {
  Display* display = open_display_or_fail();
  int min_keycode = 0, max_keycode = 0, per_keycode = 0;
  XDisplayKeycodes(display, &min_keycode, &max_keycode);
  const int count = max_keycode - min_keycode + 1;
  KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode), count, &per_keycode);
  std::vector<unsigned long> map;
  if (syms) map.assign(syms, syms + static_cast<std::ptrdiff_t>(count) * per_keycode);
  if (syms) XFree(syms);
  XCloseDisplay(display);
  return map;
}

// ------------------------------------------------------------------ ServerGrab

ServerGrab::ServerGrab() {
  Display* display = open_display_or_fail();
  XGrabServer(display);
  XSync(display, False);
  display_ = display;
}

void ServerGrab::release() {
  if (display_ == nullptr) return;
  auto* display = static_cast<Display*>(display_);
  XUngrabServer(display);
  XCloseDisplay(display);
  display_ = nullptr;
}

// ------------------------------------------------------------------ TestWindow

struct TestWindow::Impl {
  Display* display = nullptr;
  Window window = 0;
  GC gc = nullptr;
  int xkb_event = -1;  // XKB's event code: keymap changes come as XKB events
};

namespace {

unsigned long pixel_of(Rgb colour) {
  return (static_cast<unsigned long>(colour.r) << 16) | (static_cast<unsigned long>(colour.g) << 8) | colour.b;
}

char32_t code_point_of(unsigned long keysym) {
  if (keysym >= 0x01000100 && keysym <= 0x0110FFFF) return static_cast<char32_t>(keysym - 0x01000000);
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) return static_cast<char32_t>(keysym);
  return 0;
}

}  // namespace

TestWindow::TestWindow(std::optional<Rect> area, KeyReading reading) : reading_(reading), impl_(new Impl) {
  impl_->display = open_display_or_fail();
  Display* display = impl_->display;
  const int screen = DefaultScreen(display);
  area_ = area.value_or(Rect{0, 0, static_cast<std::uint32_t>(DisplayWidth(display, screen)),
                             static_cast<std::uint32_t>(DisplayHeight(display, screen))});
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, screen);
  attributes.event_mask = ExposureMask | StructureNotifyMask | PointerMotionMask | ButtonPressMask |
                          ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
  impl_->window = XCreateWindow(display, DefaultRootWindow(display), area_.x, area_.y, area_.width, area_.height, 0,
                                CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  impl_->gc = XCreateGC(display, impl_->window, 0, nullptr);
  XMapRaised(display, impl_->window);
  int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (reading_ == KeyReading::ServerMapping &&
      XkbQueryExtension(display, &opcode, &impl_->xkb_event, &error_base, &major, &minor)) {
    XkbSelectEvents(display, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
  }
  XSync(display, False);

  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return painted_; })) {
    lock.unlock();
    shut_down();
    fail("the test window was never exposed");
  }
}

TestWindow::~TestWindow() { shut_down(); }

void TestWindow::shut_down() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
  stop_fd_ = -1;
  if (impl_) {
    if (impl_->display) {
      XFreeGC(impl_->display, impl_->gc);
      XDestroyWindow(impl_->display, impl_->window);
      XCloseDisplay(impl_->display);
    }
    delete impl_;
    impl_ = nullptr;
  }
}

Rgb TestWindow::pattern_at(int x, int y) const {
  const bool right = x >= static_cast<int>(area_.width / 2);
  const bool bottom = y >= static_cast<int>(area_.height / 2);
  if (bottom) return right ? WHITE : BLUE;
  return right ? GREEN : RED;
}

void TestWindow::paint() {
  Display* display = impl_->display;
  const std::uint32_t half_w = area_.width / 2, half_h = area_.height / 2;
  const std::pair<Rect, Rgb> quadrants[] = {
      {{0, 0, half_w, half_h}, RED},
      {{static_cast<int>(half_w), 0, area_.width - half_w, half_h}, GREEN},
      {{0, static_cast<int>(half_h), half_w, area_.height - half_h}, BLUE},
      {{static_cast<int>(half_w), static_cast<int>(half_h), area_.width - half_w, area_.height - half_h}, WHITE}};
  auto draw = [&](const Rect& r, Rgb colour) {
    XSetForeground(display, impl_->gc, pixel_of(colour));
    XFillRectangle(display, impl_->window, impl_->gc, r.x, r.y, r.width, r.height);
  };
  for (const auto& [rect, colour] : quadrants) draw(rect, colour);
  for (const auto& [rect, colour] : fills_) draw(rect, colour);
  XSync(display, False);
}

void TestWindow::fill(const Rect& rect, Rgb colour) {
  std::lock_guard lock(mutex_);
  fills_.emplace_back(rect, colour);
  XSetForeground(impl_->display, impl_->gc, pixel_of(colour));
  XFillRectangle(impl_->display, impl_->window, impl_->gc, rect.x, rect.y, rect.width, rect.height);
  XSync(impl_->display, False);
}

void TestWindow::run() {
  const int x_fd = ConnectionNumber(impl_->display);
  for (;;) {
    handle_pending_events();
    bool held = false;
    {
      std::lock_guard lock(mutex_);
      held = held_;
    }
    // While held, only a stop ends the wait; release() is looked for often.
    pollfd fds[2] = {{held ? -1 : x_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, held ? 5 : 100) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0 || (fds[0].revents & (POLLHUP | POLLERR)) != 0) return;
  }
}

void TestWindow::slow_down(std::chrono::milliseconds per_event) {
  std::lock_guard lock(mutex_);
  per_event_ = per_event;
}

void TestWindow::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void TestWindow::release() {
  std::lock_guard lock(mutex_);
  held_ = false;
}

void TestWindow::handle_pending_events() {
  std::unique_lock lock(mutex_);
  Display* display = impl_->display;
  bool recorded = false;
  while (!held_ && XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (per_event_ > std::chrono::milliseconds(0)) {
      // A client starved of time: what it has not yet read waits in the connection.
      lock.unlock();
      std::this_thread::sleep_for(per_event_);
      lock.lock();
    }
    TestEvent record;
    switch (event.type) {
      case Expose:
        if (event.xexpose.count == 0) {
          paint();
          if (!painted_) XSetInputFocus(display, impl_->window, RevertToParent, CurrentTime);
          painted_ = true;
          recorded = true;
        }
        continue;
      case MotionNotify:
        record = {TestEvent::Motion, event.xmotion.x_root, event.xmotion.y_root};
        break;
      case ButtonPress:
      case ButtonRelease:
        record = {event.type == ButtonPress ? TestEvent::ButtonDown : TestEvent::ButtonUp, event.xbutton.x_root,
                  event.xbutton.y_root, event.xbutton.button};
        break;
      case KeyPress:
      case KeyRelease: {
        record.kind = event.type == KeyPress ? TestEvent::KeyDown : TestEvent::KeyUp;
        record.keycode = event.xkey.keycode;
        if (reading_ == KeyReading::ServerMapping) {
          // The server's mapping now: the injector may remap spare keycodes for text.
          int per_keycode = 0;
          const auto keycode = static_cast<KeyCode>(event.xkey.keycode);
          KeySym* syms = XGetKeyboardMapping(display, keycode, 1, &per_keycode);
          record.keysym = syms && per_keycode > 0 ? syms[0] : NoSymbol;
          if (syms) XFree(syms);
        } else {
          XKeyEvent unshifted = event.xkey;
          unshifted.state = 0;
          KeySym keysym = NoSymbol;
          char ignored[16];
          XLookupString(&unshifted, ignored, sizeof ignored, &keysym, nullptr);
          record.keysym = keysym;
        }
        if (event.type == KeyPress) {
          char bytes[16];
          const int length = XLookupString(&event.xkey, bytes, sizeof bytes, nullptr, nullptr);
          record.text.assign(bytes, static_cast<std::size_t>(std::max(length, 0)));
        }
        break;
      }
      case MappingNotify:
        XRefreshKeyboardMapping(&event.xmapping);
        continue;
      default:
        if (event.type == impl_->xkb_event && reinterpret_cast<XkbAnyEvent&>(event).xkb_type == XkbMapNotify) {
          XkbRefreshKeyboardMapping(reinterpret_cast<XkbMapNotifyEvent*>(&event));
        }
        continue;
    }
    events_.push_back(record);
    recorded = true;
  }
  if (recorded) changed_.notify_all();
}

std::vector<TestEvent> TestWindow::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void TestWindow::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::optional<TestEvent> TestWindow::wait_for(const std::function<bool(const TestEvent&)>& match,
                                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<TestEvent> found;
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& event : events_) {
      if (match(event)) {
        found = event;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::u32string TestWindow::typed_text() const {
  std::lock_guard lock(mutex_);
  return typed_text_locked();
}

std::u32string TestWindow::typed_text_locked() const {
  std::u32string text;
  for (const auto& event : events_) {
    if (event.kind != TestEvent::KeyDown) continue;
    if (char32_t cp = code_point_of(event.keysym)) text.push_back(cp);
  }
  return text;
}

bool TestWindow::wait_for_text(const std::u32string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return typed_text_locked().ends_with(text); });
}

}  // namespace corvala::testing
