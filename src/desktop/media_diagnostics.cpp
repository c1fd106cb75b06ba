#include "desktop/media_diagnostics.h"

#include <cmath>

#include "protocol/reset_diagnostics.h"

namespace corvala {
namespace {

using json = nlohmann::json;

json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

json optional_text(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

}  // namespace

json encoder_timings_json(const HevcEncoderState& state, MonotonicInstant now) {
  json object = {
      {"sourceMs", finite_or_null(state.source_ms)},
      {"nv12Ms", finite_or_null(state.nv12_ms)},
      {"encodeMs", finite_or_null(state.encode_ms)},
      {"captureReadbackMs", finite_or_null(state.capture_readback_ms)},
      {"gpuConvertMs", finite_or_null(state.gpu_convert_ms)},
      {"nv12ReadbackMs", finite_or_null(state.nv12_readback_ms)},
      {"mftInputMs", finite_or_null(state.mft_input_ms)},
      {"mftOutputMs", finite_or_null(state.mft_output_ms)},
      {"fmp4WrapMs", finite_or_null(state.fmp4_wrap_ms)},
      {"queueMs", finite_or_null(state.queue_ms)},
      {"queuedPackets", static_cast<std::uint64_t>(state.queue.size())},
      {"queuedBytes", state.queued_bytes},
      {"oldestQueueMs",
       state.queue.empty() ? 0.0 : elapsed_ms(state.queue.front().enqueued_at, now)},
      {"dequeueGapMs", finite_or_null(state.dequeue_gap_ms)},
      {"encoderInstance", state.encoder_instance},
      {"resetsEmitted", state.resets_emitted},
      {"overflowCount", state.overflow_count},
      {"totalDroppedPackets", state.total_dropped_packets},
      {"waitingForKeyframe", state.waiting_for_keyframe},
      {"lastResetId", state.last_reset_id},
      {"captureBackpressured", state.capture_backpressured},
      {"capturePauseCount", state.capture_pause_count},
      {"captureSkippedSlots", state.capture_skipped_slots},
      {"encoderInFlight", state.encoder_in_flight},
      {"flowPacketBudget", state.flow_packet_budget},
      {"capturePausedMs", finite_or_null(state.capture_paused_ms)},
      {"lastOutputAgeMs", elapsed_ms(state.last_output, now)},
  };
  put_encoder_start_reason_field(object, state.encoder_start_reason);
  put_last_reset_reason_field(object, state.last_reset_reason);
  return object;
}

json capture_diagnostics_json(const CaptureStats& stats) {
  const bool gpu_pipeline = stats.pipeline == CapturePipeline::GpuBgraNv12CpuReadback;
  return json{
      {"requestedBackend", stats.gpu_requested ? "gpu-nv12" : "cpu"},
      {"backend", gpu_pipeline ? "gpu-nv12" : "cpu"},
      {"pipeline", capture_pipeline_text(stats.pipeline)},
      {"state", stats.pipeline == CapturePipeline::CpuBgraNv12Fallback ? "fallback" : "active"},
      {"buildLabel", stats.gpu_requested ? "GPU-NV12 experimental v1" : "CPU default"},
      {"captureReadbackMs", finite_or_null(stats.capture_readback_ms)},
      {"gpuConvertMs", finite_or_null(stats.gpu_convert_ms)},
      {"nv12ReadbackMs", finite_or_null(stats.nv12_readback_ms)},
      {"gpuFallbackCount", stats.gpu_fallback_count},
      {"captureRestartCount", stats.capture_restart_count},
      {"captureFrameErrors", stats.capture_frame_errors},
      {"lastGpuError", optional_text(stats.last_gpu_error)},
      {"lastCaptureError", optional_text(stats.last_capture_error)},
      {"wgcStart", stats.wgc_start ? *stats.wgc_start : json(nullptr)},
  };
}

}  // namespace corvala
