#pragma once

// A scripted HevcEncoderService for tests: it starts no thread. Each start is
// recorded with its parameters, its frame provider and its shared record, so
// that a test can queue packets, set the encoder's error or description, and
// see whether the owner stopped it.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hevc_engine/hevc_encoder.h"

namespace corvala {

struct FakeEncoderStart {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  EncoderPreference preference = EncoderPreference::Auto;
  EncoderStartReason reason = EncoderStartReason::Unspecified;
  std::shared_ptr<FrameProvider> provider;           // none when the start was refused
  std::shared_ptr<HevcEncoderShared> shared;         // none when the start was refused
  std::shared_ptr<std::atomic<bool>> stop;           // true once the owner released the handle
  bool refused = false;
};

class FakeEncoderService final : public HevcEncoderService {
 public:
  explicit FakeEncoderService(std::shared_ptr<MonotonicClock> clock);

  std::expected<HevcEncoderHandle, std::string> start_hevc_encoder(
      std::uint32_t width, std::uint32_t height, std::uint32_t fps,
      std::shared_ptr<FrameProvider> provider, EncoderPreference preference,
      EncoderStartReason reason) override;
  HardwarePrecheck run_hardware_precheck(EncoderPreference preference) override;

  // Script: the answer of the pre-check per preference (default: not ok), and a
  // text with which every following start is refused (none: starts succeed).
  void set_precheck(EncoderPreference preference, HardwarePrecheck result);
  void refuse_starts(std::optional<std::string> error);

  int precheck_calls(EncoderPreference preference) const;
  std::vector<FakeEncoderStart> starts() const;
  FakeEncoderStart last_start() const;

  // Helpers on a started encoder's shared record.
  void queue_packet(const FakeEncoderStart& start, std::vector<std::uint8_t> bytes,
                    std::uint64_t media_epoch);
  static void set_error(const FakeEncoderStart& start, std::string error);
  static void set_status(const FakeEncoderStart& start, std::string status);

 private:
  std::shared_ptr<MonotonicClock> clock_;
  mutable std::mutex mutex_;
  std::array<HardwarePrecheck, ENCODER_PREFERENCE_COUNT> prechecks_{};
  std::array<int, ENCODER_PREFERENCE_COUNT> precheck_calls_{};
  std::optional<std::string> refusal_;
  std::vector<FakeEncoderStart> starts_;
};

}  // namespace corvala
