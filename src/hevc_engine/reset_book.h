#pragma once

// The reset bookkeeping of one encoder: the reset that the next epoch-opening
// packet reports, the running counts its diagnostics carry, and the last
// diagnostics emitted for the owner's status.

#include <cstdint>
#include <optional>

#include "platform/clock.h"
#include "protocol/reasons.h"
#include "protocol/reset_diagnostics.h"

namespace corvala {

// The packet queue's byte limit: the largest packet it takes, and the limit a
// reset reports.
inline constexpr std::uint64_t QUEUE_BYTE_LIMIT = 8'388'608;

// The reset that the next epoch-opening packet reports: the diagnostics as far
// as they are known when it triggers, and the trigger's instant. The members
// that only the emission knows (instance, id, totals, output and epoch) are
// filled in by take_reset_diagnostics.
struct PendingReset : ResetDiagnostics {
  PendingReset() { queue_byte_limit = QUEUE_BYTE_LIMIT; }

  MonotonicInstant trigger{};
};

// Reset bookkeeping for the life of one encoder.
struct ResetBook {
  std::optional<PendingReset> pending;
  std::uint64_t encoder_instance = 0;
  EncoderStartReason encoder_start_reason = EncoderStartReason::Unspecified;
  std::uint64_t resets_emitted = 0;
  std::uint64_t overflow_count = 0;
  std::uint64_t total_dropped_packets = 0;
  std::optional<ResetDiagnostics> last_reset;
};

// Counts a queue overflow that dropped `dropped` packets. It joins a pending
// overflow reset (whose reason becomes "both limits" when the two differ);
// with none pending, or only the encoder-start reset, `opened` takes its place.
void record_overflow(ResetBook& book, const PendingReset& opened, std::uint64_t dropped);

// Turns the pending reset into diagnostics and clears it; none when none pends.
std::optional<ResetDiagnostics> take_reset_diagnostics(ResetBook& book, std::uint64_t output_seq,
                                                       std::uint64_t media_epoch, MonotonicInstant now);

}  // namespace corvala
