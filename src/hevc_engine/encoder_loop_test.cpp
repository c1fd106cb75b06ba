#include "hevc_engine/encoder_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <expected>
#include <optional>

#include "hevc_engine/test_frames.h"
#include "platform/fake_clock.h"
#include "platform/fake_encoder_transform.h"
#include "protocol/video_packet_validation.h"

namespace corvala {
namespace {

using namespace std::chrono_literals;

std::uint32_t read_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A field of the fragment: `offset` bytes after the start of the named box.
std::uint32_t box_field(std::span<const std::uint8_t> fmp4, std::string_view type, std::size_t offset) {
  auto at = std::search(fmp4.begin(), fmp4.end(), type.begin(), type.end());
  if (at == fmp4.end()) return 0xDEADBEEF;
  return read_u32(&*at + offset);
}

// The text that ended the loop; none after a stop.
std::optional<std::string> ending(const std::expected<void, std::string>& ended) {
  if (ended) return std::nullopt;
  return ended.error();
}

struct Fragment {
  VideoHeader header;
  std::uint32_t sequence, duration, flags;
  std::uint64_t decode_time;
};

Fragment fragment_of(const std::vector<std::uint8_t>& packet) {
  auto checked = validate_video_packet(packet);
  if (!checked) throw std::runtime_error("packet refused: " + checked.error());
  const auto f = checked->fmp4;
  return {checked->header, box_field(f, "mfhd", 8), box_field(f, "trun", 16), box_field(f, "trun", 24),
          (std::uint64_t{box_field(f, "tfdt", 8)} << 32) | box_field(f, "tfdt", 12)};
}

// One encoder loop on the test's thread: fake transform, fake clocks; every
// idle pass moves the clock by 1 ms and runs the test's hook.
class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    activation = std::make_shared<FakeActivation>(u"Fake NVIDIA HEVC Encoder", transform);
    platform->encoders = {activation};
    runtime.platform = platform;
    runtime.clock = clock;
    runtime.wall_clock = wall;
    runtime.sleep_1ms = [this] {
      clock->advance(1ms);
      if (each_ms) each_ms();
      if (clock->now() >= stop_at) stop->store(true);
    };
    runtime.diagnostic_line = [this](std::string_view line) { lines.emplace_back(line); };
    runtime.bitrate_percent = [] { return std::nullopt; };
  }

  std::optional<std::string> run(std::uint32_t fps, std::chrono::milliseconds duration, std::uint32_t width = 64,
                                 std::uint32_t height = 48) {
    frames = std::make_shared<Frames>(width, height);
    if (frames_available) frames->available = frames_available;
    args = EncoderThreadArgs{frames, 9, stop, shared, width, height, fps, EncoderStartReason::StreamBegin,
                             EncoderPreference::Auto};
    stop_at = clock->now() + duration;
    return ending(run_hevc_encoder_loop(args, runtime));
  }

  // Takes every queued packet (as the owner would).
  std::vector<std::vector<std::uint8_t>> pop_all() {
    std::vector<std::vector<std::uint8_t>> out;
    HevcEncoderHandle handle(shared, std::make_shared<std::atomic<bool>>(false));
    for (;;) {
      auto next = next_encoded_packet(handle, *clock);
      if (!next || next->empty()) break;
      out.push_back(std::move(*next));
    }
    return out;
  }

  HevcEncoderState state() {
    std::lock_guard lock(shared->mutex);
    HevcEncoderState copy;
    copy.queued_bytes = shared->state.queued_bytes;
    copy.capture_backpressured = shared->state.capture_backpressured;
    copy.capture_pause_count = shared->state.capture_pause_count;
    copy.capture_skipped_slots = shared->state.capture_skipped_slots;
    copy.flow_packet_budget = shared->state.flow_packet_budget;
    copy.queued_packets = shared->state.queue.size();
    copy.overflow_count = shared->state.overflow_count;
    copy.total_dropped_packets = shared->state.total_dropped_packets;
    copy.last_reset_id = shared->state.last_reset_id;
    copy.last_reset_reason = shared->state.last_reset_reason;
    copy.status = shared->state.status;
    copy.last_activity = shared->state.last_activity;
    return copy;
  }

  std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
  std::shared_ptr<FakeWallClock> wall = std::make_shared<FakeWallClock>();
  std::shared_ptr<FakeEncoderTransform> transform = std::make_shared<FakeEncoderTransform>();
  std::shared_ptr<FakeActivation> activation;
  std::shared_ptr<FakeEncoderPlatform> platform = std::make_shared<FakeEncoderPlatform>();
  std::shared_ptr<HevcEncoderShared> shared = new_encoder_shared(9, EncoderStartReason::StreamBegin, clock->now());
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Frames> frames;
  std::function<bool()> frames_available;
  EncoderRuntime runtime;
  EncoderThreadArgs args;
  MonotonicInstant stop_at{};
  std::function<void()> each_ms;
  std::vector<std::string> lines;
};

FakeOutput output_at(std::uint64_t index, std::uint32_t fps, bool key, std::size_t payload = 16) {
  return FakeOutput{fake_access_unit(key, payload), static_cast<std::int64_t>(index * (10'000'000 / fps)),
                    std::nullopt, false, false};
}
TEST_F(Loop, SetUpStartsStreamingAndPublishesTheDescription) {
  ASSERT_FALSE(run(10, 50ms));
  EXPECT_EQ(state().status, "Fake NVIDIA HEVC Encoder");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "hevc: 硬件编码器 Fake NVIDIA HEVC Encoder, 64x48@10, 2000000bps\n");
  auto messages = transform->messages();
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(messages[0], TransformMessage::NotifyBeginStreaming);
  EXPECT_EQ(messages[1], TransformMessage::NotifyStartOfStream);
  EXPECT_EQ(std::vector(messages.end() - 3, messages.end()),
            (std::vector{TransformMessage::CommandDrain, TransformMessage::NotifyEndOfStream,
                         TransformMessage::CommandFlush}));
  // The codec properties of a low-latency stream without B-frames, GOP = fps.
  auto values = transform->codec_values();
  ASSERT_GE(values.size(), 4u);
  EXPECT_EQ(values[2].first, CodecProperty::DefaultBPictureCount);
  EXPECT_EQ(values[2].second.value, 0u);
  EXPECT_EQ(values[3].first, CodecProperty::GopSize);
  EXPECT_EQ(values[3].second.value, 10u);
}

TEST_F(Loop, HoldsOneSampleAndGivesEachPacketTheDistanceToTheNext) {
  // Three inputs at 10 fps; the third output stays held and is dropped at the stop.
  ASSERT_FALSE(run(10, 250ms));
  ASSERT_EQ(transform->inputs().size(), 3u);
  auto packets = pop_all();
  ASSERT_EQ(packets.size(), 2u);
  const Fragment first = fragment_of(packets[0]);
  const Fragment second = fragment_of(packets[1]);
  EXPECT_TRUE(first.header.reset);
  EXPECT_EQ(first.flags, 0x02000000u);
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(first.duration, 1000u);
  EXPECT_EQ(first.header.media_epoch, FakeWallClock::START_UNIX_MILLIS);
  ASSERT_TRUE(first.header.diagnostics);
  EXPECT_EQ(first.header.diagnostics->reset_reason, ResetReason::EncoderStart);
  EXPECT_EQ(first.header.diagnostics->queue_packet_limit, 4u);
  EXPECT_EQ(first.header.diagnostics->encoder_instance, 9u);
  EXPECT_FALSE(second.header.reset);
  EXPECT_EQ(second.sequence, 2u);
  EXPECT_EQ(second.decode_time, 1000u);
  EXPECT_EQ(state().last_reset_id, 1u);
  EXPECT_EQ(state().last_reset_reason, ResetReason::EncoderStart);
}

TEST_F(Loop, InputStopsAtThePacketBudget) {
  const struct {
    std::uint32_t fps;
    std::uint64_t budget;
  } cases[] = {{10, 3}, {30, 6}, {60, 14}};
  for (const auto& c : cases) {
    SetUp();
    transform = std::make_shared<FakeEncoderTransform>();
    activation->transform = transform;
    shared = new_encoder_shared(9, EncoderStartReason::StreamBegin, clock->now());
    stop->store(false);
    ASSERT_FALSE(run(c.fps, 3s)) << c.fps;
    // Nobody pops: the queue fills to limit - 1 and input pauses, no overflow.
    const auto s = state();
    EXPECT_EQ(s.queued_packets, c.budget) << c.fps;
    EXPECT_EQ(s.flow_packet_budget, c.budget) << c.fps;
    EXPECT_TRUE(s.capture_backpressured) << c.fps;
    EXPECT_EQ(s.capture_pause_count, 1u) << c.fps;
    EXPECT_EQ(s.overflow_count, 0u) << c.fps;
  }
}

TEST_F(Loop, FourMebibytesQueuedHoldInputBack) {
  for (std::uint64_t queued : {4'194'304ull, 4'194'303ull}) {
    SetUp();
    transform = std::make_shared<FakeEncoderTransform>();
    activation->transform = transform;
    shared = new_encoder_shared(9, EncoderStartReason::StreamBegin, clock->now());
    shared->state.queued_bytes = queued;
    stop->store(false);
    ASSERT_FALSE(run(10, 100ms));
    EXPECT_EQ(transform->inputs().empty(), queued == 4'194'304) << queued;
  }
}

TEST_F(Loop, FramesTakeTheirSlotAndSkippedSlotsAreCounted) {
  const MonotonicInstant begin = clock->now();
  // The first frame 3 s after the start, the next one 100 ms later (slot 3 at 30 fps).
  frames_available = [&] {
    const auto since = clock->now() - begin;
    return (since >= 3s && since < 3s + 1ms) || since >= 3s + 100ms;
  };
  ASSERT_FALSE(run(30, 3s + 150ms));
  auto inputs = transform->inputs();
  ASSERT_GE(inputs.size(), 2u);
  EXPECT_EQ(*inputs[0]->time, 0);
  EXPECT_EQ(*inputs[1]->time, 3 * 333'333);
  EXPECT_EQ(*inputs[1]->duration, 333'333);
  EXPECT_EQ(state().capture_skipped_slots, 2u);
}

TEST_F(Loop, KeyFramesAreForcedEveryFpsSlotsAndWhileWaiting) {
  each_ms = [&] { pop_all(); };
  ASSERT_FALSE(run(10, 2050ms));
  auto forced = transform->forced_key_frames();
  auto inputs = transform->inputs();
  ASSERT_GE(inputs.size(), 21u);
  for (std::size_t i = 0; i < 21; ++i) {
    const std::uint64_t slot = static_cast<std::uint64_t>(*inputs[i]->time) / 1'000'000;
    // Slots 0 and 1 go in while the first epoch waits for its key frame.
    EXPECT_EQ(forced[i], slot % 10 == 0 || slot == 1) << "slot " << slot;
  }
}

TEST_F(Loop, ASkippedKeySlotMovesTheKeyFrameToTheSecondsFirstEncodedSlot) {
  const MonotonicInstant begin = clock->now();
  // At 10 fps: frames until slot 8, then none until slot 11.
  frames_available = [&] {
    const auto since = clock->now() - begin;
    return since < 850ms || since >= 1100ms;
  };
  each_ms = [&] { pop_all(); };
  ASSERT_FALSE(run(10, 1250ms));
  auto forced = transform->forced_key_frames();
  auto inputs = transform->inputs();
  ASSERT_GE(inputs.size(), 11u);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::uint64_t slot = static_cast<std::uint64_t>(*inputs[i]->time) / 1'000'000;
    EXPECT_NE(slot, 10u);
    if (slot >= 2) {
      EXPECT_EQ(forced[i], slot == 11) << "slot " << slot;
    }
  }
}

TEST_F(Loop, AnEncoderThatFallsBehindStillOpensEverySecondWithAKeyFrame) {
  // At 30 fps a frame only every 7th slot or so: no input ever lands on a
  // multiple of 30 after the first, yet each second of slots starts with a key.
  const MonotonicInstant begin = clock->now();
  frames_available = [&] { return (clock->now() - begin) % 230ms < 1ms; };
  each_ms = [&] { pop_all(); };
  ASSERT_FALSE(run(30, 5s));
  auto forced = transform->forced_key_frames();
  auto inputs = transform->inputs();
  ASSERT_GE(inputs.size(), 20u);
  std::optional<std::uint64_t> previous_second;
  int keyed_seconds = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::uint64_t slot = static_cast<std::uint64_t>(*inputs[i]->time) / 333'333;
    const bool first_of_second = !previous_second || *previous_second != slot / 30;
    previous_second = slot / 30;
    // The first two inputs go in while the first epoch waits for its key frame.
    if (i >= 2) {
      EXPECT_EQ(forced[i], first_of_second) << "slot " << slot;
    }
    keyed_seconds += first_of_second ? 1 : 0;
  }
  EXPECT_GE(keyed_seconds, 4);
}

TEST_F(Loop, OutputTimesRoundedThroughAnEncodersOwnTimeBaseKeepTheirSlots) {
  // Slot 167 at 30 fps comes back one tick-rounding below 167 * 333,333 through
  // 90 kHz (at 60 fps a slot near 1.4 s does): still that slot, not the one before.
  for (std::uint32_t fps : {30u, 60u}) {
    SetUp();
    transform = std::make_shared<FakeEncoderTransform>();
    transform->time_base_hz = 90'000;
    activation->transform = transform;
    shared = new_encoder_shared(9, EncoderStartReason::StreamBegin, clock->now());
    stop->store(false);
    std::vector<std::vector<std::uint8_t>> packets;
    each_ms = [&] {
      for (auto& packet : pop_all()) packets.push_back(std::move(packet));
    };
    ASSERT_EQ(run(fps, 7s), std::nullopt) << fps;
    ASSERT_GE(packets.size(), fps * 6u) << fps;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const Fragment fragment = fragment_of(packets[i]);
      ASSERT_EQ(fragment.decode_time, i * 1000) << fps << " packet " << i;
      ASSERT_EQ(fragment.duration, 1000u) << fps << " packet " << i;
    }
  }
}

TEST_F(Loop, OverflowEmptiesTheQueueAndOpensAnEpochAtTheNextKeyFrame) {
  // Three outputs per input (n: 3n, 3n+1, 3n+2), key only where the loop forced one.
  transform->outputs_for = [](std::uint64_t n, const MediaSample&, bool key) {
    return std::vector{output_at(3 * n, 10, key), output_at(3 * n + 1, 10, false), output_at(3 * n + 2, 10, false)};
  };
  ASSERT_FALSE(run(10, 250ms));
  auto packets = pop_all();
  ASSERT_EQ(packets.size(), 2u);  // outputs 6 and 7; 8 stays held
  EXPECT_FALSE(fragment_of(packets[1]).header.reset);
  const Fragment reopened = fragment_of(packets[0]);
  EXPECT_TRUE(reopened.header.reset);
  EXPECT_EQ(reopened.sequence, 1u);
  EXPECT_EQ(reopened.decode_time, 0u);
  ASSERT_TRUE(reopened.header.diagnostics);
  const ResetDiagnostics& d = *reopened.header.diagnostics;
  EXPECT_EQ(d.reset_id, 2u);
  EXPECT_EQ(d.reset_reason, ResetReason::QueuePacketLimit);
  EXPECT_EQ(d.queue_packets_before, 4u);
  EXPECT_EQ(d.dropped_packets, 4u);
  EXPECT_EQ(d.coalesced_overflows, 1u);
  EXPECT_EQ(d.trigger_output_seq, 4u);
  EXPECT_EQ(d.skipped_until_keyframe, 2u);  // outputs 4 and 5
  EXPECT_EQ(d.output_seq, 6u);
  EXPECT_EQ(d.overflow_count, 1u);
  EXPECT_EQ(d.total_dropped_packets, 4u);
  // The new epoch's media time 0 is frame slot 6.
  EXPECT_EQ(reopened.header.media_epoch, FakeWallClock::START_UNIX_MILLIS + 600);
  EXPECT_EQ(state().overflow_count, 1u);
  EXPECT_EQ(state().total_dropped_packets, 4u);
  EXPECT_EQ(state().last_reset_reason, ResetReason::QueuePacketLimit);
}

TEST_F(Loop, OverflowsBeforeTheNewEpochJoinOneReset) {
  // As above, and then output 5 (held while the reset waits) is far too large: a
  // byte overflow on an empty queue joins the pending packet-limit reset.
  transform->outputs_for = [](std::uint64_t n, const MediaSample&, bool key) {
    std::vector<FakeOutput> outs;
    for (std::uint64_t i = 3 * n; i < 3 * n + 3; ++i) {
      outs.push_back(output_at(i, 10, i == 3 * n && key, i == 5 ? 8'400'000 : 16));
    }
    return outs;
  };
  ASSERT_FALSE(run(10, 250ms));
  auto packets = pop_all();
  ASSERT_EQ(packets.size(), 2u);
  const ResetDiagnostics d = *fragment_of(packets[0]).header.diagnostics;
  EXPECT_EQ(d.reset_reason, ResetReason::QueueBothLimits);
  EXPECT_EQ(d.coalesced_overflows, 2u);
  EXPECT_EQ(d.dropped_packets, 4u);
  EXPECT_EQ(d.queue_packets_before, 4u);  // the first overflow's queue state
  EXPECT_EQ(d.trigger_output_seq, 4u);
  EXPECT_EQ(d.overflow_count, 2u);
}

TEST_F(Loop, AnOverflowReplacesThePendingStartReset) {
  // The very first output is a huge non-key unit: admitting it overflows by bytes.
  transform->outputs_for = [](std::uint64_t n, const MediaSample& input, bool key) {
    const std::uint64_t index = static_cast<std::uint64_t>(*input.time) / 1'000'000;
    return std::vector{output_at(index, 10, key && n > 0, n == 0 ? 8'400'000 : 16)};
  };
  ASSERT_FALSE(run(10, 250ms));
  auto packets = pop_all();
  ASSERT_FALSE(packets.empty());
  const ResetDiagnostics d = *fragment_of(packets[0]).header.diagnostics;
  EXPECT_EQ(d.reset_id, 1u);
  EXPECT_EQ(d.reset_reason, ResetReason::QueueByteLimit);
  EXPECT_EQ(d.coalesced_overflows, 1u);
  EXPECT_EQ(d.skipped_until_keyframe, 1u);
  EXPECT_GT(d.encoded_sample_bytes, 8'400'000u);
}

TEST_F(Loop, APacketOfExactlyEightMebibytesIsQueuedOneByteMoreEndsTheEncoder) {
  std::size_t payload = 8'386'000;
  auto script = [&](std::uint64_t, const MediaSample& input, bool key) {
    const std::uint64_t index = static_cast<std::uint64_t>(*input.time) / 1'000'000;
    return std::vector{output_at(index, 10, key, index == 0 ? payload : 16)};
  };
  transform->outputs_for = script;
  ASSERT_FALSE(run(10, 150ms));
  auto trial = pop_all();
  ASSERT_EQ(trial.size(), 1u);
  payload += 8'388'608 - trial[0].size();

  for (std::size_t extra : {0, 1}) {
    SetUp();
    transform = std::make_shared<FakeEncoderTransform>();
    transform->outputs_for = script;
    activation->transform = transform;
    shared = new_encoder_shared(9, EncoderStartReason::StreamBegin, FakeMonotonicClock::START);
    clock->set(FakeMonotonicClock::START);
    stop->store(false);
    payload += extra;
    auto ended = run(10, 150ms);
    if (extra == 0) {
      ASSERT_FALSE(ended);
      auto packets = pop_all();
      ASSERT_EQ(packets.size(), 1u);
      EXPECT_EQ(packets[0].size(), 8'388'608u);
    } else {
      EXPECT_EQ(ended, "HEVC 分片超过 8MiB");
    }
  }
}

TEST_F(Loop, OutputsWithoutAnAccessUnitStillRetireTheirInput) {
  // The first two outputs are an empty sample and a sample dropped with a format
  // change; both answer their inputs, so input goes on.
  transform->outputs_for = [](std::uint64_t n, const MediaSample& input, bool key) {
    FakeOutput out{n == 0 ? std::vector<std::uint8_t>{} : fake_access_unit(key), input.time, std::nullopt, false,
                   n == 1};
    return std::vector{out};
  };
  each_ms = [&] { pop_all(); };
  ASSERT_FALSE(run(10, 1s));
  EXPECT_GE(transform->inputs().size(), 9u);
  EXPECT_EQ(transform->output_type_sets(), 2);  // the format change set the type again
}

TEST_F(Loop, AFrameStuckInsideTheTransformIsAStall) {
  transform->outputs_for = [](std::uint64_t, const MediaSample&, bool) { return std::vector<FakeOutput>{}; };
  const MonotonicInstant begin = clock->now();
  auto ended = run(10, 10s);
  EXPECT_EQ(ended, "HEVC 编码器超过 5 秒没有输出");
  EXPECT_EQ(transform->inputs().size(), 2u);  // at most two frames inside
  EXPECT_GT(clock->now() - begin, 5s);
  EXPECT_LT(clock->now() - begin, 5s + 10ms);
}

TEST_F(Loop, BackpressureWithNothingInFlightIsNoStall) {
  shared->state.queued_bytes = 4'194'304;
  ASSERT_FALSE(run(10, 12s));
  EXPECT_TRUE(transform->inputs().empty());
  EXPECT_GT(state().last_activity, FakeMonotonicClock::START + 11s);
}

TEST_F(Loop, StopDrainsForAtMost250Milliseconds) {
  transform->drain_completes = false;
  ASSERT_FALSE(run(10, 10ms));
  const MonotonicInstant stopped = clock->now();
  // The run above returned: measure how long the drain took by the clock.
  SetUp();
  transform = std::make_shared<FakeEncoderTransform>();
  transform->drain_completes = false;
  activation->transform = transform;
  stop->store(false);
  MonotonicInstant drain_started{};
  each_ms = [&] {
    if (stop->load() && drain_started == MonotonicInstant{}) drain_started = clock->now();
  };
  ASSERT_FALSE(run(10, 10ms));
  EXPECT_GE(clock->now() - drain_started, 249ms);
  EXPECT_LE(clock->now() - drain_started, 252ms);
  (void)stopped;
}

TEST_F(Loop, TimestampsMustGrowWithinBounds) {
  const struct {
    std::uint64_t second;
    bool ends;
  } cases[] = {{0, true}, {4'294'967, false}, {4'294'968, true}};
  for (const auto& c : cases) {
    SetUp();
    transform = std::make_shared<FakeEncoderTransform>();
    activation->transform = transform;
    shared = new_encoder_shared(9, EncoderStartReason::StreamBegin, clock->now());
    stop->store(false);
    transform->outputs_for = [&](std::uint64_t n, const MediaSample&, bool key) {
      return std::vector{n == 0 ? output_at(0, 60, key) : output_at(n == 1 ? c.second : c.second + n, 60, key)};
    };
    auto ended = run(60, 30ms);
    if (c.ends) {
      EXPECT_EQ(ended, "HEVC 输出时间戳未递增或样本时长过大") << c.second;
    } else {
      EXPECT_FALSE(ended) << c.second;
    }
  }
}

TEST_F(Loop, FailuresEndTheEncoderWithTheirText) {
  const struct {
    const char* name;
    std::function<void(FakeEncoderTransform&)> script;
    std::string text;
  } cases[] = {
      {"input", [](auto& t) { t.refuse_input = transform_error(NOT_ACCEPTING_CODE); },
       "ProcessInput [0xC00D36B5]: The request is invalid in the current state. (0xC00D36B5)"},
      {"event status", [](auto& t) { t.push_event(TransformEvent{0x80004005u, EVENT_HAVE_OUTPUT, "device lost"}); },
       "MFT event failure: device lost (0x80004005)"},
      {"begin", [](auto& t) { t.refuse_begin_streaming = TransformError{0x8000FFFFu, ""}; },
       "NOTIFY_BEGIN_STREAMING: 0x8000FFFF"},
      {"start", [](auto& t) { t.refuse_start_of_stream = transform_error(0x8000FFFFu); },
       "NOTIFY_START_OF_STREAM: Catastrophic failure (0x8000FFFF)"},
      {"B-frames",
       [](auto& t) {
         t.outputs_for = [](std::uint64_t, const MediaSample& input, bool key) {
           return std::vector{FakeOutput{fake_access_unit(key), input.time, 5, false, false}};
         };
       },
       "HEVC 输出包含 B 帧，拒绝低延迟协议"},
  };
  for (const auto& c : cases) {
    SetUp();
    transform = std::make_shared<FakeEncoderTransform>();
    activation->transform = transform;
    c.script(*transform);
    stop->store(false);
    EXPECT_EQ(run(10, 100ms), c.text) << c.name;
  }
  // A frame of another size.
  SetUp();
  frames_available = nullptr;
  stop->store(false);
  auto wrong = std::make_shared<Frames>(66, 48);
  args = EncoderThreadArgs{wrong, 9, stop, shared, 64, 48, 10, EncoderStartReason::StreamBegin, EncoderPreference::Auto};
  stop_at = clock->now() + 100ms;
  EXPECT_EQ(ending(run_hevc_encoder_loop(args, runtime)), "HEVC 采集尺寸发生变化，请重新连接");
}

TEST_F(Loop, AFrameSourceWithNothingKeepsTheCredit) {
  const MonotonicInstant begin = clock->now();
  frames_available = [&] { return clock->now() - begin >= 500ms; };
  each_ms = [&] { pop_all(); };
  ASSERT_FALSE(run(10, 650ms));
  EXPECT_GT(frames->calls, 400);
  EXPECT_EQ(transform->inputs().size(), 2u);  // at 500 ms and 600 ms
}

// --- output drain and input sample -------------------------------------------

}  // namespace
}  // namespace corvala
