#include "protocol/reset_diagnostics.h"

#include <cmath>
#include <limits>

#include "protocol/strict_json.h"

namespace corvala {
namespace {

using nlohmann::json;


json time_value(double ms) {
  if (!std::isfinite(ms)) return nullptr;
  return ms;
}

// Fills `out` in declared order; json sorts the members, ordered_json keeps them.
template <typename Json>
void put_members(Json& out, const ResetDiagnostics& d) {
  out["version"] = d.version;
  out["encoderInstance"] = d.encoder_instance;
  out["encoderStartReason"] = encoder_start_reason_text(d.encoder_start_reason);
  out["resetId"] = d.reset_id;
  out["resetReason"] = reset_reason_text(d.reset_reason);
  out["queuePacketsBefore"] = d.queue_packets_before;
  out["queueBytesBefore"] = d.queue_bytes_before;
  out["queueOldestMs"] = time_value(d.queue_oldest_ms);
  out["queuePacketLimit"] = d.queue_packet_limit;
  out["queueByteLimit"] = d.queue_byte_limit;
  out["encodedSampleBytes"] = d.encoded_sample_bytes;
  out["droppedPackets"] = d.dropped_packets;
  out["totalDroppedPackets"] = d.total_dropped_packets;
  out["overflowCount"] = d.overflow_count;
  out["coalescedOverflows"] = d.coalesced_overflows;
  out["skippedUntilKeyframe"] = d.skipped_until_keyframe;
  out["resyncWaitMs"] = time_value(d.resync_wait_ms);
  out["triggerOutputSeq"] = d.trigger_output_seq;
  out["outputSeq"] = d.output_seq;
  out["packetSequence"] = d.packet_sequence;
  out["mediaEpoch"] = d.media_epoch;
  out["inFlight"] = d.in_flight;
  out["dequeueGapMs"] = time_value(d.dequeue_gap_ms);
  out["sourceMs"] = time_value(d.source_ms);
  out["nv12Ms"] = time_value(d.nv12_ms);
  out["encodeMs"] = time_value(d.encode_ms);
}

}  // namespace

json reset_diagnostics_to_json(const ResetDiagnostics& diagnostics) {
  json out = json::object();
  put_members(out, diagnostics);
  return out;
}

std::string write_reset_diagnostics(const ResetDiagnostics& diagnostics) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  put_members(out, diagnostics);
  return out.dump();
}

std::optional<ResetDiagnostics> parse_reset_diagnostics(const json& value) {
  auto object = StrictObject::open(
      value, {"version",          "encoderInstance",    "encoderStartReason",  "resetId",
              "resetReason",      "queuePacketsBefore", "queueBytesBefore",    "queueOldestMs",
              "queuePacketLimit", "queueByteLimit",     "encodedSampleBytes",  "droppedPackets",
              "totalDroppedPackets", "overflowCount",   "coalescedOverflows",  "skippedUntilKeyframe",
              "resyncWaitMs",     "triggerOutputSeq",   "outputSeq",           "packetSequence",
              "mediaEpoch",       "inFlight",           "dequeueGapMs",        "sourceMs",
              "nv12Ms",           "encodeMs"});
  if (!object) return std::nullopt;
  StrictObject& o = *object;
  ResetDiagnostics d;
  d.version = static_cast<std::uint8_t>(o.unsigned_member("version", U8_MAX));
  d.encoder_instance = o.unsigned_member("encoderInstance", U64_MAX);
  const auto start_reason = parse_encoder_start_reason(o.string_member("encoderStartReason"));
  d.reset_id = o.unsigned_member("resetId", U64_MAX);
  const auto reset_reason = parse_reset_reason(o.string_member("resetReason"));
  d.queue_packets_before = o.unsigned_member("queuePacketsBefore", U64_MAX);
  d.queue_bytes_before = o.unsigned_member("queueBytesBefore", U64_MAX);
  d.queue_oldest_ms = o.double_member("queueOldestMs");
  d.queue_packet_limit = o.unsigned_member("queuePacketLimit", U64_MAX);
  d.queue_byte_limit = o.unsigned_member("queueByteLimit", U64_MAX);
  d.encoded_sample_bytes = o.unsigned_member("encodedSampleBytes", U64_MAX);
  d.dropped_packets = o.unsigned_member("droppedPackets", U64_MAX);
  d.total_dropped_packets = o.unsigned_member("totalDroppedPackets", U64_MAX);
  d.overflow_count = o.unsigned_member("overflowCount", U64_MAX);
  d.coalesced_overflows = o.unsigned_member("coalescedOverflows", U64_MAX);
  d.skipped_until_keyframe = o.unsigned_member("skippedUntilKeyframe", U64_MAX);
  d.resync_wait_ms = o.double_member("resyncWaitMs");
  d.trigger_output_seq = o.unsigned_member("triggerOutputSeq", U64_MAX);
  d.output_seq = o.unsigned_member("outputSeq", U64_MAX);
  d.packet_sequence = static_cast<std::uint32_t>(o.unsigned_member("packetSequence", U32_MAX));
  d.media_epoch = o.unsigned_member("mediaEpoch", U64_MAX);
  d.in_flight = o.unsigned_member("inFlight", U64_MAX);
  d.dequeue_gap_ms = o.double_member("dequeueGapMs");
  d.source_ms = o.double_member("sourceMs");
  d.nv12_ms = o.double_member("nv12Ms");
  d.encode_ms = o.double_member("encodeMs");
  if (!o.ok() || !start_reason || !reset_reason) return std::nullopt;
  d.encoder_start_reason = *start_reason;
  d.reset_reason = *reset_reason;
  return d;
}

void put_encoder_start_reason_field(json& object, EncoderStartReason reason) {
  object["encoderStartReason"] = encoder_start_reason_text(reason);
}

void put_reset_reason_field(json& object, ResetReason reason) {
  object["resetReason"] = reset_reason_text(reason);
}

void put_last_reset_reason_field(json& object, std::optional<ResetReason> reason) {
  if (reason) {
    object["lastResetReason"] = reset_reason_text(*reason);
  } else {
    object["lastResetReason"] = nullptr;
  }
}

}  // namespace corvala
