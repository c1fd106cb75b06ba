#pragma once

// The records the capture pipeline shares between the request threads, the
// capture thread's frame handler and the encoder's frame provider. Each one is
// reference-counted behind its own mutex, a leaf lock: no other of them is
// taken while one is held.

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/frame.h"
#include "platform/clock.h"
#include "platform/screen_capture.h"

namespace corvala {

template <typename T>
struct Guarded {
  std::mutex mutex;
  T value;
};

template <typename T>
std::shared_ptr<Guarded<T>> make_guarded(T value = T{}) {
  auto guarded = std::make_shared<Guarded<T>>();
  guarded->value = std::move(value);
  return guarded;
}

inline void saturating_increment(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

enum class CapturePipeline : std::uint8_t {
  CpuBgraNv12 = 0,             // CPU readback of BGRA frames
  GpuBgraNv12CpuReadback = 1,  // NV12 converted on the video processor, read back
  CpuBgraNv12Fallback = 2,     // the GPU path was asked for but failed
};

std::string_view capture_pipeline_text(CapturePipeline pipeline);

struct CaptureStats {
  std::optional<std::string> last_gpu_error;
  std::optional<std::string> last_capture_error;
  std::optional<nlohmann::json> wgc_start;  // the capability report of the current start
  std::uint64_t gpu_fallback_count = 0;
  std::uint64_t capture_restart_count = 0;
  std::uint64_t capture_frame_errors = 0;
  double capture_readback_ms = 0;
  double gpu_convert_ms = 0;
  double nv12_readback_ms = 0;
  bool gpu_requested = false;
  CapturePipeline pipeline = CapturePipeline::CpuBgraNv12;
};

CaptureStats initial_capture_stats(bool gpu_requested);

// BGRA pixels with their own size, rows packed.
struct BgraFrame {
  PixelBuffer pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The newest captured frame. Each buffer keeps its own size: the BGRA buffer
// can be older than an NV12 frame of another size stored after it.
struct LatestFrame {
  PixelBuffer bgra;
  std::uint32_t bgra_width = 0;
  std::uint32_t bgra_height = 0;
  PixelBuffer nv12;
  std::uint32_t nv12_width = 0;
  std::uint32_t nv12_height = 0;
  // Size of the captured frame most recently stored by either path.
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool has_frame() const;
  // The BGRA frame, or none when there is none or its length does not match
  // its size.
  std::optional<BgraFrame> bgra_frame() const;
};

struct FrameDemand {
  std::optional<MonotonicInstant> last_request;
  bool nv12_wanted = false;  // the encoder, not a JPEG request, asked last
};

// Lets a reader that holds no capture lock (the encoder's frame source, at its
// frame slots) ask the running session for a current frame. The owner attaches
// the session once it runs and detaches it before stopping it; a request holds
// the record's mutex while it waits, so the session cannot be stopped under it.
// The one lock a request takes after this one is the session's own.
class FrameRequester {
 public:
  void attach(CaptureSession* session);
  void detach();
  // CaptureSession::request_frame on the attached session; nothing without one.
  void request(std::chrono::nanoseconds wait);

 private:
  std::mutex mutex_;
  CaptureSession* session_ = nullptr;
};

using SharedCaptureStats = std::shared_ptr<Guarded<CaptureStats>>;
using SharedLatestFrame = std::shared_ptr<Guarded<LatestFrame>>;
using SharedFrameDemand = std::shared_ptr<Guarded<FrameDemand>>;
using SharedFrameRequester = std::shared_ptr<FrameRequester>;

// Recycles frame buffers that no reader holds any more: a fresh buffer per frame
// costs more in page faults than the copy into it. A buffer is written again
// only when the pool holds the last reference, so no reader ever sees a buffer
// change. Used by one thread.
class FrameBufferPool {
 public:
  explicit FrameBufferPool(std::size_t capacity = 4) : capacity_(capacity) {}

  // A buffer of `size` bytes whose contents are unspecified.
  std::shared_ptr<std::vector<std::uint8_t>> acquire(std::size_t size);

 private:
  std::size_t capacity_;
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> buffers_;
};

// Milliseconds between two instants as the diagnostics report them.
double elapsed_ms(MonotonicInstant from, MonotonicInstant to);

}  // namespace corvala
