#pragma once

// The BGRA-to-NV12 video processor done on the CPU: every build step keeps its
// own checkpoint, "blt" scales by area averaging and converts with bgra_to_nv12,
// and the staging copy has a padded row pitch like a mapped GPU texture.
// Shared by the X11 capture and the test double.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/screen_capture.h"

namespace corvala {

// BGRA rows of one frame, `pitch` bytes apart.
struct FrameView {
  const std::uint8_t* data = nullptr;
  std::size_t pitch = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The CPU mapping of a view whose pixels `owner` keeps valid: a capture hands
// out its own store this way, without a copy.
class FrameViewMapping : public MappedFrame {
 public:
  FrameViewMapping(const FrameView& view, std::shared_ptr<const void> owner)
      : view_(view), owner_(std::move(owner)) {}
  const std::uint8_t* data() const override { return view_.data; }
  std::size_t row_pitch() const override { return view_.pitch; }
  std::uint32_t width() const override { return view_.width; }
  std::uint32_t height() const override { return view_.height; }
  std::shared_ptr<const void> pixel_owner() const override { return owner_; }

 private:
  FrameView view_;
  std::shared_ptr<const void> owner_;
};

// The frame a capture session is delivering right now, shared with the video
// processors of that session. The pixels are valid only between set() and clear(),
// so an input view made for one frame is refused after the next. A session that
// reads its pixels only on demand sets a source instead: the first get() calls it.
class CurrentFrame {
 public:
  using Source = std::function<std::expected<FrameView, std::string>()>;
  struct Snapshot {
    FrameView view;
    std::uint64_t generation = 0;
  };

  void set(const FrameView& view);
  void set_source(Source source);
  void clear();
  // The frame's pixels; nullopt when no frame is being delivered, the source's
  // error when reading them failed.
  std::optional<std::expected<Snapshot, std::string>> get() const;
  bool is_current(std::uint64_t generation) const;

 private:
  mutable std::mutex mutex_;
  mutable std::optional<std::expected<FrameView, std::string>> view_;
  mutable Source source_;
  std::uint64_t generation_ = 0;
};

// Scales BGRA rows to `out_width` x `out_height` packed BGRA: each output pixel is
// the average of the source pixels its area covers (at least one), so a
// downscale is a box filter, an upscale a nearest-neighbour copy and equal sizes
// a plain row copy.
void scale_bgra_area_average(const FrameView& source, std::uint32_t out_width, std::uint32_t out_height,
                             std::vector<std::uint8_t>& out);

inline constexpr std::uint32_t BGRA_INPUT_FLAG = 0x1;
inline constexpr std::uint32_t NV12_OUTPUT_FLAG = 0x2;
inline constexpr std::uint32_t E_INVALIDARG_CODE = 0x80070057u;
inline constexpr std::uint32_t E_OUTOFMEMORY_CODE = 0x8007000Eu;

class CpuNv12VideoProcessor : public Nv12VideoProcessor {
 public:
  // `staging_pitch_alignment`: the staging row pitch is the output width rounded
  // up to this (a power of two or any positive value) plus `staging_pitch_extra`.
  CpuNv12VideoProcessor(std::shared_ptr<const CurrentFrame> frame, std::size_t staging_pitch_alignment,
                        std::size_t staging_pitch_extra = 0);

  std::expected<void, StepError> cast_video_device() override;
  std::expected<void, StepError> cast_video_context() override;
  std::expected<void, StepError> create_enumerator(std::uint32_t input_width, std::uint32_t input_height,
                                                   std::uint32_t output_width,
                                                   std::uint32_t output_height) override;
  std::expected<std::uint32_t, StepError> check_bgra_format() override;
  std::expected<std::uint32_t, StepError> check_nv12_format() override;
  std::expected<void, StepError> create_processor() override;
  std::expected<bool, StepError> create_output_texture() override;
  std::expected<bool, StepError> create_output_view() override;
  std::expected<bool, StepError> create_staging_texture() override;
  std::expected<bool, StepError> create_input_view() override;
  void set_stream_frame_format_progressive() override;
  std::expected<void, StepError> blt() override;
  void copy_output_to_staging_and_flush() override;
  std::expected<Nv12Mapping, StepError> map_staging() override;
  void unmap_staging() override;

  std::size_t staging_pitch() const { return staging_pitch_; }

 private:
  std::shared_ptr<const CurrentFrame> frame_;
  std::size_t staging_alignment_;
  std::size_t staging_extra_;
  bool enumerator_ = false;
  bool processor_ = false;
  std::uint32_t out_width_ = 0;
  std::uint32_t out_height_ = 0;
  std::vector<std::uint8_t> output_;  // packed NV12, pitch = out_width_
  bool output_view_ = false;
  std::vector<std::uint8_t> staging_;
  std::size_t staging_pitch_ = 0;
  bool mapped_ = false;
  std::optional<std::uint64_t> input_view_;  // generation of the frame it was made for
  std::vector<std::uint8_t> scaled_;
};

}  // namespace corvala
