#include "capture/frame_handler.h"
#include "common/parallel_rows.h"

#include "capture/monitor_capture.h"

#include <cstring>

#include <fmt/format.h>

namespace corvala {
namespace {

using namespace std::chrono_literals;

// Rows per parallel task: big enough that a task copies tens of kilobytes.
constexpr std::uint32_t ROWS_PER_TASK = 32;

std::unexpected<std::string> step_failure(std::string_view step, const StepError& error) {
  return std::unexpected(hresult_context(step, error));
}

}  // namespace

std::string hresult_context(std::string_view step, const StepError& error) {
  return fmt::format("{} [0x{:08X}]: {}", step, error.code, error.message);
}

void record_gpu_fallback(CaptureStats& stats, std::string text) {
  stats.pipeline = CapturePipeline::CpuBgraNv12Fallback;
  saturating_increment(stats.gpu_fallback_count);
  stats.last_gpu_error = std::move(text);
}

void pack_rows(const std::uint8_t* data, std::size_t pitch, std::uint32_t width,
               std::uint32_t height, std::uint8_t* destination) {
  const std::size_t row_bytes = std::size_t{width} * 4;
  if (pitch == row_bytes) {
    // Already packed: one plain copy; waking the pool's workers would cost more CPU than it saves.
    std::memcpy(destination, data, row_bytes * height);
    return;
  }
  parallel_rows(height, ROWS_PER_TASK, [&](std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t row = begin; row != end; ++row) {
      std::memcpy(destination + row_bytes * row, data + pitch * row, row_bytes);
    }
  });
}

FrameHandler::FrameHandler(FrameHandlerConfig config)
    : config_(std::move(config)), gpu_active_(config_.gpu_nv12) {}

void FrameHandler::on_frame_arrived(CapturedFrame& frame) {
  const MonotonicInstant now = config_.clock->now();
  bool nv12_wanted = false;
  {
    std::lock_guard lock(config_.demand->mutex);
    const FrameDemand& demand = config_.demand->value;
    if (!demand.last_request || now - *demand.last_request >= 3s) return;
    nv12_wanted = demand.nv12_wanted;
  }
  // A requested frame was asked for by a reader that paces its own requests;
  // skipping it would leave that reader with a frame up to an interval old.
  if (last_processed_ && !frame.requested()) {
    const auto since = std::max(now - *last_processed_, MonotonicInstant::duration::zero());
    const auto threshold = std::max(config_.frame_interval - 2ms, std::chrono::nanoseconds::zero());
    if (since < threshold) return;
  }
  if (nv12_wanted && gpu_active_ && gpu_path(frame)) return;
  cpu_path(frame, now);
}

// True when the frame was stored as NV12; false after a failure that turned
// the GPU path off for this session.
bool FrameHandler::gpu_path(CapturedFrame& frame) {
  const MonotonicInstant accepted_at = config_.clock->now();
  std::string failure;
  if (config_.nv12_width == 0 || config_.nv12_height == 0) {
    const FrameSize target = capped_frame_size(frame.width(), frame.height(), config_.max_width);
    config_.nv12_width = target.width;
    config_.nv12_height = target.height;
  }
  if (!converter_) {
    if (auto built = build_converter(frame); !built) {
      failure = "GPU NV12 converter init: " + built.error();
    }
  }
  if (failure.empty()) {
    MonotonicInstant convert_started{};
    MonotonicInstant converted_at{};
    auto converted = convert(convert_started, converted_at);
    if (converted) {
      const MonotonicInstant read_at = config_.clock->now();
      last_processed_ = accepted_at;
      {
        std::lock_guard lock(config_.stats->mutex);
        config_.stats->value.gpu_convert_ms = elapsed_ms(convert_started, converted_at);
        config_.stats->value.nv12_readback_ms = elapsed_ms(converted_at, read_at);
      }
      std::lock_guard lock(config_.latest->mutex);
      LatestFrame& latest = config_.latest->value;
      latest.nv12 = std::move(*converted);
      latest.nv12_width = config_.nv12_width;
      latest.nv12_height = config_.nv12_height;
      latest.width = frame.width();
      latest.height = frame.height();
      return true;
    }
    failure = "GPU NV12 conversion: " + converted.error();
  }
  gpu_active_ = false;
  converter_.reset();
  std::lock_guard lock(config_.stats->mutex);
  record_gpu_fallback(config_.stats->value, std::move(failure));
  return false;
}

std::expected<void, std::string> FrameHandler::build_converter(CapturedFrame& frame) {
  std::unique_ptr<Nv12VideoProcessor> processor = frame.new_video_processor();
  if (!processor) return std::unexpected(hresult_context("cast video device", {E_POINTER_CODE, "no video device"}));
  if (auto r = processor->cast_video_device(); !r) return step_failure("cast video device", r.error());
  if (auto r = processor->cast_video_context(); !r) return step_failure("cast video context", r.error());
  if (auto r = processor->create_enumerator(frame.width(), frame.height(), config_.nv12_width,
                                            config_.nv12_height);
      !r) {
    return step_failure("CreateVideoProcessorEnumerator", r.error());
  }
  auto bgra = processor->check_bgra_format();
  if (!bgra) return step_failure("CheckVideoProcessorFormat(BGRA)", bgra.error());
  auto nv12 = processor->check_nv12_format();
  if (!nv12) return step_failure("CheckVideoProcessorFormat(NV12)", nv12.error());
  if ((*bgra & 0x1u) == 0 || (*nv12 & 0x2u) == 0) {
    return std::unexpected(
        fmt::format("VideoProcessor format flags unsupported: bgra={} nv12={}", *bgra, *nv12));
  }
  if (auto r = processor->create_processor(); !r) return step_failure("CreateVideoProcessor", r.error());
  const struct {
    std::expected<bool, StepError> (Nv12VideoProcessor::*step)();
    const char* name;
    const char* missing;
  } objects[] = {
      {&Nv12VideoProcessor::create_output_texture, "Create NV12 output", "NV12 output null"},
      {&Nv12VideoProcessor::create_output_view, "Create NV12 output view", "NV12 output view null"},
      {&Nv12VideoProcessor::create_staging_texture, "Create NV12 staging", "NV12 staging null"},
  };
  for (const auto& object : objects) {
    auto made = ((*processor).*object.step)();
    if (!made) return step_failure(object.name, made.error());
    if (!*made) return std::unexpected(std::string(object.missing));
  }
  converter_ = std::move(processor);
  return {};
}

std::expected<PixelBuffer, std::string> FrameHandler::convert(MonotonicInstant& started_at,
                                                              MonotonicInstant& converted_at) {
  // The converter's one-time build is not part of the conversion time.
  started_at = config_.clock->now();
  auto view = converter_->create_input_view();
  if (!view) return step_failure("Create input view", view.error());
  if (!*view) return std::unexpected(std::string("input view null"));
  converter_->set_stream_frame_format_progressive();
  if (auto r = converter_->blt(); !r) return step_failure("VideoProcessorBlt", r.error());
  converted_at = config_.clock->now();

  converter_->copy_output_to_staging_and_flush();
  auto mapped = converter_->map_staging();
  if (!mapped) return step_failure("Map NV12 staging", mapped.error());
  const std::size_t width = config_.nv12_width;
  const std::size_t height = config_.nv12_height;
  auto packed = nv12_buffers_.acquire(width * height * 3 / 2);
  for (std::size_t row = 0; row < height; ++row) {
    std::memcpy(packed->data() + width * row, mapped->data + mapped->row_pitch * row, width);
  }
  const std::uint8_t* chroma = mapped->data + mapped->row_pitch * height;
  for (std::size_t row = 0; row < height / 2; ++row) {
    std::memcpy(packed->data() + width * (height + row), chroma + mapped->row_pitch * row, width);
  }
  converter_->unmap_staging();
  return packed;
}

void FrameHandler::cpu_path(CapturedFrame& frame, MonotonicInstant accepted_at) {
  const MonotonicInstant started = config_.clock->now();
  auto mapped = frame.read_back();
  if (mapped && (*mapped)->row_pitch() < std::size_t{(*mapped)->width()} * 4) {
    mapped = std::unexpected(PlatformError{"row pitch shorter than a row", "mapped frame"});
  }
  if (!mapped) {
    std::lock_guard lock(config_.stats->mutex);
    saturating_increment(config_.stats->value.capture_frame_errors);
    config_.stats->value.last_capture_error =
        fmt::format("WGC/DXGI frame readback failed: {}", mapped.error().description);
    return;
  }
  const MappedFrame& rows = **mapped;
  if (rows.width() == 0 || rows.height() == 0) return;
  const std::size_t bytes = std::size_t{rows.width()} * rows.height() * 4;
  PixelBuffer packed;
  if (auto owner = rows.pixel_owner(); owner && rows.row_pitch() == std::size_t{rows.width()} * 4) {
    // Packed rows that never change while held: stored by reference, not copied.
    packed = PixelBuffer(std::move(owner), {rows.data(), bytes});
  } else {
    auto copy = bgra_buffers_.acquire(bytes);
    pack_rows(rows.data(), rows.row_pitch(), rows.width(), rows.height(), copy->data());
    packed = std::move(copy);
  }
  last_processed_ = accepted_at;
  {
    std::lock_guard lock(config_.stats->mutex);
    config_.stats->value.capture_readback_ms = elapsed_ms(started, config_.clock->now());
  }
  {
    std::lock_guard lock(config_.latest->mutex);
    LatestFrame& latest = config_.latest->value;
    latest.bgra = std::move(packed);
    latest.bgra_width = rows.width();
    latest.bgra_height = rows.height();
    if (!gpu_active_) {
      latest.nv12.reset();
      latest.nv12_width = 0;
      latest.nv12_height = 0;
    }
    latest.width = rows.width();
    latest.height = rows.height();
  }
  if (config_.gpu_nv12 && !gpu_active_) {
    std::lock_guard lock(config_.stats->mutex);
    config_.stats->value.pipeline = CapturePipeline::CpuBgraNv12Fallback;
  }
}

}  // namespace corvala
