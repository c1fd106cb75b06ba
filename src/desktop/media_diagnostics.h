#pragma once

// The diagnostic objects of the status reply: the capture pipeline
// ("mediaPipeline") and the media timings ("mediaTimings").

#include <optional>

#include <nlohmann/json.hpp>

#include "capture/capture_runtime.h"
#include "capture/frame_records.h"

namespace corvala {

// The caller holds the statistics lock.
nlohmann::json capture_diagnostics_json(const CaptureStats& stats);

// Takes the capture lock itself: the running encoder's figures, then the
// capture diagnostics over them, then "encoderBackend".
std::optional<nlohmann::json> media_timings_json(CaptureCell& capture);

}  // namespace corvala
