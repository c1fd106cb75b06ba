#include "platform/cpu_nv12_processor.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/bgra_to_nv12.h"

namespace corvala {

void CurrentFrame::set(const FrameView& view) {
  std::lock_guard lock(mutex_);
  view_ = view;
  source_ = nullptr;
  ++generation_;
}

void CurrentFrame::set_source(Source source) {
  std::lock_guard lock(mutex_);
  view_.reset();
  source_ = std::move(source);
  ++generation_;
}

void CurrentFrame::clear() {
  std::lock_guard lock(mutex_);
  view_.reset();
  source_ = nullptr;
  ++generation_;
}

std::optional<std::expected<CurrentFrame::Snapshot, std::string>> CurrentFrame::get() const {
  std::lock_guard lock(mutex_);
  if (!view_ && source_) {
    view_ = source_();
    source_ = nullptr;
  }
  if (!view_) return std::nullopt;
  if (!*view_) return std::unexpected(view_->error());
  return Snapshot{**view_, generation_};
}

bool CurrentFrame::is_current(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return view_.has_value() && generation_ == generation;
}

namespace {

struct Span {
  std::uint32_t begin;
  std::uint32_t end;
};

// The source range covered by each output index.
std::vector<Span> area_spans(std::uint32_t source, std::uint32_t output) {
  std::vector<Span> spans(output);
  for (std::uint32_t o = 0; o < output; ++o) {
    auto begin = static_cast<std::uint32_t>(std::uint64_t{o} * source / output);
    auto end = static_cast<std::uint32_t>(std::uint64_t{o + 1} * source / output);
    spans[o] = {begin, std::max(end, begin + 1)};
  }
  return spans;
}

}  // namespace

void scale_bgra_area_average(const FrameView& source, std::uint32_t out_width, std::uint32_t out_height,
                             std::vector<std::uint8_t>& out) {
  const std::size_t out_row = std::size_t{out_width} * 4;
  out.resize(out_row * out_height);
  if (out.empty() || source.width == 0 || source.height == 0) return;
  if (source.width == out_width && source.height == out_height) {
    for (std::uint32_t y = 0; y < out_height; ++y) {
      std::memcpy(out.data() + out_row * y, source.data + source.pitch * y, out_row);
    }
    return;
  }
  const auto columns = area_spans(source.width, out_width);
  const auto rows = area_spans(source.height, out_height);
  for (std::uint32_t y = 0; y < out_height; ++y) {
    std::uint8_t* dest = out.data() + out_row * y;
    for (std::uint32_t x = 0; x < out_width; ++x) {
      std::uint32_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t sy = rows[y].begin; sy < rows[y].end; ++sy) {
        const std::uint8_t* row = source.data + source.pitch * sy;
        for (std::uint32_t sx = columns[x].begin; sx < columns[x].end; ++sx) {
          for (int c = 0; c < 4; ++c) sum[c] += row[std::size_t{sx} * 4 + c];
        }
      }
      const std::uint32_t count = (rows[y].end - rows[y].begin) * (columns[x].end - columns[x].begin);
      for (int c = 0; c < 4; ++c) dest[std::size_t{x} * 4 + c] = static_cast<std::uint8_t>((sum[c] + count / 2) / count);
    }
  }
}

CpuNv12VideoProcessor::CpuNv12VideoProcessor(std::shared_ptr<const CurrentFrame> frame,
                                             std::size_t staging_pitch_alignment,
                                             std::size_t staging_pitch_extra)
    : frame_(std::move(frame)),
      staging_alignment_(std::max<std::size_t>(staging_pitch_alignment, 1)),
      staging_extra_(staging_pitch_extra) {}

std::expected<void, StepError> CpuNv12VideoProcessor::cast_video_device() { return {}; }
std::expected<void, StepError> CpuNv12VideoProcessor::cast_video_context() { return {}; }

std::expected<void, StepError> CpuNv12VideoProcessor::create_enumerator(std::uint32_t input_width,
                                                                        std::uint32_t input_height,
                                                                        std::uint32_t output_width,
                                                                        std::uint32_t output_height) {
  if (input_width == 0 || input_height == 0 || output_width == 0 || output_height == 0) {
    return std::unexpected(StepError{E_INVALIDARG_CODE, "video processor sizes must not be zero"});
  }
  if (output_width % 2 != 0 || output_height % 2 != 0) {
    return std::unexpected(StepError{E_INVALIDARG_CODE, "NV12 output sizes must be even"});
  }
  out_width_ = output_width;
  out_height_ = output_height;
  enumerator_ = true;
  return {};
}

std::expected<std::uint32_t, StepError> CpuNv12VideoProcessor::check_bgra_format() {
  if (!enumerator_) return std::unexpected(StepError{E_POINTER_CODE, "no video processor enumerator"});
  return BGRA_INPUT_FLAG;
}

std::expected<std::uint32_t, StepError> CpuNv12VideoProcessor::check_nv12_format() {
  if (!enumerator_) return std::unexpected(StepError{E_POINTER_CODE, "no video processor enumerator"});
  return NV12_OUTPUT_FLAG;
}

std::expected<void, StepError> CpuNv12VideoProcessor::create_processor() {
  if (!enumerator_) return std::unexpected(StepError{E_POINTER_CODE, "no video processor enumerator"});
  processor_ = true;
  return {};
}

std::expected<bool, StepError> CpuNv12VideoProcessor::create_output_texture() {
  if (!enumerator_) return std::unexpected(StepError{E_POINTER_CODE, "no video processor enumerator"});
  try {
    output_.assign(std::size_t{out_width_} * out_height_ * 3 / 2, 0);
  } catch (const std::bad_alloc&) {
    return std::unexpected(StepError{E_OUTOFMEMORY_CODE, "out of memory for the NV12 output"});
  }
  return true;
}

std::expected<bool, StepError> CpuNv12VideoProcessor::create_output_view() {
  if (output_.empty()) return std::unexpected(StepError{E_INVALIDARG_CODE, "no NV12 output texture"});
  output_view_ = true;
  return true;
}

std::expected<bool, StepError> CpuNv12VideoProcessor::create_staging_texture() {
  if (!enumerator_) return std::unexpected(StepError{E_POINTER_CODE, "no video processor enumerator"});
  const std::size_t aligned = (out_width_ + staging_alignment_ - 1) / staging_alignment_ * staging_alignment_;
  staging_pitch_ = aligned + staging_extra_;
  try {
    // Padding bytes carry a marker so that a reader ignoring the pitch shows up.
    staging_.assign(staging_pitch_ * out_height_ * 3 / 2, 0xCD);
  } catch (const std::bad_alloc&) {
    return std::unexpected(StepError{E_OUTOFMEMORY_CODE, "out of memory for the NV12 staging texture"});
  }
  return true;
}

std::expected<bool, StepError> CpuNv12VideoProcessor::create_input_view() {
  if (!enumerator_) return std::unexpected(StepError{E_POINTER_CODE, "no video processor enumerator"});
  input_view_.reset();
  auto snapshot = frame_ ? frame_->get() : std::nullopt;
  if (!snapshot) return false;
  if (!*snapshot) return std::unexpected(StepError{E_FAIL_CODE, snapshot->error()});
  if ((*snapshot)->view.data == nullptr) return false;
  input_view_ = (*snapshot)->generation;
  return true;
}

void CpuNv12VideoProcessor::set_stream_frame_format_progressive() {}

std::expected<void, StepError> CpuNv12VideoProcessor::blt() {
  if (!processor_ || !output_view_) return std::unexpected(StepError{E_INVALIDARG_CODE, "video processor not built"});
  if (!input_view_ || !frame_->is_current(*input_view_)) {
    return std::unexpected(StepError{E_INVALIDARG_CODE, "input view does not belong to the current frame"});
  }
  auto snapshot = frame_->get();
  if (!snapshot || !*snapshot) return std::unexpected(StepError{E_INVALIDARG_CODE, "no current frame"});
  scale_bgra_area_average((*snapshot)->view, out_width_, out_height_, scaled_);
  bgra_to_nv12(scaled_, out_width_, out_height_, output_.data(), out_width_);
  return {};
}

void CpuNv12VideoProcessor::copy_output_to_staging_and_flush() {
  if (output_.empty() || staging_.empty()) return;
  const std::uint32_t rows = out_height_ * 3 / 2;
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::memcpy(staging_.data() + staging_pitch_ * r, output_.data() + std::size_t{out_width_} * r, out_width_);
  }
}

std::expected<Nv12Mapping, StepError> CpuNv12VideoProcessor::map_staging() {
  if (staging_.empty()) return std::unexpected(StepError{E_INVALIDARG_CODE, "no NV12 staging texture"});
  if (mapped_) return std::unexpected(StepError{E_INVALIDARG_CODE, "NV12 staging texture already mapped"});
  mapped_ = true;
  return Nv12Mapping{staging_.data(), staging_pitch_};
}

void CpuNv12VideoProcessor::unmap_staging() { mapped_ = false; }

}  // namespace corvala
