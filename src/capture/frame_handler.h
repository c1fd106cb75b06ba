#pragma once

// The frame handler of one capture session: decides whether an arrived frame
// is wanted (demand window, pacing), and stores it in the newest-frame slot as
// BGRA read back by the CPU, or as NV12 from the video processor while the
// encoder pulls frames and the GPU pipeline is on.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/frame_records.h"
#include "platform/platform_error.h"
#include "platform/screen_capture.h"

namespace corvala {

struct FrameHandlerConfig {
  std::chrono::nanoseconds frame_interval{};
  SharedLatestFrame latest;
  SharedFrameDemand demand;
  SharedCaptureStats stats;
  // The NV12 target; 0 x 0 when the monitor's size could not be read, and the
  // target then follows the first frame, capped to `max_width`.
  std::uint32_t nv12_width = 2;
  std::uint32_t nv12_height = 2;
  bool gpu_nv12 = false;
  std::shared_ptr<MonotonicClock> clock;
  std::uint32_t max_width = 1920;
};

// "{step} [0x{code:08X}]: {message}"
std::string hresult_context(std::string_view step, const StepError& error);

// With the statistics lock held: the GPU path failed and the CPU path takes over.
void record_gpu_fallback(CaptureStats& stats, std::string text);

// Copies `height` rows of width * 4 bytes, `pitch` bytes apart, packed into
// `destination`; rows are copied in parallel.
void pack_rows(const std::uint8_t* data, std::size_t pitch, std::uint32_t width,
               std::uint32_t height, std::uint8_t* destination);

class FrameHandler final : public FrameSink {
 public:
  explicit FrameHandler(FrameHandlerConfig config);

  void on_frame_arrived(CapturedFrame& frame) override;

 private:
  bool gpu_path(CapturedFrame& frame);
  std::expected<void, std::string> build_converter(CapturedFrame& frame);
  std::expected<PixelBuffer, std::string> convert(MonotonicInstant& started_at,
                                                  MonotonicInstant& converted_at);
  void cpu_path(CapturedFrame& frame, MonotonicInstant accepted_at);

  FrameHandlerConfig config_;
  std::optional<MonotonicInstant> last_processed_;
  std::unique_ptr<Nv12VideoProcessor> converter_;
  FrameBufferPool bgra_buffers_;
  FrameBufferPool nv12_buffers_;
  bool gpu_active_;
};

}  // namespace corvala
