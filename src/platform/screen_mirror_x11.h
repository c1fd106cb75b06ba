#pragma once

// A copy of the X screen kept current by reading only what changed (only
// src/platform includes this).

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cpu_nv12_processor.h"
#include "platform/x11_screen.h"

namespace corvala::x11 {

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
  ~PixelStore();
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

  ScreenMirror(Display* display, RootSize size, bool use_shm);
  ~ScreenMirror();
  ScreenMirror(const ScreenMirror&) = delete;
  ScreenMirror& operator=(const ScreenMirror&) = delete;

  // Marks a rectangle as changed since the last refresh.
  void invalidate(XRectangle rect);
  void invalidate_all();

  // Reads what changed into the copy and draws the cursor over it when asked.
  std::expected<Frame, std::string> refresh(bool with_cursor);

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
  Spare take_spare();

  // Copies into `next` what changed since it was current, from the copy that
  // was current until now, except what is about to be read anyway.
  void bring_up_to_date(const PixelStore& from, const Spare& next, const std::vector<XRectangle>& to_read) const;

  // Keeps the copy that was current as a spare (with the cursor drawn in, when
  // it is), and gives up the oldest spare beyond MAX_SPARES.
  void retire(std::shared_ptr<PixelStore> previous);

  void copy_rows(const PixelStore& from, PixelStore& to, const XRectangle& box) const;

  // The part of `r` on the screen; none when it is off screen.
  std::optional<XRectangle> clipped(const XRectangle& r) const;

  std::shared_ptr<PixelStore> heap_store() const;

  // A segment of the screen's size that the server has attached; null when that fails.
  std::shared_ptr<PixelStore> shared_store() const;

  // Whether the server writes rows exactly as the copy lays them out.
  bool rows_land_in_place() const;

  void detach(PixelStore& store) const;

  static XRectangle bounding_box(const std::vector<XRectangle>& rects);

  // Merges rectangles that share rows into one box per band, top to bottom.
  static std::vector<XRectangle> bands(std::vector<XRectangle> rects);

  // What to read, clipped to the screen: the whole screen when everything is
  // pending or most of it changed; with XShm, the bands of rows that changed;
  // else the changed rectangles, merged into bands when there are many.
  std::vector<XRectangle> reads() const;

  // Whole rows into their place in the segment: the server writes them packed,
  // which is the copy's own layout.
  std::expected<void, std::string> read_rows(int top, unsigned rows);

  std::expected<void, std::string> read_rect(const XRectangle& rect);

  // Blends the current cursor image (premultiplied ARGB) over the frame, first
  // keeping the pixels it covers for restore_under_cursor().
  void draw_cursor(const FrameView& frame);

  void restore_under_cursor();

  // Saves the box's pixels into under_cursor_, or puts them back.
  void copy_box(const XRectangle& box, bool save);

  Display* display_;
  RootSize size_;
  std::shared_ptr<PixelStore> store_;
  std::vector<Spare> spares_;
  bool all_pending_ = true;
  std::vector<XRectangle> pending_;
  XRectangle cursor_box_{};
  std::vector<std::uint8_t> under_cursor_;  // the pixels under the drawn cursor; empty when none
};

}  // namespace corvala::x11
