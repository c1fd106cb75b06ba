#pragma once

// The owner's side of a hardware HEVC encoder: the frame source it pulls from,
// the state its thread shares with its consumers, the handle whose release
// stops it, and the service that starts encoders and runs the hardware check.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoder_preference.h"
#include "common/frame.h"
#include "protocol/reasons.h"
#include "platform/clock.h"

namespace corvala {

struct EncodedPacket {
  std::vector<std::uint8_t> bytes;  // one complete VideoPacket
  std::uint64_t media_epoch = 0;    // Unix milliseconds
  MonotonicInstant enqueued_at{};
};

// Everything the encoder thread writes and its consumers read, under `mutex`.
struct HevcEncoderState {
  std::deque<EncodedPacket> queue;
  std::optional<std::string> error;   // set when the encoder thread failed
  std::optional<std::string> status;  // the encoder's description, once configured
  MonotonicInstant last_output{};
  // The owner's stall reference: set again when the encoder's set-up ends, at
  // each output, and on each backpressured pass with nothing in flight.
  MonotonicInstant last_activity{};
  // True while the encoder thread sets up its transform: a slow set-up (a
  // device that takes seconds to open) is no stall, so the owner counts none.
  bool setting_up = false;
  std::optional<MonotonicInstant> last_dequeue;
  double source_ms = 0;
  double nv12_ms = 0;
  double encode_ms = 0;
  double capture_readback_ms = 0;
  double gpu_convert_ms = 0;
  double nv12_readback_ms = 0;
  double mft_input_ms = 0;
  double mft_output_ms = 0;
  double fmp4_wrap_ms = 0;
  double queue_ms = 0;
  std::uint64_t queued_packets = 0;
  double dequeue_gap_ms = 0;
  std::uint64_t encoder_instance = 0;
  std::uint64_t resets_emitted = 0;
  std::uint64_t overflow_count = 0;
  std::uint64_t total_dropped_packets = 0;
  std::uint64_t last_reset_id = 0;
  std::uint64_t capture_pause_count = 0;
  double capture_paused_ms = 0;
  std::uint64_t capture_skipped_slots = 0;
  std::uint64_t encoder_in_flight = 0;
  std::uint64_t flow_packet_budget = 0;
  EncoderStartReason encoder_start_reason = EncoderStartReason::Unspecified;
  std::optional<ResetReason> last_reset_reason;
  bool waiting_for_keyframe = true;
  bool capture_backpressured = false;
  std::uint64_t queued_bytes = 0;
};

struct HevcEncoderShared {
  std::mutex mutex;
  HevcEncoderState state;
};

// The owner's handle of one running encoder. Releasing it raises the stop flag
// and returns at once; the encoder thread ends by itself shortly after.
class HevcEncoderHandle {
 public:
  HevcEncoderHandle(std::shared_ptr<HevcEncoderShared> shared,
                    std::shared_ptr<std::atomic<bool>> stop);
  HevcEncoderHandle(HevcEncoderHandle&& other) noexcept;
  HevcEncoderHandle& operator=(HevcEncoderHandle&& other) noexcept;
  HevcEncoderHandle(const HevcEncoderHandle&) = delete;
  HevcEncoderHandle& operator=(const HevcEncoderHandle&) = delete;
  ~HevcEncoderHandle();

  HevcEncoderShared& shared() const { return *shared_; }

  // The media epoch of the last packet handed out; none until then.
  std::optional<std::uint64_t> last_media_epoch;

 private:
  void release();

  std::shared_ptr<HevcEncoderShared> shared_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// The outcome of a hardware pre-check: the encoder's description when ok, else
// the error text.
struct HardwarePrecheck {
  bool ok = false;
  std::string text;
};

// Starts encoders and checks for hardware. Production code has one service per
// process; tests inject a scripted one.
class HevcEncoderService {
 public:
  virtual ~HevcEncoderService() = default;

  virtual std::expected<HevcEncoderHandle, std::string> start_hevc_encoder(
      std::uint32_t width, std::uint32_t height, std::uint32_t fps,
      std::shared_ptr<FrameProvider> provider, EncoderPreference preference,
      EncoderStartReason reason) = 0;

  virtual HardwarePrecheck run_hardware_precheck(EncoderPreference preference) = 0;
};

inline constexpr std::string_view ENCODER_PARAMETERS_INVALID = "HEVC 编码尺寸或帧率无效";
inline constexpr std::string_view ENCODER_NO_OUTPUT = "HEVC 编码器超过 5 秒没有输出";
// Opens the failure when no hardware encoder starts, each candidate's failure
// after it: on a machine without any, the pre-check reports it alone.
inline constexpr std::string_view NO_HARDWARE_ENCODER = "所有硬件 HEVC MFT 初始化失败: ";

// Takes the next encoder instance number (process-wide, from 1).
std::uint64_t take_encoder_instance();

// Width 2..8192, height at most 8192, both even, fps 1..60.
bool encoder_parameters_valid(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

// A fresh shared record as an encoder starts: both activity instants at `now`.
std::shared_ptr<HevcEncoderShared> new_encoder_shared(std::uint64_t instance,
                                                      EncoderStartReason reason,
                                                      MonotonicInstant now);

// Pops the oldest packet (empty when none is ready), or the stored encoder
// error, or the stall text after more than 5 s without encoder output.
std::expected<std::vector<std::uint8_t>, std::string> next_encoded_packet(
    HevcEncoderHandle& handle, const MonotonicClock& clock);

// The encoder's description, or none before it was configured.
std::optional<std::string> encoder_status(const HevcEncoderHandle& handle);

EncoderStartReason restart_reason_for_error(std::string_view error);

// The service of this machine's hardware encoders (hardware_encoder_service.cpp).
std::shared_ptr<HevcEncoderService> new_hardware_encoder_service();

// Encoder threads still running (a stopped one drains for up to 250 ms).
// Waits until none runs or `limit` has passed; true when none runs.
bool wait_for_encoder_threads(std::chrono::milliseconds limit);
// Kept by the encoder threads themselves.
void encoder_thread_started();
void encoder_thread_ended();

// The encoder probe's picture: 1280 x 720 BGRA, pixel i = (i mod 255, 0x80, 0xC0, 0xFF).
class SyntheticTestFrame final : public FrameProvider {
 public:
  ProvidedFrame provide() override;
};

}  // namespace corvala
