// Screen capture of the X display named by DISPLAY. Each session owns its own
// connection and capture thread; frames are offered when XDamage reports a
// change, at most one per minimum update interval (plus one at start, one per
// idle second, and again soon after one the sink did not read). While a reader
// asks for frames (request_frame), frames are offered at its requests instead,
// so that the frame a request gets is current rather than up to one interval
// old. The pixels are
// read only when the sink asks, and then only the rectangles that changed, into
// a full-screen copy, with XShm (XGetImage when shared memory is unavailable).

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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/os_error.h"
#include "common/thread_name.h"
#include "platform/cpu_nv12_processor.h"
#include "platform/screen_capture.h"
#include "platform/x11_support.h"

namespace corvala {
namespace {

// Whether no frame holds the copy any more, so that it may be written again.
// The last reader let go with a release; the acquire pairs with it, so that
// its reads of the pixels are over before our writes begin.
template <typename T>
bool held_by_nobody_else(const std::shared_ptr<T>& store) {
  if (store.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a stop waits for the capture thread before breaking its connection.
constexpr auto STOP_WAIT = 300ms;
// How long a session start or a query waits for the X server. Another client
// may hold the server grabbed, or the server may be stopped, for as long as it
// likes, and a capture start runs under the lock that "end" and the host's own
// stop wait for; a server on a busy machine may still take a second or two.
constexpr auto SERVER_WAIT = 3s;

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

PlatformError display_unavailable() {
  return {"cannot open the X display", "XOpenDisplay failed (" + x11::display_name_text() + ")"};
}

PlatformError no_answer() {
  return {"the X server does not answer",
          "no answer within " + std::to_string(std::chrono::milliseconds(SERVER_WAIT).count()) + " ms (" +
              x11::display_name_text() + ")"};
}

// Threads of ours left waiting for a server that did not answer in time. While
// one waits, the server does not serve new connections either (it is grabbed
// or stopped): new work then fails at once instead of leaving one more behind.
class LeftWaiting {
 public:
  bool any() const {
    std::lock_guard lock(mutex_);
    return count_ > 0;
  }
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void remove() {
    std::lock_guard lock(mutex_);
    --count_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
};

// Runs `body` on a thread of its own and waits for it at most SERVER_WAIT;
// none when it did not end by then. A connection that the server has not yet
// accepted cannot be given up, so the thread is left to end whenever the
// server gets to it; `body` must therefore hold nothing of the caller's.
// Without a thread to spare, `body` runs on the caller's, unbounded as it is.
template <typename T>
std::optional<T> run_within_server_wait(const std::shared_ptr<LeftWaiting>& left_waiting,
                                        std::function<T()> body) {
  if (left_waiting->any()) return std::nullopt;
  struct Job {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<T> result;
    bool done = false;
    bool left = false;
  };
  auto job = std::make_shared<Job>();
  std::thread worker;
  try {
    worker = std::thread([job, left_waiting, body] {
      set_current_thread_name("capture-query");
      std::optional<T> result;
      try {
        result = body();
      } catch (...) {
      }
      std::lock_guard lock(job->mutex);
      job->result = std::move(result);
      job->done = true;
      if (job->left) left_waiting->remove();
      job->ended.notify_all();
    });
  } catch (const std::system_error&) {
    return body();
  }
  std::unique_lock lock(job->mutex);
  if (!job->ended.wait_for(lock, SERVER_WAIT, [&] { return job->done; })) {
    job->left = true;
    left_waiting->add();
    worker.detach();
    return std::nullopt;
  }
  lock.unlock();
  worker.join();
  return std::move(job->result);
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

// The pixels of a screen copy: an XShm segment the server reads into, or
// plain memory when shared memory is unavailable. Frames handed out hold it.
struct PixelStore {
  std::uint8_t* data = nullptr;
  std::vector<std::uint8_t> heap;
  XShmSegmentInfo segment{};  // shmaddr set: the pixels are this segment

  PixelStore() = default;
  PixelStore(const PixelStore&) = delete;
  PixelStore& operator=(const PixelStore&) = delete;
  // The X server has detached from the segment by then (ScreenMirror), so a
  // holder may drop it on any thread.
  ~PixelStore() {
    if (segment.shmaddr) shmdt(segment.shmaddr);
  }
};

// A copy of the whole root window, kept current by reading only what changed
// instead of the whole screen for every frame. With XShm the copy is itself the
// shared segment and the server reads whole rows of the changed bands straight
// into place; without it, XGetImage reads the changed rectangles. Frames are
// handed out as shared references to the copy; a refresh while an earlier frame
// is still held goes to another copy (copy on write), so a frame once handed out
// never changes. Copies no frame holds any more are kept and reused: one is
// brought up to date by copying only what changed since it was current.
class ScreenMirror {
 public:
  struct Frame {
    FrameView view;
    std::shared_ptr<const PixelStore> owner;  // keeps `view` valid
  };

  ScreenMirror(Display* display, RootSize size, bool use_shm) : display_(display), size_(size) {
    if (use_shm && rows_land_in_place()) store_ = shared_store();
    if (!store_) store_ = heap_store();
  }
  ~ScreenMirror() {
    for (Spare& spare : spares_) detach(*spare.store);
    detach(*store_);
  }
  ScreenMirror(const ScreenMirror&) = delete;
  ScreenMirror& operator=(const ScreenMirror&) = delete;

  // Marks a rectangle as changed since the last refresh.
  void invalidate(XRectangle rect) {
    if (all_pending_) return;
    if (pending_.size() >= MAX_PENDING_RECTS) pending_ = {bounding_box(pending_)};
    pending_.push_back(rect);
  }
  void invalidate_all() {
    all_pending_ = true;
    pending_.clear();
  }

  // Reads what changed into the copy and draws the cursor over it when asked.
  std::expected<Frame, std::string> refresh(bool with_cursor) {
    std::shared_ptr<PixelStore> previous;
    Spare next;
    if (store_ && !held_by_nobody_else(store_)) {
      // The current copy is held by a frame: continue in one nobody holds.
      next = take_spare();
      previous = std::exchange(store_, next.store);
    }
    const std::vector<XRectangle> to_read = reads();
    if (previous) {
      bring_up_to_date(*previous, next, to_read);
      retire(std::move(previous));
    }
    restore_under_cursor();
    for (Spare& spare : spares_) {
      for (const XRectangle& rect : to_read) spare.mark(rect);
    }
    for (const XRectangle& rect : to_read) {
      if (auto read = store_->segment.shmaddr ? read_rows(rect.y, rect.height) : read_rect(rect); !read) {
        invalidate_all();  // partly refreshed: read everything next time
        return std::unexpected(read.error());
      }
    }
    all_pending_ = false;
    pending_.clear();
    const FrameView view{store_->data, pitch(), size_.width, size_.height};
    if (with_cursor) draw_cursor(view);
    return Frame{view, store_};
  }

 private:
  // More pending rectangles than this are merged into their bounding box.
  static constexpr std::size_t MAX_PENDING_RECTS = 256;
  // More rectangles than this are read as horizontal bands.
  static constexpr std::size_t MAX_READS = 16;

  // Copies of the screen that were current once: `stale` lists what changed
  // since then (everything when `all_stale`).
  struct Spare {
    std::shared_ptr<PixelStore> store;
    std::vector<XRectangle> stale;
    bool all_stale = false;

    void mark(const XRectangle& rect) {
      if (all_stale) return;
      if (stale.size() >= MAX_PENDING_RECTS) {
        all_stale = true;
        stale.clear();
        return;
      }
      stale.push_back(rect);
    }
  };
  // Copies kept besides the current one: one is enough while a reader holds the
  // newest frame. A third, made while frames are read at once by two readers, is
  // given up again so that it does not stay resident (8 MB at 1920x1080).
  static constexpr std::size_t MAX_SPARES = 1;

  std::size_t pitch() const { return std::size_t{size_.width} * 4; }
  std::size_t bytes() const { return pitch() * size_.height; }

  // A spare copy no frame holds, else a new one.
  Spare take_spare() {
    auto free = std::find_if(spares_.begin(), spares_.end(), [](const Spare& s) { return held_by_nobody_else(s.store); });
    if (free != spares_.end()) {
      Spare next = std::move(*free);
      spares_.erase(free);
      return next;
    }
    Spare next;
    next.store = store_->segment.shmaddr ? shared_store() : nullptr;
    if (!next.store) next.store = heap_store();
    next.all_stale = true;
    return next;
  }

  // Copies into `next` what changed since it was current, from the copy that
  // was current until now, except what is about to be read anyway.
  void bring_up_to_date(const PixelStore& from, const Spare& next, const std::vector<XRectangle>& to_read) const {
    const auto read_anyway = [&](const XRectangle& r) {
      return std::any_of(to_read.begin(), to_read.end(), [&](const XRectangle& read) {
        return read.x <= r.x && read.y <= r.y && read.x + int{read.width} >= r.x + int{r.width} &&
               read.y + int{read.height} >= r.y + int{r.height};
      });
    };
    const XRectangle screen{0, 0, static_cast<unsigned short>(size_.width), static_cast<unsigned short>(size_.height)};
    const std::vector<XRectangle> everything{screen};
    for (const XRectangle& rect : next.all_stale ? everything : next.stale) {
      const auto box = clipped(rect);
      if (box && !read_anyway(*box)) copy_rows(from, *next.store, *box);
    }
  }

  // Keeps the copy that was current as a spare (with the cursor drawn in, when
  // it is), and gives up the oldest spare beyond MAX_SPARES.
  void retire(std::shared_ptr<PixelStore> previous) {
    Spare spare{std::move(previous), {}, false};
    if (!under_cursor_.empty()) spare.stale.push_back(cursor_box_);
    if (spares_.size() >= MAX_SPARES) {
      detach(*spares_.front().store);  // its holders keep their mapping
      spares_.erase(spares_.begin());
    }
    spares_.push_back(std::move(spare));
  }

  void copy_rows(const PixelStore& from, PixelStore& to, const XRectangle& box) const {
    const std::size_t offset = pitch() * box.y + std::size_t(box.x) * 4;
    const std::size_t row_bytes = std::size_t{box.width} * 4;
    for (unsigned row = 0; row < box.height; ++row) {
      std::memcpy(to.data + offset + pitch() * row, from.data + offset + pitch() * row, row_bytes);
    }
  }

  // The part of `r` on the screen; none when it is off screen.
  std::optional<XRectangle> clipped(const XRectangle& r) const {
    const int left = std::max<int>(r.x, 0), top = std::max<int>(r.y, 0);
    const int right = std::min<int>(r.x + int{r.width}, static_cast<int>(size_.width));
    const int bottom = std::min<int>(r.y + int{r.height}, static_cast<int>(size_.height));
    if (right <= left || bottom <= top) return std::nullopt;
    return XRectangle{static_cast<short>(left), static_cast<short>(top), static_cast<unsigned short>(right - left),
                      static_cast<unsigned short>(bottom - top)};
  }

  std::shared_ptr<PixelStore> heap_store() const {
    auto store = std::make_shared<PixelStore>();
    store->heap.resize(bytes());
    store->data = store->heap.data();
    return store;
  }

  // A segment of the screen's size that the server has attached; null when that fails.
  std::shared_ptr<PixelStore> shared_store() const {
    auto store = std::make_shared<PixelStore>();
    XShmSegmentInfo& segment = store->segment;
    segment.shmid = shmget(IPC_PRIVATE, bytes(), IPC_CREAT | 0600);
    if (segment.shmid < 0) return nullptr;
    void* address = shmat(segment.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(segment.shmid, IPC_RMID, nullptr);
      return nullptr;
    }
    segment.shmaddr = static_cast<char*>(address);
    segment.readOnly = False;
    x11::clear_error();
    const bool attached = XShmAttach(display_, &segment) && (XSync(display_, False), x11::last_error() == 0);
    shmctl(segment.shmid, IPC_RMID, nullptr);  // freed once both sides detach
    if (!attached) return nullptr;
    store->data = reinterpret_cast<std::uint8_t*>(segment.shmaddr);
    return store;
  }

  // Whether the server writes rows exactly as the copy lays them out.
  bool rows_land_in_place() const {
    const int screen = DefaultScreen(display_);
    XShmSegmentInfo unused{};
    XImage* image = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                                    nullptr, &unused, size_.width, 1);
    if (!image) return false;
    const bool in_place = image->bits_per_pixel == 32 && static_cast<std::size_t>(image->bytes_per_line) == pitch();
    XDestroyImage(image);
    return in_place;
  }

  void detach(PixelStore& store) const {
    if (store.segment.shmaddr) XShmDetach(display_, &store.segment);
    XSync(display_, False);
  }

  static XRectangle bounding_box(const std::vector<XRectangle>& rects) {
    int left = rects.front().x, top = rects.front().y, right = left, bottom = top;
    for (const XRectangle& r : rects) {
      left = std::min<int>(left, r.x);
      top = std::min<int>(top, r.y);
      right = std::max(right, r.x + int{r.width});
      bottom = std::max(bottom, r.y + int{r.height});
    }
    return {static_cast<short>(left), static_cast<short>(top), static_cast<unsigned short>(right - left),
            static_cast<unsigned short>(bottom - top)};
  }

  // Merges rectangles that share rows into one box per band, top to bottom.
  static std::vector<XRectangle> bands(std::vector<XRectangle> rects) {
    std::sort(rects.begin(), rects.end(), [](const XRectangle& a, const XRectangle& b) { return a.y < b.y; });
    std::vector<XRectangle> merged;
    for (const XRectangle& r : rects) {
      if (!merged.empty() && r.y <= merged.back().y + int{merged.back().height}) {
        merged.back() = bounding_box({merged.back(), r});
      } else {
        merged.push_back(r);
      }
    }
    return merged;
  }

  // What to read, clipped to the screen: the whole screen when everything is
  // pending or most of it changed; with XShm, the bands of rows that changed;
  // else the changed rectangles, merged into bands when there are many.
  std::vector<XRectangle> reads() const {
    const XRectangle screen{0, 0, static_cast<unsigned short>(size_.width), static_cast<unsigned short>(size_.height)};
    if (all_pending_) return {screen};
    std::vector<XRectangle> clipped;
    std::uint64_t area = 0;
    for (const XRectangle& r : pending_) {
      const auto box = this->clipped(r);
      if (!box) continue;
      clipped.push_back(*box);
      area += std::uint64_t{box->width} * box->height;
    }
    if (area * 2 > std::uint64_t{size_.width} * size_.height) return {screen};
    if (store_->segment.shmaddr) return bands(std::move(clipped));
    if (clipped.size() <= MAX_READS) return clipped;
    auto merged = bands(std::move(clipped));
    if (merged.size() > MAX_READS) return {bounding_box(merged)};
    return merged;
  }

  // Whole rows into their place in the segment: the server writes them packed,
  // which is the copy's own layout.
  std::expected<void, std::string> read_rows(int top, unsigned rows) {
    const int screen = DefaultScreen(display_);
    XImage* image = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                                    reinterpret_cast<char*>(store_->data + pitch() * top), &store_->segment,
                                    size_.width, rows);
    if (!image) return std::unexpected(std::string("XShmCreateImage failed"));
    x11::clear_error();
    const bool read = XShmGetImage(display_, DefaultRootWindow(display_), image, 0, top, AllPlanes);
    image->data = nullptr;  // the segment is not the image's to free
    XDestroyImage(image);
    if (!read) return std::unexpected("XShmGetImage failed (X error " + std::to_string(x11::last_error()) + ")");
    return {};
  }

  std::expected<void, std::string> read_rect(const XRectangle& rect) {
    x11::clear_error();
    XImage* image =
        XGetImage(display_, DefaultRootWindow(display_), rect.x, rect.y, rect.width, rect.height, AllPlanes, ZPixmap);
    if (!image) return std::unexpected("XGetImage failed (X error " + std::to_string(x11::last_error()) + ")");
    if (image->bits_per_pixel != 32) {
      XDestroyImage(image);
      return std::unexpected(std::string("the X server returned a non 32-bit image"));
    }
    const std::size_t row_bytes = std::size_t{rect.width} * 4;
    const auto in_pitch = static_cast<std::size_t>(image->bytes_per_line);
    const auto* in = reinterpret_cast<const std::uint8_t*>(image->data);
    std::uint8_t* out = store_->data + pitch() * rect.y + std::size_t(rect.x) * 4;
    for (unsigned row = 0; row < rect.height; ++row) std::memcpy(out + pitch() * row, in + in_pitch * row, row_bytes);
    XDestroyImage(image);
    return {};
  }

  // Blends the current cursor image (premultiplied ARGB) over the frame, first
  // keeping the pixels it covers for restore_under_cursor().
  void draw_cursor(const FrameView& frame) {
    XFixesCursorImage* cursor = XFixesGetCursorImage(display_);
    if (!cursor) return;
    const long left = long{cursor->x} - cursor->xhot;
    const long top = long{cursor->y} - cursor->yhot;
    const long x0 = std::max(left, 0L), y0 = std::max(top, 0L);
    const long x1 = std::min(left + long{cursor->width}, long{frame.width});
    const long y1 = std::min(top + long{cursor->height}, long{frame.height});
    if (x1 > x0 && y1 > y0) {
      cursor_box_ = {static_cast<short>(x0), static_cast<short>(y0), static_cast<unsigned short>(x1 - x0),
                     static_cast<unsigned short>(y1 - y0)};
      copy_box(cursor_box_, true);
    }
    auto* pixels = const_cast<std::uint8_t*>(frame.data);
    for (long y = y0; y < y1; ++y) {
      for (long x = x0; x < x1; ++x) {
        const auto argb = static_cast<std::uint32_t>(cursor->pixels[(y - top) * cursor->width + (x - left)]);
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

  void restore_under_cursor() {
    if (under_cursor_.empty()) return;
    copy_box(cursor_box_, false);
    under_cursor_.clear();
  }

  // Saves the box's pixels into under_cursor_, or puts them back.
  void copy_box(const XRectangle& box, bool save) {
    const std::size_t row_bytes = std::size_t{box.width} * 4;
    if (save) under_cursor_.resize(row_bytes * box.height);
    for (unsigned row = 0; row < box.height; ++row) {
      std::uint8_t* screen = store_->data + pitch() * (box.y + row) + std::size_t(box.x) * 4;
      std::uint8_t* kept = under_cursor_.data() + row_bytes * row;
      if (save) {
        std::memcpy(kept, screen, row_bytes);
      } else {
        std::memcpy(screen, kept, row_bytes);
      }
    }
  }

  Display* display_;
  RootSize size_;
  std::shared_ptr<PixelStore> store_;
  std::vector<Spare> spares_;
  bool all_pending_ = true;
  std::vector<XRectangle> pending_;
  XRectangle cursor_box_{};
  std::vector<std::uint8_t> under_cursor_;  // the pixels under the drawn cursor; empty when none
};

// A frame of the mirror; it holds the pixels it shows, so they outlive the delivery unchanged.
class ViewMapping : public MappedFrame {
 public:
  ViewMapping(const FrameView& view, std::shared_ptr<const PixelStore> owner)
      : view_(view), owner_(std::move(owner)) {}
  const std::uint8_t* data() const override { return view_.data; }
  std::size_t row_pitch() const override { return view_.pitch; }
  std::uint32_t width() const override { return view_.width; }
  std::uint32_t height() const override { return view_.height; }
  std::shared_ptr<const void> pixel_owner() const override { return owner_; }

 private:
  FrameView view_;
  std::shared_ptr<const PixelStore> owner_;
};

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
    return std::make_unique<ViewMapping>((*snapshot)->view, owner_);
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

// State shared by a session handle and its capture thread.
struct SessionShared {
  std::atomic<bool> running{true};
  // Set before the stop event is signalled. The capture thread reads it before
  // every delivery: while the screen keeps changing it may never wait on the event.
  std::atomic<bool> stop_requested{false};
  std::mutex mutex;
  std::optional<PlatformError> end_error;
  // Set (under `mutex`) when the start gave the thread up for a server that
  // did not answer: the thread counts itself out of `left_waiting` as it ends.
  std::shared_ptr<LeftWaiting> left_waiting;
  bool given_up = false;
  int stop_fd = -1;
  // The capture thread's connection while it is open (under `mutex`): a stop
  // breaks it when the thread waits on a server that does not answer.
  x11::Connection* connection = nullptr;
  // Frame requests: `asked` counts them, `answered` is the count the capture
  // thread had seen when it last finished serving them (both under `mutex`).
  // wake_fd tells the thread that `asked` moved.
  int wake_fd = -1;
  std::uint64_t asked = 0;
  std::uint64_t answered = 0;
  std::condition_variable served;

  ~SessionShared() {
    if (stop_fd >= 0) ::close(stop_fd);
    if (wake_fd >= 0) ::close(wake_fd);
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
    return {"the connection to the X server was lost", "X I/O error on " + x11::display_name_text()};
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
  x11::Connection connection_;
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
      {
        // A thread waiting for a reply cannot see the stop event: another
        // client may hold the server grabbed for as long as it likes.
        std::unique_lock lock(shared_->mutex);
        if (!shared_->served.wait_for(lock, STOP_WAIT, [&] { return !shared_->running.load(); }) &&
            shared_->connection) {
          shared_->connection->interrupt();
        }
      }
      thread_.join();
    }
    std::lock_guard lock(shared_->mutex);
    if (shared_->end_error) return std::unexpected(*shared_->end_error);
    return {};
  }

  void request_frame(std::chrono::nanoseconds wait) override {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->running.load()) return;
    const std::uint64_t ticket = ++shared_->asked;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(shared_->wake_fd, &one, sizeof one);
    shared_->served.wait_for(lock, wait, [&] { return shared_->answered >= ticket || !shared_->running.load(); });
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
    return ask_server<Result>(std::unexpected(no_answer()), std::unexpected(display_unavailable()),
                              [](Display* display) -> Result {
                                return MonitorId{static_cast<std::uint64_t>(DefaultScreen(display))};
                              });
  }

  std::uint32_t monitor_width(MonitorId) override {
    return ask_server<std::uint32_t>(0, 0, [](Display* display) { return root_size(display).width; });
  }

  std::uint32_t monitor_height(MonitorId) override {
    return ask_server<std::uint32_t>(0, 0, [](Display* display) { return root_size(display).height; });
  }

  // The component runtime does not exist here.
  std::expected<void, StepError> increment_mta_usage() override { return {}; }
  void decrement_mta_usage() override {}
  std::expected<void, StepError> ro_initialize() override { return {}; }
  void ro_uninitialize() override {}

  std::expected<bool, PlatformError> capture_contract_present() override { return true; }

  std::expected<bool, PlatformError> capture_supported() override {
    using Result = std::expected<bool, PlatformError>;
    return ask_server<Result>(std::unexpected(no_answer()), false,
                              [](Display* display) -> Result { return root_format_problem(display).empty(); });
  }

  std::expected<bool, PlatformError> property_present(CaptureProperty property) override {
    using Result = std::expected<bool, PlatformError>;
    if (property == CaptureProperty::Border || property == CaptureProperty::MinUpdateInterval) return true;
    return ask_server<Result>(std::unexpected(no_answer()), std::unexpected(display_unavailable()),
                              [property](Display* display) -> Result {
                                const auto features = query_features(display);
                                return property == CaptureProperty::Cursor ? features.fixes : features.damage;
                              });
  }

  std::expected<std::unique_ptr<CaptureSession>, CaptureStartError> start(
      MonitorId, const CaptureSettings& settings, std::unique_ptr<FrameSink> sink) override {
    auto shared = std::make_shared<SessionShared>();
    shared->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    shared->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared->stop_fd < 0 || shared->wake_fd < 0) {
      return std::unexpected(CaptureStartError{CaptureStartFailure::Other,
                                               {"cannot create the capture stop event", os_error_text(errno)}});
    }
    if (left_waiting_->any()) return std::unexpected(CaptureStartError{CaptureStartFailure::Other, no_answer()});
    shared->left_waiting = left_waiting_;
    std::promise<std::expected<void, CaptureStartError>> ready;
    auto started = ready.get_future();
    std::thread thread;
    try {
      thread = std::thread(capture_thread, shared, settings, std::move(sink), std::move(ready));
    } catch (const std::system_error& error) {
      return std::unexpected(
          CaptureStartError{CaptureStartFailure::Other, {"cannot start the capture thread", error.what()}});
    }
    if (started.wait_for(SERVER_WAIT) != std::future_status::ready && give_up(*shared)) {
      thread.detach();
      return std::unexpected(CaptureStartError{CaptureStartFailure::Other, no_answer()});
    }
    auto result = started.get();
    if (!result) {
      thread.join();
      return std::unexpected(result.error());
    }
    return std::make_unique<X11CaptureSession>(std::move(shared), std::move(thread));
  }

 private:
  // Runs `body` on a fresh connection within the server wait: `unanswered`
  // when the server did not answer in time, `closed` when the display cannot
  // be opened.
  template <typename T, typename Body>
  T ask_server(T unanswered, T closed, Body body) {
    auto answer = run_within_server_wait<T>(left_waiting_, [closed = std::move(closed), body] {
      return with_display<T>(closed, body);
    });
    return answer ? std::move(*answer) : std::move(unanswered);
  }

  // Leaves a capture thread that has not set up within the server wait to end
  // by itself once the server answers; false when it has ended meanwhile.
  bool give_up(SessionShared& shared) {
    shared.stop_requested.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(shared.stop_fd, &one, sizeof one);
    std::lock_guard lock(shared.mutex);
    if (!shared.running.load()) return false;
    shared.given_up = true;
    left_waiting_->add();
    return true;
  }

  const std::shared_ptr<LeftWaiting> left_waiting_ = std::make_shared<LeftWaiting>();
};

}  // namespace

std::shared_ptr<ScreenCapture> create_x11_screen_capture() { return std::make_shared<X11ScreenCapture>(); }

}  // namespace corvala
