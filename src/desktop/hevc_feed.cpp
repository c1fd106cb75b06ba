#include "desktop/hevc_feed.h"

#include <chrono>

#include <fmt/format.h>

#include "capture/capture_session.h"
#include "desktop/jpeg_frame.h"

namespace corvala {
namespace {

using namespace std::chrono_literals;

// Restarts the failed encoder unless one was tried less than 5 s ago.
void restart_encoder(CaptureRuntime& runtime, HevcEngine& engine, const std::string& error) {
  const MonotonicInstant now = runtime.clock->now();
  if (runtime.last_encoder_restart && now - *runtime.last_encoder_restart < 5s) return;
  runtime.last_encoder_restart = now;
  const FrameSize size = capped_frame_size(runtime.width, runtime.height, runtime.jpeg_max_width);
  if (!runtime.provider) return;
  runtime.encoder.reset();
  auto started = engine.start_hevc_encoder(size.width, size.height, runtime.fps, runtime.provider,
                                           runtime.preference, restart_reason_for_error(error));
  if (started) {
    runtime.encoder.emplace(std::move(*started));
    runtime.media_error.reset();
  } else {
    runtime.media_error = fmt::format("HEVC 编码失败: {}; MFT restart failed: {}", error, started.error());
  }
}

}  // namespace

DesktopFrameProvider::DesktopFrameProvider(const CaptureRuntime& runtime)
    : demand_(runtime.demand),
      latest_(runtime.latest),
      stats_(runtime.stats),
      clock_(runtime.clock),
      jpeg_max_width_(runtime.jpeg_max_width),
      gpu_nv12_(runtime.gpu_nv12) {}

ProvidedFrame DesktopFrameProvider::provide() {
  {
    std::lock_guard lock(demand_->mutex);
    demand_->value.last_request = clock_->now();
    demand_->value.nv12_wanted = true;
  }
  std::optional<BgraFrame> bgra;
  PixelBuffer nv12;
  std::uint32_t nv12_width = 0;
  std::uint32_t nv12_height = 0;
  {
    std::lock_guard lock(latest_->mutex);
    const LatestFrame& latest = latest_->value;
    bgra = latest.bgra_frame();
    nv12 = latest.nv12;
    nv12_width = latest.nv12_width;
    nv12_height = latest.nv12_height;
  }
  CapturePipeline pipeline;
  {
    std::lock_guard lock(stats_->mutex);
    pipeline = stats_->value.pipeline;
  }
  const bool nv12_whole = nv12 && !nv12->empty() &&
                          nv12->size() == std::uint64_t{nv12_width} * nv12_height * 3 / 2;
  if (nv12_whole && pipeline == CapturePipeline::GpuBgraNv12CpuReadback && gpu_nv12_) {
    return {ProvidedFrame::Kind::Nv12, std::move(nv12), nv12_width, nv12_height};
  }
  if (!bgra) return ProvidedFrame::none();
  const FrameSize size = capped_frame_size(bgra->width, bgra->height, jpeg_max_width_);
  if (size.width == bgra->width && size.height == bgra->height) {
    return {ProvidedFrame::Kind::Bgra, std::move(bgra->pixels), size.width, size.height};
  }
  std::lock_guard lock(cache_mutex_);
  if (cache_ && cache_->source == bgra->pixels && cache_->width == size.width &&
      cache_->height == size.height) {
    return {ProvidedFrame::Kind::Bgra, cache_->scaled, size.width, size.height};
  }
  auto scaled = std::make_shared<const std::vector<std::uint8_t>>(
      scale_nearest(*bgra->pixels, bgra->width, bgra->height, size.width, size.height));
  cache_ = ScaledEntry{bgra->pixels, scaled, size.width, size.height};
  return {ProvidedFrame::Kind::Bgra, std::move(scaled), size.width, size.height};
}

std::expected<std::vector<std::uint8_t>, std::string> next_video_packet(CaptureCell& capture,
                                                                        HevcEngine& engine) {
  std::lock_guard lock(capture.mutex);
  CaptureRuntime& runtime = capture.runtime;
  if (!runtime.active || runtime.format != "hevc-fmp4") return std::vector<std::uint8_t>{};
  if (auto ensured = ensure_capture(runtime, false); !ensured) {
    return std::unexpected(ensured.error());
  }
  if (!runtime.encoder) return std::vector<std::uint8_t>{};
  auto packet = next_encoded_packet(*runtime.encoder, *runtime.clock);
  if (packet) {
    if (!packet->empty()) runtime.media_error.reset();
    return packet;
  }
  runtime.media_error = fmt::format("HEVC 编码失败: {}", packet.error());
  restart_encoder(runtime, engine, packet.error());
  return std::vector<std::uint8_t>{};
}

std::optional<std::uint64_t> current_media_epoch(CaptureCell& capture) {
  std::lock_guard lock(capture.mutex);
  if (!capture.runtime.encoder) return std::nullopt;
  return capture.runtime.encoder->last_media_epoch;
}

std::optional<std::string> encoder_status_line(CaptureCell& capture) {
  std::lock_guard lock(capture.mutex);
  const CaptureRuntime& runtime = capture.runtime;
  std::optional<std::string> encoder_text;
  if (runtime.encoder) encoder_text = encoder_status(*runtime.encoder);
  if (!encoder_text) {
    encoder_text = fmt::format("{}；未运行 HEVC（JPEG 模式或尚未启动）",
                               encoder_preference_label(runtime.preference));
  }
  std::string_view pipeline;
  {
    std::lock_guard stats_lock(runtime.stats->mutex);
    pipeline = capture_pipeline_text(runtime.stats->value.pipeline);
  }
  return fmt::format("{} · {} · {}", runtime.gpu_nv12 ? "GPU-NV12 experimental v1" : "CPU default",
                     pipeline, *encoder_text);
}

}  // namespace corvala
