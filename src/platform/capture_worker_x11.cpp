#include "platform/capture_worker_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "common/os_error.h"
#include "common/thread_name.h"
#include "platform/cpu_nv12_processor.h"
#include "platform/screen_mirror_x11.h"
#include "platform/x11_screen.h"

namespace corvala::x11 {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Spacing of frames when the session asks for no minimum interval: one refresh of a 60 Hz display.
constexpr auto DEFAULT_FRAME_SPACING = std::chrono::nanoseconds(16'666'667);
// A static screen still offers a frame this often, so that a viewer who starts
// asking after the last change gets a picture.
constexpr auto IDLE_FRAME_PERIOD = 1s;
// A frame that the sink did not read is offered again after this (or the frame
// spacing when longer), or after the spacing when it read one within WATCHED_PERIOD.
constexpr auto UNTAKEN_OFFER_PERIOD = 100ms;
constexpr auto WATCHED_PERIOD = 1s;
// Without XDamage, frames are offered at this period.
constexpr auto NO_DAMAGE_PERIOD = 100ms;
// Pointer position checks while the cursor is drawn into frames.
constexpr auto CURSOR_POLL_PERIOD = 50ms;
// Staging rows of the NV12 stand-in are aligned like mapped GPU textures.
constexpr std::size_t NV12_STAGING_ALIGNMENT = 256;

// A frame of the mirror; it holds the pixels it shows, so they outlive the delivery unchanged.
class X11Frame : public CapturedFrame {
 public:
  X11Frame(std::shared_ptr<CurrentFrame> current, RootSize size, bool requested)
      : current_(std::move(current)), size_(size), requested_(requested) {}
  std::uint32_t width() const override { return size_.width; }
  std::uint32_t height() const override { return size_.height; }
  bool requested() const override { return requested_; }

  // Set by the frame's pixel source when the sink first asks for the pixels.
  void hold(std::shared_ptr<const PixelStore> owner) { owner_ = std::move(owner); }
  bool taken() const { return owner_ != nullptr; }

  std::expected<std::unique_ptr<MappedFrame>, PlatformError> read_back() override {
    auto snapshot = current_->get();
    if (!snapshot) return std::unexpected(PlatformError{"no frame is being delivered", "read_back outside delivery"});
    if (!*snapshot) return std::unexpected(PlatformError{"reading the X screen failed", snapshot->error()});
    return std::make_unique<FrameViewMapping>((*snapshot)->view, owner_);
  }

  std::unique_ptr<Nv12VideoProcessor> new_video_processor() override {
    return std::make_unique<CpuNv12VideoProcessor>(current_, NV12_STAGING_ALIGNMENT);
  }

 private:
  std::shared_ptr<CurrentFrame> current_;
  RootSize size_;
  bool requested_;
  std::shared_ptr<const PixelStore> owner_;
};

// Everything that lives on one capture thread.
class CaptureWorker {
 public:
  CaptureWorker(std::shared_ptr<SessionShared> shared, CaptureSettings settings, std::unique_ptr<FrameSink> sink)
      : shared_(std::move(shared)), settings_(std::move(settings)), sink_(std::move(sink)) {}

  ~CaptureWorker() {
    sink_.reset();  // the sink ends with its capture thread
    if (connection_.get()) {
      mirror_.reset();
      if (damage_) XDamageDestroy(connection_.get(), damage_);
      if (changed_parts_) XFixesDestroyRegion(connection_.get(), changed_parts_);
    }
    // Closed while a stop can still break it: until the connection is gone,
    // this thread may wait on the server.
    connection_.close();
    std::lock_guard lock(shared_->mutex);
    shared_->connection = nullptr;
  }

  std::expected<void, CaptureStartError> set_up() {
    if (!connection_.open()) return std::unexpected(CaptureStartError{CaptureStartFailure::Other, display_unavailable()});
    {
      std::lock_guard lock(shared_->mutex);
      shared_->connection = &connection_;
    }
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
    mirror_ = std::make_unique<ScreenMirror>(display, size_, features_.shm);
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
      if (first || (dirty_ && !driven(now) && now >= next_allowed_)) {
        if (shared_->stop_requested.load()) return std::nullopt;
        deliver(false);
        continue;
      }
      XFlush(connection_.get());
      pollfd fds[3] = {{ConnectionNumber(connection_.get()), POLLIN, 0},
                       {shared_->stop_fd, POLLIN, 0},
                       {shared_->wake_fd, POLLIN, 0}};
      const int ready = ::poll(fds, 3, poll_timeout_ms(now));
      if (ready < 0 && errno != EINTR) return PlatformError{"waiting for X events failed", os_error_text(errno)};
      if (fds[1].revents != 0) return std::nullopt;  // asked to stop
      if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) return lost_error();
      if (fds[2].revents != 0) serve_requests();
      if (ready == 0) on_timeout();
    }
  }

 private:
  PlatformError lost_error() const {
    return {"the connection to the X server was lost", "X I/O error on " + display_name_text()};
  }

  void select_events(Display* display) {
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, StructureNotifyMask);
    if (features_.randr) XRRSelectInput(display, root, RRScreenChangeNotifyMask);
    if (features_.damage) damage_ = XDamageCreate(display, root, XDamageReportNonEmpty);
    // The changed rectangles come as an XFixes region; without XFIXES every frame reads the whole screen.
    if (damage_ && features_.fixes) changed_parts_ = XFixesCreateRegion(display, nullptr, 0);
    if (settings_.cursor_in_frames) XFixesSelectCursorInput(display, root, XFixesDisplayCursorNotifyMask);
  }

  std::chrono::nanoseconds frame_spacing() const {
    return settings_.min_update_interval.value_or(DEFAULT_FRAME_SPACING);
  }

  // Whether a reader's requests pace the frames: one came within WATCHED_PERIOD.
  // Frames offered on the clock as well would be skipped by the sink's own pacing
  // or make it skip the next requested one.
  bool driven(Clock::time_point now) const { return last_request_ && now - *last_request_ < WATCHED_PERIOD; }

  // Answers the frame requests made since the last call: a frame at once when
  // the screen changed since the last one read.
  void serve_requests() {
    std::uint64_t drained = 0;
    [[maybe_unused]] auto read = ::read(shared_->wake_fd, &drained, sizeof drained);
    std::uint64_t asked = 0;
    {
      std::lock_guard lock(shared_->mutex);
      asked = shared_->asked;
    }
    // The round trip brings in every change the server made before the request.
    XSync(connection_.get(), False);
    drain_events();
    if (!features_.damage) dirty_ = true;
    if (settings_.cursor_in_frames) check_pointer();
    last_request_ = Clock::now();
    if (dirty_ && !size_changed_ && !connection_.lost() && !shared_->stop_requested.load()) deliver(true);
    {
      std::lock_guard lock(shared_->mutex);
      shared_->answered = asked;
    }
    shared_->served.notify_all();
  }

  int poll_timeout_ms(Clock::time_point now) const {
    std::chrono::nanoseconds wait = driven(now)  ? *last_request_ + WATCHED_PERIOD - now
                                    : dirty_     ? next_allowed_ - now
                                                 : last_delivery_ + IDLE_FRAME_PERIOD - now;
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

  // Moves what XDamage collected since the last frame into the mirror's pending rectangles.
  void collect_changes() {
    Display* display = connection_.get();
    if (!changed_parts_) {
      if (damage_) XDamageSubtract(display, damage_, None, None);
      mirror_->invalidate_all();
      return;
    }
    XDamageSubtract(display, damage_, None, changed_parts_);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(display, changed_parts_, &count);
    for (int i = 0; i < count; ++i) mirror_->invalidate(rects[i]);
    if (rects) XFree(rects);
  }

  void deliver(bool requested) {
    collect_changes();
    dirty_ = false;
    last_delivery_ = Clock::now();
    next_allowed_ = last_delivery_ + frame_spacing();
    X11Frame frame(current_, size_, requested);
    current_->set_source([this, &frame]() -> std::expected<FrameView, std::string> {
      auto refreshed = mirror_->refresh(settings_.cursor_in_frames);
      if (!refreshed) return std::unexpected(refreshed.error());
      frame.hold(refreshed->owner);
      return refreshed->view;
    });
    if (sink_) sink_->on_frame_arrived(frame);
    current_->clear();
    if (frame.taken()) {
      last_taken_ = last_delivery_;
    } else {
      // Nobody read it (no viewer yet, or the sink was still pacing): its changes
      // stay pending and the frame is offered again, so that a viewer's first
      // request is not left waiting for the next change or the idle frame. At the
      // usual spacing while frames are being read, more slowly while nobody reads.
      dirty_ = true;
      const bool watched = last_taken_ && last_delivery_ - *last_taken_ < WATCHED_PERIOD;
      next_allowed_ = last_delivery_ + (watched ? frame_spacing()
                                                : std::max<std::chrono::nanoseconds>(frame_spacing(), UNTAKEN_OFFER_PERIOD));
    }
  }

  std::shared_ptr<SessionShared> shared_;
  const CaptureSettings settings_;
  std::unique_ptr<FrameSink> sink_;
  Connection connection_;
  ServerFeatures features_;
  RootSize size_;
  std::unique_ptr<ScreenMirror> mirror_;
  Damage damage_ = 0;
  XserverRegion changed_parts_ = 0;
  std::shared_ptr<CurrentFrame> current_ = std::make_shared<CurrentFrame>();
  bool dirty_ = false;
  bool size_changed_ = false;
  Clock::time_point last_delivery_{};
  std::optional<Clock::time_point> last_taken_;
  std::optional<Clock::time_point> last_request_;
  Clock::time_point next_allowed_{};
  int pointer_x_ = -1;
  int pointer_y_ = -1;
};

}  // namespace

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
    // A stop that was asked for is a clean end however long it took: a thread
    // that does not leave in time has its connection broken by the stop, and
    // the lost connection is the stop's own doing.
    if (shared->stop_requested.load()) end_error.reset();
    shared->end_error = std::move(end_error);
    shared->running.store(false);  // under the lock: a frame request waits on it
    if (shared->given_up) shared->left_waiting->remove();
  }
  shared->served.notify_all();
}

}  // namespace corvala::x11
