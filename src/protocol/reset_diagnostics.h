#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/reasons.h"

namespace corvala {

// Why and how a media epoch began; travels with the epoch's first packet. The
// queue state, trigger values and stage times are those of the first overflow
// folded into the reset. Times are milliseconds.
struct ResetDiagnostics {
  std::uint8_t version = 1;
  std::uint64_t encoder_instance = 0;
  EncoderStartReason encoder_start_reason = EncoderStartReason::Unspecified;
  std::uint64_t reset_id = 0;
  ResetReason reset_reason = ResetReason::EncoderStart;
  std::uint64_t queue_packets_before = 0;
  std::uint64_t queue_bytes_before = 0;
  double queue_oldest_ms = 0;
  std::uint64_t queue_packet_limit = 0;
  std::uint64_t queue_byte_limit = 0;
  std::uint64_t encoded_sample_bytes = 0;
  std::uint64_t dropped_packets = 0;
  std::uint64_t total_dropped_packets = 0;
  std::uint64_t overflow_count = 0;
  std::uint64_t coalesced_overflows = 0;
  std::uint64_t skipped_until_keyframe = 0;
  double resync_wait_ms = 0;
  std::uint64_t trigger_output_seq = 0;
  std::uint64_t output_seq = 0;
  std::uint32_t packet_sequence = 1;
  std::uint64_t media_epoch = 0;
  std::uint64_t in_flight = 0;
  double dequeue_gap_ms = 0;
  double source_ms = 0;
  double nv12_ms = 0;
  double encode_ms = 0;

  bool operator==(const ResetDiagnostics&) const = default;
};

// The 26 members under their wire names (held, and so written, in ascending key
// order); a time that is not finite is null.
nlohmann::json reset_diagnostics_to_json(const ResetDiagnostics& diagnostics);

// The compact text of the standard-error line: the members in declared order,
// "version" first and "encodeMs" last.
std::string write_reset_diagnostics(const ResetDiagnostics& diagnostics);

// Strict reader: all 26 members, nothing else, none null; integers without
// fraction, exponent or minus sign and within their width; times any JSON number;
// the reasons only as their texts. None when refused.
std::optional<ResetDiagnostics> parse_reset_diagnostics(const nlohmann::json& value);

// "encoderStartReason": the reason's text.
void put_encoder_start_reason_field(nlohmann::json& object, EncoderStartReason reason);
// "resetReason": the reason's text.
void put_reset_reason_field(nlohmann::json& object, ResetReason reason);
// "lastResetReason": the reason's text, or null before the first reset.
void put_last_reset_reason_field(nlohmann::json& object, std::optional<ResetReason> reason);

}  // namespace corvala
