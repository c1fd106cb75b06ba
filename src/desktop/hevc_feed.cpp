#include "desktop/hevc_feed.h"

#include "capture/monitor_capture.h"
#include "desktop/jpeg_frame.h"

namespace corvala {

DesktopFrameProvider::DesktopFrameProvider(FrameSources sources) : sources_(std::move(sources)) {}

ProvidedFrame DesktopFrameProvider::provide() {
  {
    std::lock_guard lock(sources_.demand->mutex);
    sources_.demand->value.last_request = sources_.clock->now();
    sources_.demand->value.nv12_wanted = true;
  }
  if (sources_.requester) sources_.requester->request(sources_.fresh_wait);
  std::optional<BgraFrame> bgra;
  PixelBuffer nv12;
  std::uint32_t nv12_width = 0;
  std::uint32_t nv12_height = 0;
  {
    std::lock_guard lock(sources_.latest->mutex);
    const LatestFrame& latest = sources_.latest->value;
    bgra = latest.bgra_frame();
    nv12 = latest.nv12;
    nv12_width = latest.nv12_width;
    nv12_height = latest.nv12_height;
  }
  CapturePipeline pipeline;
  {
    std::lock_guard lock(sources_.stats->mutex);
    pipeline = sources_.stats->value.pipeline;
  }
  const bool nv12_whole = nv12 && !nv12->empty() &&
                          nv12->size() == std::uint64_t{nv12_width} * nv12_height * 3 / 2;
  if (nv12_whole && pipeline == CapturePipeline::GpuBgraNv12CpuReadback && sources_.gpu_nv12) {
    return {ProvidedFrame::Kind::Nv12, std::move(nv12), nv12_width, nv12_height};
  }
  if (!bgra) return ProvidedFrame::none();
  const FrameSize size = capped_frame_size(bgra->width, bgra->height, sources_.max_width);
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

}  // namespace corvala
