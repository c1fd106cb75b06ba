#pragma once

// The record behind the desktop's capture lock: the capture session and its
// throttles, the shared frame records, the running encoder and its frame
// provider, and the picture settings of the run.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/frame_records.h"
#include "common/encoder_preference.h"
#include "hevc_engine/hevc_encoder.h"
#include "platform/clock.h"
#include "platform/screen_capture.h"

namespace corvala {

struct CaptureRuntime {
  std::optional<HevcEncoderHandle> encoder;
  std::string format = "jpeg";
  std::optional<std::string> media_error;
  std::optional<MonotonicInstant> last_auto_capture_try;
  std::optional<MonotonicInstant> last_explicit_capture_start;
  std::optional<MonotonicInstant> last_encoder_restart;
  SharedCaptureStats stats;
  SharedLatestFrame latest;
  SharedFrameDemand demand;
  std::unique_ptr<CaptureSession> session;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<FrameProvider> provider;
  std::uint32_t jpeg_max_width = 1920;
  std::uint32_t fps = 10;
  bool gpu_nv12 = false;
  bool active = false;
  EncoderPreference preference = EncoderPreference::Auto;
  std::uint8_t jpeg_quality = 75;

  // The platform facilities the runtime drives.
  std::shared_ptr<ScreenCapture> screen;
  std::shared_ptr<MonotonicClock> clock;
};

// The capture lock and what it guards.
struct CaptureCell {
  std::mutex mutex;
  CaptureRuntime runtime;
};

}  // namespace corvala
