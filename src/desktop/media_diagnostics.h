#pragma once

// The diagnostic objects of the status reply: the capture pipeline
// ("mediaPipeline") and the media timings ("mediaTimings").

#include <nlohmann/json.hpp>

#include "capture/frame_records.h"
#include "hevc_engine/hevc_encoder.h"

namespace corvala {

// The caller holds the statistics lock.
nlohmann::json capture_diagnostics_json(const CaptureStats& stats);

// The running encoder's figures of the media timings; the caller holds the
// encoder's lock.
nlohmann::json encoder_timings_json(const HevcEncoderState& state, MonotonicInstant now);

}  // namespace corvala
