#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvala {

// Why a media epoch began.
enum class ResetReason : std::uint8_t {
  EncoderStart = 0,
  QueuePacketLimit = 1,
  QueueByteLimit = 2,
  QueueBothLimits = 3,
};

// Why an encoder instance was started.
enum class EncoderStartReason : std::uint8_t {
  Unspecified = 0,
  StreamBegin = 1,
  RestartNoOutput = 2,
  RestartCaptureSize = 3,
  RestartEncoderError = 4,
  Probe = 5,
};

// A value outside the enumeration (only a cast can make one) gives the text of
// the first value, so that writing a reason never fails.
std::string_view reset_reason_text(ResetReason reason);
std::string_view encoder_start_reason_text(EncoderStartReason reason);

// Read back only from the texts above; anything else is none.
std::optional<ResetReason> parse_reset_reason(std::string_view text);
std::optional<EncoderStartReason> parse_encoder_start_reason(std::string_view text);

}  // namespace corvala
