#pragma once

// The frames the HEVC encoder pulls: the newest captured frame at the
// encoder's size.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "capture/frame_records.h"
#include "common/frame.h"
#include "platform/clock.h"

namespace corvala {

// The capture records a frame provider reads, and how it reads them.
struct FrameSources {
  SharedFrameDemand demand;
  SharedLatestFrame latest;
  SharedCaptureStats stats;
  std::shared_ptr<MonotonicClock> clock;
  std::uint32_t max_width = 1920;
  bool gpu_nv12 = false;
  // Asked for a current frame before each one is taken, when set: a frame
  // stored by the capture on its own clock can be up to an interval old at the
  // encoder's slot. `fresh_wait` bounds how long the encoder waits for it.
  SharedFrameRequester requester;
  std::chrono::nanoseconds fresh_wait{0};
};

class DesktopFrameProvider final : public FrameProvider {
 public:
  explicit DesktopFrameProvider(FrameSources sources);

  // Runs on the encoder thread: a current frame (else the newest stored one) at
  // the encoder's size, as NV12 when the GPU pipeline delivers it, else BGRA.
  ProvidedFrame provide() override;

 private:
  struct ScaledEntry {
    PixelBuffer source;  // kept alive, so no later buffer can share its identity
    PixelBuffer scaled;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };

  const FrameSources sources_;
  std::mutex cache_mutex_;
  std::optional<ScaledEntry> cache_;
};

}  // namespace corvala
