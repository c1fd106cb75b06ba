#include "capture/frame_records.h"

#include <atomic>
#include <chrono>

namespace corvala {
namespace {

bool empty(const PixelBuffer& buffer) { return !buffer || buffer->empty(); }

}  // namespace

void FrameRequester::attach(CaptureSession* session) {
  std::lock_guard lock(mutex_);
  session_ = session;
}

void FrameRequester::detach() {
  std::lock_guard lock(mutex_);
  session_ = nullptr;
}

void FrameRequester::request(std::chrono::nanoseconds wait) {
  std::lock_guard lock(mutex_);
  if (session_ && session_->running()) session_->request_frame(wait);
}

std::string_view capture_pipeline_text(CapturePipeline pipeline) {
  switch (pipeline) {
    case CapturePipeline::GpuBgraNv12CpuReadback: return "gpu-bgra-nv12-cpu-readback";
    case CapturePipeline::CpuBgraNv12Fallback: return "cpu-bgra-nv12-fallback";
    case CapturePipeline::CpuBgraNv12: break;
  }
  return "cpu-bgra-nv12";
}

CaptureStats initial_capture_stats(bool gpu_requested) {
  CaptureStats stats;
  stats.gpu_requested = gpu_requested;
  stats.pipeline = gpu_requested ? CapturePipeline::GpuBgraNv12CpuReadback
                                 : CapturePipeline::CpuBgraNv12;
  return stats;
}

bool LatestFrame::has_frame() const { return !empty(bgra) || !empty(nv12); }

std::optional<BgraFrame> LatestFrame::bgra_frame() const {
  if (empty(bgra) || bgra_width == 0 || bgra_height == 0) return std::nullopt;
  const std::uint64_t expected = std::uint64_t{bgra_width} * bgra_height * 4;
  if (bgra->size() != expected) return std::nullopt;
  return BgraFrame{bgra, bgra_width, bgra_height};
}

std::shared_ptr<std::vector<std::uint8_t>> FrameBufferPool::acquire(std::size_t size) {
  for (auto& buffer : buffers_) {
    if (buffer.use_count() == 1) {
      // Pairs with the release of the last reader's reference.
      std::atomic_thread_fence(std::memory_order_acquire);
      buffer->resize(size);
      return buffer;
    }
  }
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(size);
  if (buffers_.size() < capacity_) buffers_.push_back(buffer);
  return buffer;
}

double elapsed_ms(MonotonicInstant from, MonotonicInstant to) {
  if (to < from) return 0.0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = elapsed - seconds;
  return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

}  // namespace corvala
