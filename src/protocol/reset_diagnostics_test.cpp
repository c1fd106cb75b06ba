#include "protocol/reset_diagnostics.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/strict_json.h"

namespace corvala {
namespace {

using nlohmann::json;

ResetDiagnostics sample() {
  ResetDiagnostics d;
  d.version = 1;
  d.encoder_instance = 2;
  d.encoder_start_reason = EncoderStartReason::RestartCaptureSize;
  d.reset_id = 3;
  d.reset_reason = ResetReason::QueueBothLimits;
  d.queue_packets_before = 4;
  d.queue_bytes_before = 5;
  d.queue_oldest_ms = 6.5;
  d.queue_packet_limit = 7;
  d.queue_byte_limit = 8388608;
  d.encoded_sample_bytes = 9;
  d.dropped_packets = 10;
  d.total_dropped_packets = 11;
  d.overflow_count = 12;
  d.coalesced_overflows = 13;
  d.skipped_until_keyframe = 14;
  d.resync_wait_ms = 15;
  d.trigger_output_seq = 16;
  d.output_seq = 17;
  d.packet_sequence = 1;
  d.media_epoch = 1700000001033;
  d.in_flight = 19;
  d.dequeue_gap_ms = 0.1;
  d.source_ms = 21.25;
  d.nv12_ms = 0;
  d.encode_ms = 23.75;
  return d;
}

TEST(ResetDiagnosticsTest, TextFormKeepsDeclaredOrderAndShortestDoubles) {
  EXPECT_EQ(write_reset_diagnostics(sample()),
            R"({"version":1,"encoderInstance":2,"encoderStartReason":"restart-capture-size",)"
            R"("resetId":3,"resetReason":"queue-both-limits","queuePacketsBefore":4,)"
            R"("queueBytesBefore":5,"queueOldestMs":6.5,"queuePacketLimit":7,)"
            R"("queueByteLimit":8388608,"encodedSampleBytes":9,"droppedPackets":10,)"
            R"("totalDroppedPackets":11,"overflowCount":12,"coalescedOverflows":13,)"
            R"("skippedUntilKeyframe":14,"resyncWaitMs":15.0,"triggerOutputSeq":16,)"
            R"("outputSeq":17,"packetSequence":1,"mediaEpoch":1700000001033,"inFlight":19,)"
            R"("dequeueGapMs":0.1,"sourceMs":21.25,"nv12Ms":0.0,"encodeMs":23.75})");
}

TEST(ResetDiagnosticsTest, ObjectFormSortsKeysAndNullsNonFiniteTimes) {
  ResetDiagnostics d = sample();
  d.queue_oldest_ms = std::numeric_limits<double>::quiet_NaN();
  d.encode_ms = std::numeric_limits<double>::infinity();
  d.nv12_ms = -std::numeric_limits<double>::infinity();
  const json value = reset_diagnostics_to_json(d);
  EXPECT_EQ(value.size(), 26u);
  EXPECT_TRUE(value["queueOldestMs"].is_null());
  EXPECT_TRUE(value["encodeMs"].is_null());
  EXPECT_TRUE(value["nv12Ms"].is_null());
  const std::string text = value.dump();
  EXPECT_TRUE(text.starts_with(R"({"coalescedOverflows":13,"dequeueGapMs":0.1,"droppedPackets":10,)"
                               R"("encodeMs":null,"encodedSampleBytes":9,)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("triggerOutputSeq":16,"version":1})")) << text;
  EXPECT_NE(write_reset_diagnostics(d).find(R"("queueOldestMs":null)"), std::string::npos);
}

TEST(ResetDiagnosticsTest, ReaderReadsBackWhatTheWriterWrote) {
  ResetDiagnostics widest = sample();
  widest.version = 255;
  widest.encoder_instance = UINT64_MAX;
  widest.packet_sequence = UINT32_MAX;
  widest.queue_oldest_ms = -0.0;
  widest.dequeue_gap_ms = 1e300;
  for (const ResetDiagnostics& d : {sample(), widest, ResetDiagnostics{}}) {
    EXPECT_EQ(parse_reset_diagnostics(reset_diagnostics_to_json(d)), d);
    EXPECT_EQ(parse_reset_diagnostics(*read_strict_json(write_reset_diagnostics(d))), d);
  }
}

TEST(ResetDiagnosticsTest, ReaderAcceptsTimesWrittenAsIntegers) {
  json value = reset_diagnostics_to_json(sample());
  value["sourceMs"] = 3;
  value["encodeMs"] = -2;
  const auto d = parse_reset_diagnostics(value);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->source_ms, 3.0);
  EXPECT_EQ(d->encode_ms, -2.0);
}

TEST(ResetDiagnosticsTest, ReaderRefusesEveryMissingOrNullMember) {
  const json full = reset_diagnostics_to_json(sample());
  for (const auto& [name, member] : full.items()) {
    json missing = full;
    missing.erase(name);
    EXPECT_FALSE(parse_reset_diagnostics(missing).has_value()) << "without " << name;
    json null_member = full;
    null_member[name] = nullptr;
    EXPECT_FALSE(parse_reset_diagnostics(null_member).has_value()) << name << " null";
  }
}

TEST(ResetDiagnosticsTest, ReaderRefusesWrongFormsAndRanges) {
  const std::vector<std::pair<std::string, json>> cases = {
      {"extra", 1},
      {"version", 256},
      {"version", 1.0},
      {"version", -1},
      {"version", "1"},
      {"packetSequence", 4294967296},
      {"encoderInstance", 1.5},
      {"mediaEpoch", -5},
      {"resetReason", "queue-overflow"},
      {"resetReason", "Encoder-Start"},
      {"resetReason", 0},
      {"encoderStartReason", "restart"},
      {"encoderStartReason", nullptr},
      {"queueOldestMs", "0"},
      {"queueOldestMs", true},
  };
  for (const auto& [name, bad] : cases) {
    json value = reset_diagnostics_to_json(sample());
    value[name] = bad;
    EXPECT_FALSE(parse_reset_diagnostics(value).has_value()) << name << "=" << bad.dump();
  }
  EXPECT_FALSE(parse_reset_diagnostics(json::array()).has_value());
  EXPECT_FALSE(parse_reset_diagnostics(json(nullptr)).has_value());
}

TEST(ResetDiagnosticsTest, ReasonFields) {
  json object = json::object();
  put_last_reset_reason_field(object, std::nullopt);
  EXPECT_EQ(object.dump(), R"({"lastResetReason":null})");
  put_last_reset_reason_field(object, ResetReason::QueueByteLimit);
  put_encoder_start_reason_field(object, EncoderStartReason::Probe);
  put_reset_reason_field(object, ResetReason::QueuePacketLimit);
  EXPECT_EQ(object.dump(),
            R"({"encoderStartReason":"probe","lastResetReason":"queue-byte-limit",)"
            R"("resetReason":"queue-packet-limit"})");
}

TEST(ResetDiagnosticsTest, ValuesOutsideTheEnumerationsWriteTheFirstReason) {
  ResetDiagnostics d = sample();
  d.reset_reason = static_cast<ResetReason>(4);
  d.encoder_start_reason = static_cast<EncoderStartReason>(200);
  const json value = reset_diagnostics_to_json(d);
  EXPECT_EQ(value["resetReason"], "encoder-start");
  EXPECT_EQ(value["encoderStartReason"], "unspecified");
  EXPECT_NE(write_reset_diagnostics(d).find(R"("encoderStartReason":"unspecified")"), std::string::npos);
}

}  // namespace
}  // namespace corvala
