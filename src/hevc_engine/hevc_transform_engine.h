#pragma once

// The encoder behind start_hevc_encoder: choosing and configuring a hardware
// encoder transform, turning frames into input samples, draining its outputs,
// and the thread loop that paces frames and queues VideoPackets. Everything it
// needs from outside (the transform platform, clocks, the idle sleep, the
// standard-error sink) is injected, so that tests drive it deterministically.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoder_preference.h"
#include "common/frame.h"
#include "hevc_engine/fmp4_muxer.h"
#include "hevc_engine/hevc_encoder.h"
#include "platform/clock.h"
#include "platform/encoder_transform.h"

namespace corvala {

struct EncoderRuntime {
  std::shared_ptr<EncoderTransformPlatform> platform;
  std::shared_ptr<MonotonicClock> clock;
  std::shared_ptr<WallClock> wall_clock;
  // The idle pass's 1 ms pause (and the drain's retry pause).
  std::function<void()> sleep_1ms;
  // One diagnostic line (with its line break) to standard error.
  std::function<void(std::string_view)> diagnostic_line;
  // The value of PEBBLETON_HEVC_BITRATE_PERCENT, read at every encoder start.
  std::function<std::optional<std::string>()> bitrate_percent;
};

// Real clocks, a real 1 ms sleep, standard error and the process environment.
EncoderRuntime system_encoder_runtime(std::shared_ptr<EncoderTransformPlatform> platform);

struct EncoderCandidate {
  std::string name;
  std::uint8_t priority = 2;
  std::shared_ptr<TransformActivation> activation;
};

// The state of one encoder, owned by its thread.
struct TransformEngine {
  std::string description;
  std::string chosen_name;
  std::shared_ptr<EncoderTransform> transform;
  std::shared_ptr<MediaType> output_type;
  std::shared_ptr<TransformEventSource> events;
  std::shared_ptr<CodecApi> codec_api;
  std::uint32_t output_buffer_size = 4096;
  bool transform_provides_samples = false;
  MuxState mux;
  std::uint64_t next_frame_index = 0;
};

inline constexpr std::string_view ALL_ENCODERS_FAILED = "所有硬件 HEVC MFT 初始化失败: ";
inline constexpr std::string_view PRECHECK_THREAD_FAILED = "硬件预检线程异常";
inline constexpr std::string_view CAPTURE_SIZE_CHANGED = "HEVC 采集尺寸发生变化，请重新连接";
inline constexpr std::string_view OUTPUT_QUEUE_UNAVAILABLE = "HEVC 输出队列不可用";
inline constexpr std::string_view OUTPUT_TIMESTAMP_INVALID = "HEVC 输出时间戳未递增或样本时长过大";
inline constexpr std::string_view FRAGMENT_TOO_LARGE = "HEVC 分片超过 8MiB";

// PEBBLETON_HEVC_BITRATE_PERCENT: digits with an optional "+", clamped to
// 25..100 percent of 2 Mbit/s and at least 800 kbit/s; 2 Mbit/s otherwise.
std::uint32_t hevc_bitrate(const std::optional<std::string>& percent);

// Appends the activations whose friendly names pass the name rules.
void collect_encoder_candidates(const ActivationList& activations, EncoderPreference preference,
                                std::vector<EncoderCandidate>& candidates);

std::expected<void, std::string> configure_hevc_output_type(MediaType& type, std::uint32_t width,
                                                            std::uint32_t height, std::uint32_t fps,
                                                            std::uint32_t bitrate);

std::expected<TransformEngine, std::string> create_hevc_mft(EncoderTransformPlatform& platform, std::uint32_t width,
                                                            std::uint32_t height, std::uint32_t fps,
                                                            std::uint32_t bitrate, EncoderPreference preference,
                                                            const std::function<void(std::string_view)>& line);

struct AccessUnit {
  Bytes bytes;
  std::uint64_t frame_index = 0;
};

// One output: an access unit, or nothing. `answered` is the frame index of a
// sample that came back but carries no access unit (empty, or dropped with a
// format change), so that the loop can retire that input.
struct DrainOutcome {
  std::optional<AccessUnit> unit;
  std::optional<std::uint64_t> answered;
};

std::expected<DrainOutcome, std::string> drain_mft_output(EncoderTransform& transform,
                                                          const std::shared_ptr<MediaType>& output_type,
                                                          bool transform_provides_samples,
                                                          std::uint32_t output_buffer_size, std::uint32_t fps);

std::expected<std::shared_ptr<MediaSample>, std::string> build_input_sample(ProvidedFrame frame, std::uint32_t width,
                                                                            std::uint32_t height, std::uint32_t fps,
                                                                            std::uint64_t frame_index);

struct EncoderThreadArgs {
  std::shared_ptr<FrameProvider> provider;
  std::uint64_t instance = 0;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<HevcEncoderShared> shared;
  std::uint32_t width = 0, height = 0, fps = 0;
  EncoderStartReason start_reason = EncoderStartReason::Unspecified;
  EncoderPreference preference = EncoderPreference::Auto;
};

// The loop of one encoder: none after a stop, else the text that ended it.
std::optional<std::string> run_hevc_encoder_loop(const EncoderThreadArgs& args, const EncoderRuntime& runtime);

// The thread's body: runs the loop and stores its error in the shared record.
void hevc_encoder_thread_main(EncoderThreadArgs args, const EncoderRuntime& runtime);

// A trial set-up at 1280 × 720, 10 fps, 800 kbit/s: the description or the error.
std::expected<std::string, std::string> probe_hardware_encoder(const EncoderRuntime& runtime,
                                                               EncoderPreference preference);

// The engine on an encoder transform platform: starts "mf-hevc-encoder" threads
// and runs the pre-check on a thread of its own.
std::shared_ptr<HevcEngine> new_transform_hevc_engine(EncoderRuntime runtime);

}  // namespace corvala
