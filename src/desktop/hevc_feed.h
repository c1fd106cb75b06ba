#pragma once

// The desktop's side of the HEVC encoder: the frame provider the encoder thread
// pulls from, the packet pull with its throttled restarts, and the status line.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_runtime.h"
#include "hevc_engine/hevc_encoder.h"

namespace corvala {

class DesktopFrameProvider final : public FrameProvider {
 public:
  explicit DesktopFrameProvider(const CaptureRuntime& runtime);

  // Runs on the encoder thread: the newest frame at the encoder's size, as NV12
  // when the GPU pipeline delivers it, else BGRA.
  ProvidedFrame provide() override;

 private:
  struct ScaledEntry {
    PixelBuffer source;  // kept alive, so no later buffer can share its identity
    PixelBuffer scaled;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };

  SharedFrameDemand demand_;
  SharedLatestFrame latest_;
  SharedCaptureStats stats_;
  std::shared_ptr<MonotonicClock> clock_;
  std::uint32_t jpeg_max_width_;
  bool gpu_nv12_;
  std::mutex cache_mutex_;
  std::optional<ScaledEntry> cache_;
};

// The "video_packet" request: one packet, empty when none is ready, or an error.
std::expected<std::vector<std::uint8_t>, std::string> next_video_packet(CaptureCell& capture,
                                                                        HevcEngine& engine);

std::optional<std::uint64_t> current_media_epoch(CaptureCell& capture);

// "CPU default · {pipeline} · {encoder}" or "GPU-NV12 experimental v1 · ...".
std::optional<std::string> encoder_status_line(CaptureCell& capture);

}  // namespace corvala
