#include "platform/screen_mirror_x11.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "platform/x11_support.h"

namespace corvala::x11 {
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

}  // namespace

PixelStore::~PixelStore() {
  if (segment.shmaddr) shmdt(segment.shmaddr);
}

ScreenMirror::ScreenMirror(Display* display, RootSize size, bool use_shm) : display_(display), size_(size) {
  if (use_shm && rows_land_in_place()) store_ = shared_store();
  if (!store_) store_ = heap_store();
}

ScreenMirror::~ScreenMirror() {
  for (Spare& spare : spares_) detach(*spare.store);
  detach(*store_);
}

void ScreenMirror::invalidate(XRectangle rect) {
  if (all_pending_) return;
  if (pending_.size() >= MAX_PENDING_RECTS) pending_ = {bounding_box(pending_)};
  pending_.push_back(rect);
}

void ScreenMirror::invalidate_all() {
  all_pending_ = true;
  pending_.clear();
}

std::expected<ScreenMirror::Frame, std::string> ScreenMirror::refresh(bool with_cursor) {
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

ScreenMirror::Spare ScreenMirror::take_spare() {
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

void ScreenMirror::bring_up_to_date(const PixelStore& from, const Spare& next,
                                    const std::vector<XRectangle>& to_read) const {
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

void ScreenMirror::retire(std::shared_ptr<PixelStore> previous) {
  Spare spare{std::move(previous), {}, false};
  if (!under_cursor_.empty()) spare.stale.push_back(cursor_box_);
  if (spares_.size() >= MAX_SPARES) {
    detach(*spares_.front().store);  // its holders keep their mapping
    spares_.erase(spares_.begin());
  }
  spares_.push_back(std::move(spare));
}

void ScreenMirror::copy_rows(const PixelStore& from, PixelStore& to, const XRectangle& box) const {
  const std::size_t offset = pitch() * box.y + std::size_t(box.x) * 4;
  const std::size_t row_bytes = std::size_t{box.width} * 4;
  for (unsigned row = 0; row < box.height; ++row) {
    std::memcpy(to.data + offset + pitch() * row, from.data + offset + pitch() * row, row_bytes);
  }
}

std::optional<XRectangle> ScreenMirror::clipped(const XRectangle& r) const {
  const int left = std::max<int>(r.x, 0), top = std::max<int>(r.y, 0);
  const int right = std::min<int>(r.x + int{r.width}, static_cast<int>(size_.width));
  const int bottom = std::min<int>(r.y + int{r.height}, static_cast<int>(size_.height));
  if (right <= left || bottom <= top) return std::nullopt;
  return XRectangle{static_cast<short>(left), static_cast<short>(top), static_cast<unsigned short>(right - left),
                    static_cast<unsigned short>(bottom - top)};
}

std::shared_ptr<PixelStore> ScreenMirror::heap_store() const {
  auto store = std::make_shared<PixelStore>();
  store->heap.resize(bytes());
  store->data = store->heap.data();
  return store;
}

std::shared_ptr<PixelStore> ScreenMirror::shared_store() const {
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
  clear_error();
  const bool attached = XShmAttach(display_, &segment) && (XSync(display_, False), last_error() == 0);
  shmctl(segment.shmid, IPC_RMID, nullptr);  // freed once both sides detach
  if (!attached) return nullptr;
  store->data = reinterpret_cast<std::uint8_t*>(segment.shmaddr);
  return store;
}

bool ScreenMirror::rows_land_in_place() const {
  const int screen = DefaultScreen(display_);
  XShmSegmentInfo unused{};
  XImage* image = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                                  nullptr, &unused, size_.width, 1);
  if (!image) return false;
  const bool in_place = image->bits_per_pixel == 32 && static_cast<std::size_t>(image->bytes_per_line) == pitch();
  XDestroyImage(image);
  return in_place;
}

void ScreenMirror::detach(PixelStore& store) const {
  if (store.segment.shmaddr) XShmDetach(display_, &store.segment);
  XSync(display_, False);
}

XRectangle ScreenMirror::bounding_box(const std::vector<XRectangle>& rects) {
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

std::vector<XRectangle> ScreenMirror::bands(std::vector<XRectangle> rects) {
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

std::vector<XRectangle> ScreenMirror::reads() const {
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

std::expected<void, std::string> ScreenMirror::read_rows(int top, unsigned rows) {
  const int screen = DefaultScreen(display_);
  XImage* image = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                                  reinterpret_cast<char*>(store_->data + pitch() * top), &store_->segment,
                                  size_.width, rows);
  if (!image) return std::unexpected(std::string("XShmCreateImage failed"));
  clear_error();
  const bool read = XShmGetImage(display_, DefaultRootWindow(display_), image, 0, top, AllPlanes);
  image->data = nullptr;  // the segment is not the image's to free
  XDestroyImage(image);
  if (!read) return std::unexpected("XShmGetImage failed (X error " + std::to_string(last_error()) + ")");
  return {};
}

std::expected<void, std::string> ScreenMirror::read_rect(const XRectangle& rect) {
  clear_error();
  XImage* image =
      XGetImage(display_, DefaultRootWindow(display_), rect.x, rect.y, rect.width, rect.height, AllPlanes, ZPixmap);
  if (!image) return std::unexpected("XGetImage failed (X error " + std::to_string(last_error()) + ")");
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

void ScreenMirror::draw_cursor(const FrameView& frame) {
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

void ScreenMirror::restore_under_cursor() {
  if (under_cursor_.empty()) return;
  copy_box(cursor_box_, false);
  under_cursor_.clear();
}

void ScreenMirror::copy_box(const XRectangle& box, bool save) {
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

}  // namespace corvala::x11
