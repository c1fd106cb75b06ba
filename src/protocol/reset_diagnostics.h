#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "protocol/reasons.h"

namespace corvala {

struct ResetDiagnostics;

// What a member of the record measures; the packet check bounds each kind.
enum class ResetValueKind : std::uint8_t {
  Version,       // the record's layout, 1
  Reason,        // a reason, written as its text
  Count,         // a running count or number, within what a browser's number holds exactly
  PacketCount,   // packets in or around the queue
  ByteCount,     // bytes in or around the queue
  Milliseconds,  // a time; written as null when not finite
  Sequence,      // a fragment sequence number, unbounded within its width
};

// One member of the record: its wire name, the field that holds it, its kind.
template <class Value>
struct ResetMember {
  std::string_view name;
  Value ResetDiagnostics::*field;
  ResetValueKind kind;
};

template <class Value>
constexpr ResetMember<Value> reset_member(std::string_view name, Value ResetDiagnostics::*field,
                                          ResetValueKind kind) {
  return {name, field, kind};
}

// Why and how a media epoch began; travels with the epoch's first packet. The
// queue state, trigger values and stage times are those of the first overflow
// folded into the reset. Times are milliseconds.
//
// members() is the one description of the record: its members in declared
// order under their wire names. The writer, the reader and the packet check
// follow from it.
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

  static constexpr auto members() {
    using D = ResetDiagnostics;
    using enum ResetValueKind;
    return std::tuple{
        reset_member("version", &D::version, Version),
        reset_member("encoderInstance", &D::encoder_instance, Count),
        reset_member("encoderStartReason", &D::encoder_start_reason, Reason),
        reset_member("resetId", &D::reset_id, Count),
        reset_member("resetReason", &D::reset_reason, Reason),
        reset_member("queuePacketsBefore", &D::queue_packets_before, PacketCount),
        reset_member("queueBytesBefore", &D::queue_bytes_before, ByteCount),
        reset_member("queueOldestMs", &D::queue_oldest_ms, Milliseconds),
        reset_member("queuePacketLimit", &D::queue_packet_limit, PacketCount),
        reset_member("queueByteLimit", &D::queue_byte_limit, ByteCount),
        reset_member("encodedSampleBytes", &D::encoded_sample_bytes, ByteCount),
        reset_member("droppedPackets", &D::dropped_packets, Count),
        reset_member("totalDroppedPackets", &D::total_dropped_packets, Count),
        reset_member("overflowCount", &D::overflow_count, Count),
        reset_member("coalescedOverflows", &D::coalesced_overflows, Count),
        reset_member("skippedUntilKeyframe", &D::skipped_until_keyframe, Count),
        reset_member("resyncWaitMs", &D::resync_wait_ms, Milliseconds),
        reset_member("triggerOutputSeq", &D::trigger_output_seq, Count),
        reset_member("outputSeq", &D::output_seq, Count),
        reset_member("packetSequence", &D::packet_sequence, Sequence),
        reset_member("mediaEpoch", &D::media_epoch, Count),
        reset_member("inFlight", &D::in_flight, PacketCount),
        reset_member("dequeueGapMs", &D::dequeue_gap_ms, Milliseconds),
        reset_member("sourceMs", &D::source_ms, Milliseconds),
        reset_member("nv12Ms", &D::nv12_ms, Milliseconds),
        reset_member("encodeMs", &D::encode_ms, Milliseconds),
    };
  }

  bool operator==(const ResetDiagnostics&) const = default;
};

// Calls `visit(member, value)` for every member in declared order, `value`
// being that member's field in `diagnostics`.
template <class Diagnostics, class Visit>
void for_each_reset_member(Diagnostics& diagnostics, Visit&& visit) {
  std::apply([&](const auto&... members) { (visit(members, diagnostics.*(members.field)), ...); },
             ResetDiagnostics::members());
}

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
