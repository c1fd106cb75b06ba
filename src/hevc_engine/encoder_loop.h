#pragma once

// The body of one encoder thread: sets up the transform, then paces frames
// onto their slots, drains outputs, holds each access unit until the next
// gives its duration, admits it to the bounded packet queue (an overflow
// empties it and opens a new media epoch) and queues its VideoPacket, until
// the owner stops it or something fails.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/encoder_preference.h"
#include "common/frame.h"
#include "hevc_engine/encoder_runtime.h"
#include "hevc_engine/hevc_encoder.h"

namespace corvala {

inline constexpr std::string_view CAPTURE_SIZE_CHANGED = "HEVC 采集尺寸发生变化，请重新连接";
inline constexpr std::string_view OUTPUT_QUEUE_UNAVAILABLE = "HEVC 输出队列不可用";
inline constexpr std::string_view OUTPUT_TIMESTAMP_INVALID = "HEVC 输出时间戳未递增或样本时长过大";
inline constexpr std::string_view FRAGMENT_TOO_LARGE = "HEVC 分片超过 8MiB";

struct EncoderThreadArgs {
  std::shared_ptr<FrameProvider> provider;
  std::uint64_t instance = 0;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<HevcEncoderShared> shared;
  std::uint32_t width = 0, height = 0, fps = 0;
  EncoderStartReason start_reason = EncoderStartReason::Unspecified;
  EncoderPreference preference = EncoderPreference::Auto;
};

// The loop of one encoder: success after a stop, else the text that ended it.
std::expected<void, std::string> run_hevc_encoder_loop(const EncoderThreadArgs& args, const EncoderRuntime& runtime);

// The thread's body: runs the loop and stores its error in the shared record.
void hevc_encoder_thread_main(EncoderThreadArgs args, const EncoderRuntime& runtime);

}  // namespace corvala
