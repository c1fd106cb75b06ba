#pragma once

// Starting, restarting and accounting for the capture session of the primary
// monitor.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/capture_runtime.h"
#include "platform/screen_capture.h"

namespace corvala {

// What the system says about the capture session's optional properties; none
// means the query failed or was not made.
struct WgcCapabilities {
  std::vector<std::string> query_errors;
  std::optional<bool> capture_supported;
  std::optional<bool> cursor_supported;
  std::optional<bool> border_supported;
  std::optional<bool> min_interval_supported;
  std::optional<bool> dirty_region_supported;

  static WgcCapabilities undetermined(std::string error) { return {{std::move(error)}}; }
};

struct CaptureStartOptions {
  WgcCapabilities capabilities;
  std::vector<std::string> rejected_options;
  std::uint32_t fps = 1;
  bool use_cursor = false;
  bool use_border = false;
  bool use_min_interval = false;
  bool use_dirty_region = false;
};

// The body of the "wgc-capabilities" thread.
WgcCapabilities probe_wgc_capabilities(ScreenCapture& screen);

// The capability report of one start attempt.
nlohmann::json capabilities_json(const CaptureStartOptions& options);

// A frame of W x H under the width cap C, as the encoder and the NV12 path take
// it: width min(C, W) and the height in proportion (when W > C), both rounded
// down to even and at least 2.
struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};
FrameSize capped_frame_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width);

// Makes sure a capture session runs. `explicit_start` for begin and stream,
// false for the frame and packet paths. The caller holds the capture lock.
std::expected<void, std::string> ensure_capture(CaptureRuntime& runtime, bool explicit_start);

// Stops and removes the runtime's session, as "end" does (see the desktop).
// Returns whether one existed, whether it had already finished, and the stop error.
struct SessionStop {
  bool existed = false;
  bool had_finished = false;
  std::optional<std::string> error;
};
SessionStop stop_capture_session(CaptureRuntime& runtime);

}  // namespace corvala
