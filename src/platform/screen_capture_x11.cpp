// Screen capture of the X display named by DISPLAY. Each session owns its own
// connection and capture thread; frames are offered when XDamage reports a
// change (plus one at start and one per idle second), and the pixels are read
// with XShm (XGetImage when shared memory is unavailable) only when the sink asks.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "common/os_error.h"
#include "common/thread_name.h"
#include "platform/cpu_nv12_processor.h"
#include "platform/screen_capture.h"
#include "platform/x11_support.h"

namespace corvala {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Spacing of frames when the session asks for no minimum interval: one refresh of a 60 Hz display.
constexpr auto DEFAULT_FRAME_SPACING = std::chrono::nanoseconds(16'666'667);
// A static screen still offers a frame this often, so that a viewer who starts
// asking after the last change gets a picture.
constexpr auto IDLE_FRAME_PERIOD = 1s;
// Without XDamage, frames are offered at this period.
constexpr auto NO_DAMAGE_PERIOD = 100ms;
// Pointer position checks while the cursor is drawn into frames.
constexpr auto CURSOR_POLL_PERIOD = 50ms;
// Staging rows of the NV12 stand-in are aligned like mapped GPU textures.
constexpr std::size_t NV12_STAGING_ALIGNMENT = 256;

PlatformError display_unavailable() {
  return {"cannot open the X display", "XOpenDisplay failed (" + x11::display_name_text() + ")"};
}

// Why the root window's pixels are not 32-bit little-endian BGRX; empty when they are.
std::string root_format_problem(Display* display) {
  const int screen = DefaultScreen(display);
  const int depth = DefaultDepth(display, screen);
  const Visual* visual = DefaultVisual(display, screen);
  if (depth != 24 && depth != 32) return "root depth " + std::to_string(depth) + " is not 24 or 32";
  if (visual->c_class != TrueColor || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
      visual->blue_mask != 0xFF) {
    return "root visual is not 8-bit-per-channel TrueColor";
  }
  if (ImageByteOrder(display) != LSBFirst) return "image byte order is not LSBFirst";
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
  bool ok = false;
  for (int i = 0; i < count; ++i) ok = ok || (formats[i].depth == depth && formats[i].bits_per_pixel == 32);
  if (formats) XFree(formats);
  return ok ? "" : "root pixels are not 32 bits wide";
}

struct ServerFeatures {
  bool shm = false;
  bool damage = false;
  int damage_event = 0;
  bool fixes = false;
  int fixes_event = 0;
  bool randr = false;
  int randr_event = 0;
};

ServerFeatures query_features(Display* display) {
  ServerFeatures f;
  int error_base = 0;
  f.shm = XShmQueryExtension(display) == True;
  f.damage = XDamageQueryExtension(display, &f.damage_event, &error_base) == True;
  f.fixes = XFixesQueryExtension(display, &f.fixes_event, &error_base) == True;
  f.randr = XRRQueryExtension(display, &f.randr_event, &error_base) == True;
  return f;
}

struct RootSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const RootSize&) const = default;
};

RootSize root_size(Display* display) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, DefaultRootWindow(display), &attributes) == 0) return {};
  return {static_cast<std::uint32_t>(attributes.width), static_cast<std::uint32_t>(attributes.height)};
}

// Reads the whole root window into an XShm segment, or with XGetImage.
class RootGrabber {
 public:
  RootGrabber(Display* display, RootSize size, bool use_shm) : display_(display), size_(size) {
    if (use_shm) attach_shm();
  }
  ~RootGrabber() {
    if (plain_) XDestroyImage(plain_);
    if (shm_image_) {
      if (attached_) XShmDetach(display_, &segment_);
      XDestroyImage(shm_image_);  // frees the XImage only: its data is the segment
      shmdt(segment_.shmaddr);
    }
  }
  RootGrabber(const RootGrabber&) = delete;
  RootGrabber& operator=(const RootGrabber&) = delete;

  // The pixels stay valid until the next grab.
  std::expected<FrameView, std::string> grab() {
    const Window root = DefaultRootWindow(display_);
    if (attached_) {
      x11::clear_error();
      if (!XShmGetImage(display_, root, shm_image_, 0, 0, AllPlanes)) {
        return std::unexpected("XShmGetImage failed (X error " + std::to_string(x11::last_error()) + ")");
      }
      return view_of(shm_image_);
    }
    if (plain_) XDestroyImage(plain_);
    plain_ = XGetImage(display_, root, 0, 0, size_.width, size_.height, AllPlanes, ZPixmap);
    if (!plain_) return std::unexpected("XGetImage failed (X error " + std::to_string(x11::last_error()) + ")");
    if (plain_->bits_per_pixel != 32) return std::unexpected("XGetImage returned a non 32-bit image");
    return view_of(plain_);
  }

 private:
  static FrameView view_of(XImage* image) {
    return {reinterpret_cast<const std::uint8_t*>(image->data), static_cast<std::size_t>(image->bytes_per_line),
            static_cast<std::uint32_t>(image->width), static_cast<std::uint32_t>(image->height)};
  }

  void attach_shm() {
    const int screen = DefaultScreen(display_);
    shm_image_ = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                                 nullptr, &segment_, size_.width, size_.height);
    if (!shm_image_) return;
    const std::size_t bytes = static_cast<std::size_t>(shm_image_->bytes_per_line) * size_.height;
    segment_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment_.shmid < 0) return drop_shm_image();
    segment_.shmaddr = shm_image_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
    if (segment_.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(segment_.shmid, IPC_RMID, nullptr);
      segment_.shmaddr = nullptr;
      return drop_shm_image();
    }
    segment_.readOnly = False;
    x11::clear_error();
    const bool attached = XShmAttach(display_, &segment_) && (XSync(display_, False), x11::last_error() == 0);
    shmctl(segment_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
    if (!attached) {
      shmdt(segment_.shmaddr);
      return drop_shm_image();
    }
    attached_ = true;
  }

  void drop_shm_image() {
    shm_image_->data = nullptr;
    XDestroyImage(shm_image_);
    shm_image_ = nullptr;
  }

  Display* display_;
  RootSize size_;
  XShmSegmentInfo segment_{};
  XImage* shm_image_ = nullptr;
  bool attached_ = false;
  XImage* plain_ = nullptr;
};

// Blends the current cursor image (premultiplied ARGB) over the frame.
void draw_cursor(Display* display, const FrameView& frame) {
  XFixesCursorImage* cursor = XFixesGetCursorImage(display);
  if (!cursor) return;
  auto* pixels = const_cast<std::uint8_t*>(frame.data);
  const long left = long{cursor->x} - cursor->xhot;
  const long top = long{cursor->y} - cursor->yhot;
  for (long cy = 0; cy < cursor->height; ++cy) {
    const long y = top + cy;
    if (y < 0 || y >= static_cast<long>(frame.height)) continue;
    for (long cx = 0; cx < cursor->width; ++cx) {
      const long x = left + cx;
      if (x < 0 || x >= static_cast<long>(frame.width)) continue;
      const auto argb = static_cast<std::uint32_t>(cursor->pixels[cy * cursor->width + cx]);
      const std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* p = pixels + frame.pitch * y + x * 4;
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t source = (argb >> (8 * c)) & 0xFF;
        p[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, source + p[c] * (255 - alpha) / 255));
      }
    }
  }
  XFree(cursor);
}

class ViewMapping : public MappedFrame {
 public:
  explicit ViewMapping(const FrameView& view) : view_(view) {}
  const std::uint8_t* data() const override { return view_.data; }
  std::size_t row_pitch() const override { return view_.pitch; }
  std::uint32_t width() const override { return view_.width; }
  std::uint32_t height() const override { return view_.height; }

 private:
  FrameView view_;
};

class X11Frame : public CapturedFrame {
 public:
  X11Frame(std::shared_ptr<CurrentFrame> current, RootSize size) : current_(std::move(current)), size_(size) {}
  std::uint32_t width() const override { return size_.width; }
  std::uint32_t height() const override { return size_.height; }

  std::expected<std::unique_ptr<MappedFrame>, PlatformError> read_back() override {
    auto snapshot = current_->get();
    if (!snapshot) return std::unexpected(PlatformError{"no frame is being delivered", "read_back outside delivery"});
    if (!*snapshot) return std::unexpected(PlatformError{"reading the X screen failed", snapshot->error()});
    return std::make_unique<ViewMapping>((*snapshot)->view);
  }

  std::unique_ptr<Nv12VideoProcessor> new_video_processor() override {
    return std::make_unique<CpuNv12VideoProcessor>(current_, NV12_STAGING_ALIGNMENT);
  }

 private:
  std::shared_ptr<CurrentFrame> current_;
  RootSize size_;
};

// State shared by a session handle and its capture thread.
struct SessionShared {
  std::atomic<bool> running{true};
  // Set before the stop event is signalled. The capture thread reads it before
  // every delivery: while the screen keeps changing it may never wait on the event.
  std::atomic<bool> stop_requested{false};
  std::mutex mutex;
  std::optional<PlatformError> end_error;
  int stop_fd = -1;

  ~SessionShared() {
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

// Everything that lives on one capture thread.
class CaptureWorker {
 public:
  CaptureWorker(std::shared_ptr<SessionShared> shared, CaptureSettings settings, std::unique_ptr<FrameSink> sink)
      : shared_(std::move(shared)), settings_(std::move(settings)), sink_(std::move(sink)) {}

  ~CaptureWorker() {
    sink_.reset();  // the sink ends with its capture thread
    if (connection_.get()) {
      grabber_.reset();
      if (damage_) XDamageDestroy(connection_.get(), damage_);
    }
  }

  std::expected<void, CaptureStartError> set_up() {
    if (!connection_.open()) return std::unexpected(CaptureStartError{CaptureStartFailure::Other, display_unavailable()});
    Display* display = connection_.get();
    if (auto problem = root_format_problem(display); !problem.empty()) {
      return std::unexpected(CaptureStartError{
          CaptureStartFailure::Other, {"the X screen's pixel format is not supported", problem}});
    }
    features_ = query_features(display);
    if (settings_.cursor_in_frames && !features_.fixes) {
      return std::unexpected(CaptureStartError{
          CaptureStartFailure::CursorUnsupported, {"the X server cannot report the cursor image", "XFIXES missing"}});
    }
    if (settings_.dirty_region_report_only && !features_.damage) {
      return std::unexpected(CaptureStartError{
          CaptureStartFailure::DirtyRegionUnsupported, {"the X server cannot report changes", "DAMAGE missing"}});
    }
    size_ = root_size(display);
    if (size_.width == 0 || size_.height == 0) {
      return std::unexpected(CaptureStartError{CaptureStartFailure::Other,
                                               {"the X screen has no size", "XGetWindowAttributes(root) failed"}});
    }
    select_events(display);
    grabber_ = std::make_unique<RootGrabber>(display, size_, features_.shm);
    XSync(display, False);
    if (connection_.lost()) return std::unexpected(CaptureStartError{CaptureStartFailure::Other, lost_error()});
    return {};
  }

  // Returns the error the session ends with, if any.
  std::optional<PlatformError> run() {
    for (bool first = true;; first = false) {
      if (!first) drain_events();
      if (connection_.lost()) return lost_error();
      if (size_changed_) return std::nullopt;  // a new session picks up the new size
      const auto now = Clock::now();
      if (first || (dirty_ && now >= next_allowed_)) {
        if (shared_->stop_requested.load()) return std::nullopt;
        deliver();
        continue;
      }
      XFlush(connection_.get());
      pollfd fds[2] = {{ConnectionNumber(connection_.get()), POLLIN, 0}, {shared_->stop_fd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, poll_timeout_ms(now));
      if (ready < 0 && errno != EINTR) return PlatformError{"waiting for X events failed", os_error_text(errno)};
      if (fds[1].revents != 0) return std::nullopt;  // asked to stop
      if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) return lost_error();
      if (ready == 0) on_timeout();
    }
  }

 private:
  PlatformError lost_error() const {
    return {"the connection to the X server was lost", "X I/O error on " + x11::display_name_text()};
  }

  void select_events(Display* display) {
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, StructureNotifyMask);
    if (features_.randr) XRRSelectInput(display, root, RRScreenChangeNotifyMask);
    if (features_.damage) damage_ = XDamageCreate(display, root, XDamageReportNonEmpty);
    if (settings_.cursor_in_frames) XFixesSelectCursorInput(display, root, XFixesDisplayCursorNotifyMask);
  }

  std::chrono::nanoseconds frame_spacing() const {
    return settings_.min_update_interval.value_or(DEFAULT_FRAME_SPACING);
  }

  int poll_timeout_ms(Clock::time_point now) const {
    std::chrono::nanoseconds wait = dirty_ ? next_allowed_ - now : last_delivery_ + IDLE_FRAME_PERIOD - now;
    if (!features_.damage) wait = std::min<std::chrono::nanoseconds>(wait, NO_DAMAGE_PERIOD);
    if (settings_.cursor_in_frames) wait = std::min<std::chrono::nanoseconds>(wait, CURSOR_POLL_PERIOD);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(wait, std::chrono::nanoseconds(0)));
    return static_cast<int>(ms.count());
  }

  void on_timeout() {
    const auto now = Clock::now();
    if (!features_.damage || now - last_delivery_ >= IDLE_FRAME_PERIOD) dirty_ = true;
    if (settings_.cursor_in_frames) check_pointer();
  }

  void check_pointer() {
    Window root_return = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    Display* display = connection_.get();
    if (!XQueryPointer(display, DefaultRootWindow(display), &root_return, &child, &x, &y, &wx, &wy, &mask)) return;
    if (x != pointer_x_ || y != pointer_y_) dirty_ = true;
    pointer_x_ = x;
    pointer_y_ = y;
  }

  void drain_events() {
    Display* display = connection_.get();
    while (!connection_.lost() && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (features_.damage && event.type == features_.damage_event + XDamageNotify) {
        dirty_ = true;
      } else if (features_.fixes && event.type == features_.fixes_event + XFixesCursorNotify) {
        dirty_ = true;
      } else if (features_.randr && event.type == features_.randr_event + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&event);
        size_changed_ = size_changed_ || root_size(display) != size_;
      } else if (event.type == ConfigureNotify && event.xconfigure.window == DefaultRootWindow(display)) {
        size_changed_ = size_changed_ || RootSize{static_cast<std::uint32_t>(event.xconfigure.width),
                                                  static_cast<std::uint32_t>(event.xconfigure.height)} != size_;
      }
    }
  }

  void deliver() {
    Display* display = connection_.get();
    if (damage_) XDamageSubtract(display, damage_, None, None);
    dirty_ = false;
    last_delivery_ = Clock::now();
    next_allowed_ = last_delivery_ + frame_spacing();
    current_->set_source([this, display]() -> std::expected<FrameView, std::string> {
      auto view = grabber_->grab();
      if (view && settings_.cursor_in_frames) draw_cursor(display, *view);
      return view;
    });
    X11Frame frame(current_, size_);
    if (sink_) sink_->on_frame_arrived(frame);
    current_->clear();
  }

  std::shared_ptr<SessionShared> shared_;
  const CaptureSettings settings_;
  std::unique_ptr<FrameSink> sink_;
  x11::Connection connection_;
  ServerFeatures features_;
  RootSize size_;
  std::unique_ptr<RootGrabber> grabber_;
  Damage damage_ = 0;
  std::shared_ptr<CurrentFrame> current_ = std::make_shared<CurrentFrame>();
  bool dirty_ = false;
  bool size_changed_ = false;
  Clock::time_point last_delivery_{};
  Clock::time_point next_allowed_{};
  int pointer_x_ = -1;
  int pointer_y_ = -1;
};

void capture_thread(std::shared_ptr<SessionShared> shared, CaptureSettings settings, std::unique_ptr<FrameSink> sink,
                    std::promise<std::expected<void, CaptureStartError>> ready) {
  set_current_thread_name("capture-x11");
  std::optional<PlatformError> end_error;
  bool reported = false;
  try {
    CaptureWorker worker(shared, std::move(settings), std::move(sink));
    auto started = worker.set_up();
    ready.set_value(started);
    reported = true;
    if (started) end_error = worker.run();
  } catch (const std::exception& error) {
    PlatformError failure{"the capture thread failed", error.what()};
    if (!reported) ready.set_value(std::unexpected(CaptureStartError{CaptureStartFailure::Other, failure}));
    end_error = failure;
  } catch (...) {
    PlatformError failure{"the capture thread failed", "unknown exception"};
    if (!reported) ready.set_value(std::unexpected(CaptureStartError{CaptureStartFailure::Other, failure}));
    end_error = failure;
  }
  {
    std::lock_guard lock(shared->mutex);
    shared->end_error = std::move(end_error);
  }
  shared->running.store(false);
}

class X11CaptureSession : public CaptureSession {
 public:
  X11CaptureSession(std::shared_ptr<SessionShared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}
  ~X11CaptureSession() override { (void)stop(); }

  bool running() const override { return shared_->running.load(); }

  std::expected<void, PlatformError> stop() override {
    if (thread_.joinable()) {
      shared_->stop_requested.store(true);
      const std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(shared_->stop_fd, &one, sizeof one);
      thread_.join();
    }
    std::lock_guard lock(shared_->mutex);
    if (shared_->end_error) return std::unexpected(*shared_->end_error);
    return {};
  }

 private:
  std::shared_ptr<SessionShared> shared_;
  std::thread thread_;
};

// Runs `body` on a fresh connection; `closed` when the display cannot be opened.
template <typename T, typename Body>
T with_display(T closed, Body body) {
  x11::Connection connection;
  if (!connection.open()) return closed;
  return body(connection.get());
}

class X11ScreenCapture : public ScreenCapture {
 public:
  X11ScreenCapture() { x11::prepare_xlib(); }

  std::expected<MonitorId, PlatformError> primary_monitor() override {
    using Result = std::expected<MonitorId, PlatformError>;
    return with_display<Result>(std::unexpected(display_unavailable()), [](Display* display) -> Result {
      return MonitorId{static_cast<std::uint64_t>(DefaultScreen(display))};
    });
  }

  std::uint32_t monitor_width(MonitorId) override {
    return with_display<std::uint32_t>(0, [](Display* display) { return root_size(display).width; });
  }

  std::uint32_t monitor_height(MonitorId) override {
    return with_display<std::uint32_t>(0, [](Display* display) { return root_size(display).height; });
  }

  // The component runtime does not exist here.
  std::expected<void, StepError> increment_mta_usage() override { return {}; }
  void decrement_mta_usage() override {}
  std::expected<void, StepError> ro_initialize() override { return {}; }
  void ro_uninitialize() override {}

  std::expected<bool, PlatformError> capture_contract_present() override { return true; }

  std::expected<bool, PlatformError> capture_supported() override {
    return with_display<std::expected<bool, PlatformError>>(
        false, [](Display* display) { return root_format_problem(display).empty(); });
  }

  std::expected<bool, PlatformError> property_present(CaptureProperty property) override {
    using Result = std::expected<bool, PlatformError>;
    if (property == CaptureProperty::Border || property == CaptureProperty::MinUpdateInterval) return true;
    return with_display<Result>(std::unexpected(display_unavailable()), [property](Display* display) -> Result {
      const auto features = query_features(display);
      return property == CaptureProperty::Cursor ? features.fixes : features.damage;
    });
  }

  std::expected<std::unique_ptr<CaptureSession>, CaptureStartError> start(
      MonitorId, const CaptureSettings& settings, std::unique_ptr<FrameSink> sink) override {
    auto shared = std::make_shared<SessionShared>();
    shared->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared->stop_fd < 0) {
      return std::unexpected(CaptureStartError{CaptureStartFailure::Other,
                                               {"cannot create the capture stop event", os_error_text(errno)}});
    }
    std::promise<std::expected<void, CaptureStartError>> ready;
    auto started = ready.get_future();
    std::thread thread;
    try {
      thread = std::thread(capture_thread, shared, settings, std::move(sink), std::move(ready));
    } catch (const std::system_error& error) {
      return std::unexpected(
          CaptureStartError{CaptureStartFailure::Other, {"cannot start the capture thread", error.what()}});
    }
    auto result = started.get();
    if (!result) {
      thread.join();
      return std::unexpected(result.error());
    }
    return std::make_unique<X11CaptureSession>(std::move(shared), std::move(thread));
  }
};

}  // namespace

std::shared_ptr<ScreenCapture> create_x11_screen_capture() { return std::make_shared<X11ScreenCapture>(); }

}  // namespace corvala
