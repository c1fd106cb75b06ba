#include "hevc_engine/reset_book.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/fake_clock.h"

namespace corvala {
namespace {

TEST(ResetBookkeeping, TakeIsOncePerPendingReset) {
  ResetBook book;
  book.encoder_instance = 3;
  book.overflow_count = 2;
  book.total_dropped_packets = 9;
  EXPECT_FALSE(take_reset_diagnostics(book, 5, 100, FakeMonotonicClock::START));
  EXPECT_EQ(book.resets_emitted, 0u);
  PendingReset pending;
  pending.trigger = FakeMonotonicClock::START;
  pending.reset_reason = ResetReason::QueueByteLimit;
  pending.coalesced_overflows = 1;
  book.pending = pending;
  auto taken = take_reset_diagnostics(book, 5, 100, FakeMonotonicClock::START + std::chrono::microseconds(1500));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->reset_id, 1u);
  EXPECT_DOUBLE_EQ(taken->resync_wait_ms, 1.5);
  EXPECT_EQ(taken->overflow_count, 2u);
  EXPECT_EQ(taken->total_dropped_packets, 9u);
  EXPECT_EQ(taken->reset_reason, ResetReason::QueueByteLimit);
  EXPECT_FALSE(book.pending);
  // A trigger later than now gives a wait of 0.
  pending.trigger = FakeMonotonicClock::START + std::chrono::seconds(1);
  book.pending = pending;
  EXPECT_EQ(take_reset_diagnostics(book, 6, 100, FakeMonotonicClock::START)->resync_wait_ms, 0.0);
}

TEST(ResetBookkeeping, TheEmittedRecordKeepsWhatThePendingResetKnew) {
  ResetBook book;
  book.encoder_instance = 4;
  book.encoder_start_reason = EncoderStartReason::RestartNoOutput;
  book.resets_emitted = 2;
  book.overflow_count = 6;
  book.total_dropped_packets = 40;
  PendingReset pending;
  pending.trigger = FakeMonotonicClock::START;
  pending.reset_reason = ResetReason::QueueBothLimits;
  pending.trigger_output_seq = 11;
  pending.queue_packets_before = 12;
  pending.queue_bytes_before = 13;
  pending.queue_oldest_ms = 14.5;
  pending.queue_packet_limit = 15;
  pending.encoded_sample_bytes = 16;
  pending.in_flight = 17;
  pending.dequeue_gap_ms = 18.5;
  pending.source_ms = 19.5;
  pending.nv12_ms = 20.5;
  pending.encode_ms = 21.5;
  pending.dropped_packets = 22;
  pending.coalesced_overflows = 23;
  pending.skipped_until_keyframe = 24;
  book.pending = pending;

  ResetDiagnostics expected = pending;
  expected.encoder_instance = 4;
  expected.encoder_start_reason = EncoderStartReason::RestartNoOutput;
  expected.reset_id = 3;
  expected.overflow_count = 6;
  expected.total_dropped_packets = 40;
  expected.resync_wait_ms = 2.0;
  expected.output_seq = 30;
  expected.media_epoch = 1'700'000'000'000;
  EXPECT_EQ(expected.queue_byte_limit, QUEUE_BYTE_LIMIT);  // a pending reset reports the queue's limit
  EXPECT_EQ(take_reset_diagnostics(book, 30, 1'700'000'000'000, FakeMonotonicClock::START + std::chrono::milliseconds(2)),
            expected);
}

}  // namespace
}  // namespace corvala
