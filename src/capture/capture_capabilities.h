#pragma once

// What the system says about the optional properties of a capture session of
// the primary monitor, and the report of one start attempt: what was asked
// for and what the start refused.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/screen_capture.h"

namespace corvala {

// None means the query failed or was not made.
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

}  // namespace corvala
