#include "hevc_engine/reset_book.h"

#include <chrono>

#include "hevc_engine/elapsed_millis.h"

namespace corvala {

void record_overflow(ResetBook& book, const PendingReset& opened, std::uint64_t dropped) {
  book.overflow_count += 1;
  book.total_dropped_packets += dropped;
  if (book.pending && book.pending->reset_reason != ResetReason::EncoderStart) {
    PendingReset& joined = *book.pending;
    if (joined.reset_reason != opened.reset_reason) joined.reset_reason = ResetReason::QueueBothLimits;
    joined.dropped_packets += dropped;
    joined.coalesced_overflows += 1;
  } else {
    book.pending = opened;
  }
}

std::optional<ResetDiagnostics> take_reset_diagnostics(ResetBook& book, std::uint64_t output_seq,
                                                       std::uint64_t media_epoch, MonotonicInstant now) {
  if (!book.pending) return std::nullopt;
  const PendingReset pending = *book.pending;
  book.pending.reset();
  book.resets_emitted += 1;
  ResetDiagnostics d = static_cast<const ResetDiagnostics&>(pending);
  d.version = 1;
  d.encoder_instance = book.encoder_instance;
  d.encoder_start_reason = book.encoder_start_reason;
  d.reset_id = book.resets_emitted;
  d.total_dropped_packets = book.total_dropped_packets;
  d.overflow_count = book.overflow_count;
  d.resync_wait_ms = millis_between(pending.trigger, now);
  d.output_seq = output_seq;
  d.packet_sequence = 1;
  d.media_epoch = media_epoch;
  return d;
}

}  // namespace corvala
