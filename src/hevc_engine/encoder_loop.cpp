#include "hevc_engine/encoder_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>

#include "hevc_engine/elapsed_millis.h"
#include "hevc_engine/encoder_selection.h"
#include "hevc_engine/hevc_engine.h"
#include "hevc_engine/input_sample.h"
#include "hevc_engine/output_drain.h"
#include "hevc_engine/transform_error_text.h"

namespace corvala {
namespace {

constexpr std::uint64_t BACKPRESSURE_BYTES = 4'194'304;
constexpr std::uint64_t OVERFLOW_BYTES = 8'384'513;  // 8 MiB - 4,095
constexpr std::size_t MAX_TRACKED_FRAMES = 8;
constexpr std::uint64_t MAX_SLOT_GAP = 4'294'967;  // the largest gap whose duration fits 32 bits
constexpr auto STOP_DRAIN_LIMIT = std::chrono::milliseconds(250);

bool more_than_five_seconds(MonotonicInstant from, MonotonicInstant to) {
  return to - from > std::chrono::seconds(5);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// The slot of `elapsed_slots` (seconds since slot 0 times fps), saturated.
std::uint64_t slot_at(double elapsed_slots) {
  if (!(elapsed_slots > 0)) return 0;
  return elapsed_slots >= 18446744073709551615.0 ? UINT64_MAX
                                                 : static_cast<std::uint64_t>(std::floor(elapsed_slots));
}

ResetReason overflow_reason(bool packets_hit, bool bytes_hit) {
  if (packets_hit && bytes_hit) return ResetReason::QueueBothLimits;
  return packets_hit ? ResetReason::QueuePacketLimit : ResetReason::QueueByteLimit;
}

// A frame given to the transform, until its output comes back.
struct TrackedFrame {
  MonotonicInstant submitted_at{};
  double source_ms = 0;
  double nv12_ms = 0;
};

class EncoderLoop {
 public:
  EncoderLoop(const EncoderThreadArgs& args, const EncoderRuntime& runtime)
      : args_(args), runtime_(runtime), clock_(*runtime.clock), packet_limit_(std::max<std::uint64_t>(args.fps / 4, 4)) {}

  std::expected<void, std::string> run() {
    if (auto ready = set_up(); !ready) return ready;
    for (;;) {
      if (args_.stop->load()) {
        drain_and_stop();
        return {};
      }
      if (auto passed = pass(); !passed) return passed;
    }
  }

 private:
  // ---- set-up ---------------------------------------------------------------

  std::expected<void, std::string> set_up() {
    const std::uint32_t bitrate = hevc_bitrate(runtime_.bitrate_percent ? runtime_.bitrate_percent() : std::nullopt);
    auto created = create_hevc_mft(*runtime_.platform, args_.width, args_.height, args_.fps, bitrate,
                                   args_.preference, runtime_.diagnostic_line);
    if (!created) return std::unexpected(created.error());
    engine_ = std::move(*created);
    engine_.mux.diagnostic_line = runtime_.diagnostic_line;
    open_start_reset();
    with_shared([&](HevcEncoderState& state) { state.status = engine_.description; });
    if (auto begun = engine_.transform->process_message(TransformMessage::NotifyBeginStreaming); !begun) {
      return std::unexpected(with_description("NOTIFY_BEGIN_STREAMING", begun.error()));
    }
    if (auto started = engine_.transform->process_message(TransformMessage::NotifyStartOfStream); !started) {
      return std::unexpected(with_description("NOTIFY_START_OF_STREAM", started.error()));
    }
    const MonotonicInstant now = clock_.now();
    next_input_deadline_ = stall_reference_ = previous_pass_ = now;
    // The owner's stall clock starts here, not when the handle was made:
    // a slow set-up is not a stall.
    with_shared([&](HevcEncoderState& state) {
      state.last_activity = now;
      state.setting_up = false;
    });
    return {};
  }

  // The first epoch reports the encoder's start.
  void open_start_reset() {
    ResetBook& book = engine_.mux.resets;
    book.encoder_instance = args_.instance;
    book.encoder_start_reason = args_.start_reason;
    PendingReset start;
    start.trigger = clock_.now();
    start.reset_reason = ResetReason::EncoderStart;
    start.queue_packet_limit = packet_limit_;
    book.pending = start;
  }

  template <typename Change>
  void with_shared(Change&& change) {
    std::lock_guard lock(args_.shared->mutex);
    change(args_.shared->state);
  }

  // ---- one pass ---------------------------------------------------------------

  std::expected<void, std::string> pass() {
    const MonotonicInstant now = clock_.now();
    const bool backpressured = flow_control(now);
    if (!backpressured && input_credits_ > 0 && in_flight_ <= 1 && now >= next_input_deadline_) {
      if (auto given = give_input(now); !given) return given;
    }
    if (auto handled = handle_one_event(); !handled) return handled;
    if (more_than_five_seconds(stall_reference_, clock_.now())) return std::unexpected(std::string(ENCODER_NO_OUTPUT));
    return {};
  }

  // Holds input back while the queue plus what is in flight reaches the
  // budget, or half the queue's bytes are taken. A backpressured encoder with
  // nothing in flight is idle, not stalled.
  bool flow_control(MonotonicInstant now) {
    const MonotonicInstant elapsed_from = previous_pass_;
    previous_pass_ = now;
    std::lock_guard lock(args_.shared->mutex);
    HevcEncoderState& state = args_.shared->state;
    if (state.capture_backpressured && now > elapsed_from) state.capture_paused_ms += millis_between(elapsed_from, now);
    const std::uint64_t pending = saturating_add(state.queue.size(), in_flight_);
    const bool backpressured = pending >= packet_limit_ - 1 || state.queued_bytes >= BACKPRESSURE_BYTES;
    if (backpressured && !state.capture_backpressured) state.capture_pause_count += 1;
    state.capture_backpressured = backpressured;
    state.encoder_in_flight = in_flight_;
    state.flow_packet_budget = packet_limit_ - 1;
    if (backpressured && in_flight_ == 0) {
      state.last_activity = now;
      stall_reference_ = now;
    }
    return backpressured;
  }

  // ---- input ------------------------------------------------------------------

  std::expected<void, std::string> give_input(MonotonicInstant now) {
    const MonotonicInstant before_source = clock_.now();
    ProvidedFrame frame = args_.provider->provide();
    const double source_ms = millis_between(before_source, clock_.now());
    if (frame.kind == ProvidedFrame::Kind::None || !frame.pixels) return {};
    if (!fits_stream(frame)) return std::unexpected(std::string(CAPTURE_SIZE_CHANGED));
    const std::uint64_t k = take_slot(now);
    request_key_frame(k);
    const MonotonicInstant before_sample = clock_.now();
    auto sample = build_input_sample(std::move(frame), args_.width, args_.height, args_.fps, k);
    const double nv12_ms = millis_between(before_sample, clock_.now());
    if (!sample) return std::unexpected(sample.error());
    tracked_[k] = TrackedFrame{now, source_ms, nv12_ms};
    while (tracked_.size() > MAX_TRACKED_FRAMES) tracked_.erase(tracked_.begin());
    return submit(*sample);
  }

  bool fits_stream(const ProvidedFrame& frame) const {
    if (frame.width != args_.width || frame.height != args_.height) return false;
    return frame.kind != ProvidedFrame::Kind::Bgra ||
           frame.pixels->size() == std::size_t{args_.width} * args_.height * 4;
  }

  // The frame's slot on the grid that the first frame starts: a late frame
  // takes the current slot and the ones passed over count as skipped.
  std::uint64_t take_slot(MonotonicInstant now) {
    if (!start_instant_) {
      engine_.mux.start_wall_ms = runtime_.wall_clock->unix_millis();
      start_instant_ = now;
    }
    const std::uint64_t slot = slot_at(std::chrono::duration<double>(now - *start_instant_).count() * args_.fps);
    if (slot > engine_.next_frame_index) {
      with_shared([&](HevcEncoderState& state) { state.capture_skipped_slots += slot - engine_.next_frame_index; });
      engine_.next_frame_index = slot;
    }
    return engine_.next_frame_index;
  }

  // A key frame opens every second of slots, at the first slot encoded in it:
  // when the encoder falls behind, the slot at the second's start may well be
  // skipped, and key frames must not drift apart with it.
  void request_key_frame(std::uint64_t slot) {
    const std::uint64_t second = slot / args_.fps;
    const bool new_second = !keyed_second_ || *keyed_second_ != second;
    keyed_second_ = second;
    if ((new_second || engine_.mux.waiting_for_keyframe) && engine_.codec_api) {
      (void)engine_.codec_api->set_value(CodecProperty::ForceKeyFrame, CodecValue{CodecValue::Kind::U32, 1});
    }
  }

  std::expected<void, std::string> submit(const std::shared_ptr<MediaSample>& sample) {
    const MonotonicInstant before_input = clock_.now();
    auto given = engine_.transform->process_input(sample);
    const double input_ms = millis_between(before_input, clock_.now());
    if (!given) return std::unexpected(with_code("ProcessInput", given.error()));
    with_shared([&](HevcEncoderState& state) { state.mft_input_ms = input_ms; });
    engine_.next_frame_index += 1;
    next_input_deadline_ =
        *start_instant_ + std::chrono::duration_cast<MonotonicInstant::duration>(std::chrono::duration<double>(
                              static_cast<double>(engine_.next_frame_index) / args_.fps));
    input_credits_ -= 1;
    in_flight_ += 1;
    return {};
  }

  // ---- events and output ------------------------------------------------------

  std::expected<void, std::string> handle_one_event() {
    auto event = engine_.events->get_event(true);
    if (!event) {
      if (event.error().code == NO_EVENTS_AVAILABLE_CODE) {
        runtime_.sleep_1ms();
        return {};
      }
      return std::unexpected(with_description("GetEvent", event.error()));
    }
    if (!event->status) return std::unexpected(with_description("MFT event status", event->status.error()));
    if ((*event->status & 0x80000000u) != 0) {
      return std::unexpected(
          with_description("MFT event failure", TransformError{*event->status, event->status_message}));
    }
    if (!event->type) return std::unexpected(with_description("event GetType", event->type.error()));
    if (*event->type == EVENT_NEED_INPUT) input_credits_ += 1;
    if (*event->type == EVENT_HAVE_OUTPUT) return take_output();
    return {};
  }

  void retire(std::uint64_t index) {
    if (in_flight_ > 0) in_flight_ -= 1;
    tracked_.erase(index);
  }

  std::expected<DrainOutcome, std::string> drain() {
    return drain_mft_output(*engine_.transform, engine_.output_type, engine_.transform_provides_samples,
                            engine_.output_buffer_size, args_.fps);
  }

  std::expected<void, std::string> take_output() {
    const MonotonicInstant before = clock_.now();
    auto drained = drain();
    const double output_ms = millis_between(before, clock_.now());
    with_shared([&](HevcEncoderState& state) { state.mft_output_ms = output_ms; });
    if (!drained) return std::unexpected(drained.error());
    if (!drained->unit) {
      // An output without an access unit still answers its input: without
      // retiring it, two such outputs would stop input for good.
      if (drained->answered && tracked_.contains(*drained->answered)) retire(*drained->answered);
      return {};
    }
    AccessUnit unit = std::move(*drained->unit);
    const MonotonicInstant now = clock_.now();
    if (in_flight_ > 0) in_flight_ -= 1;
    stall_reference_ = now;
    // Held from the accounting of this output until its predecessor is queued.
    std::lock_guard lock(args_.shared->mutex);
    HevcEncoderState& state = args_.shared->state;
    account_output(state, unit.frame_index, now);
    if (held_) {
      if (auto queued = queue_held(state, unit.frame_index, now); !queued) return queued;
    }
    held_ = std::move(unit);
    return {};
  }

  // The output's instant, and the stage times of its frame while still tracked.
  void account_output(HevcEncoderState& state, std::uint64_t index, MonotonicInstant now) {
    state.last_output = state.last_activity = now;
    if (auto tracked = tracked_.find(index); tracked != tracked_.end()) {
      state.source_ms = tracked->second.source_ms;
      state.nv12_ms = tracked->second.nv12_ms;
      state.encode_ms = millis_between(tracked->second.submitted_at, now);
      tracked_.erase(tracked);
    }
  }

  // The held sample, now that the output at `next_index` gives its duration:
  // admitted to the queue, muxed, and queued when it yields a packet.
  std::expected<void, std::string> queue_held(HevcEncoderState& state, std::uint64_t next_index,
                                              MonotonicInstant now) {
    if (next_index <= held_->frame_index || next_index - held_->frame_index > MAX_SLOT_GAP) {
      return std::unexpected(std::string(OUTPUT_TIMESTAMP_INVALID));
    }
    const auto duration = static_cast<std::uint32_t>((next_index - held_->frame_index) * 1000);
    admit_held(state);
    const MonotonicInstant before_wrap = clock_.now();
    auto packet = build_video_packet(engine_.mux, held_->bytes, held_->frame_index, duration, before_wrap);
    state.fmp4_wrap_ms = millis_between(before_wrap, clock_.now());
    if (!packet) return std::unexpected(packet.error());
    const ResetBook& book = engine_.mux.resets;
    state.resets_emitted = book.resets_emitted;
    state.overflow_count = book.overflow_count;
    state.total_dropped_packets = book.total_dropped_packets;
    state.waiting_for_keyframe = engine_.mux.waiting_for_keyframe;
    if (!*packet) return {};
    return push_packet(state, std::move(**packet), now);
  }

  std::expected<void, std::string> push_packet(HevcEncoderState& state, Bytes packet, MonotonicInstant now) {
    if (packet.size() > QUEUE_BYTE_LIMIT) return std::unexpected(std::string(FRAGMENT_TOO_LARGE));
    const std::uint64_t media_epoch = engine_.mux.start_wall_ms + engine_.mux.epoch_base_index * 1000 / args_.fps;
    std::optional<ResetDiagnostics>& last_reset = engine_.mux.resets.last_reset;
    if (last_reset) {
      state.last_reset_reason = last_reset->reset_reason;
      state.last_reset_id = last_reset->reset_id;
      last_reset.reset();
    }
    state.queued_bytes += packet.size();
    state.queue.push_back(EncodedPacket{std::move(packet), media_epoch, now});
    state.queued_packets = state.queue.size();
    return {};
  }

  // Queue admission of the held sample: an overflow empties the queue and
  // opens (or joins) a reset.
  void admit_held(HevcEncoderState& state) {
    const bool packets_hit = state.queue.size() >= packet_limit_;
    const bool bytes_hit = saturating_add(state.queued_bytes, held_->bytes.size()) >= OVERFLOW_BYTES;
    if (!packets_hit && !bytes_hit) return;
    const std::uint64_t dropped = state.queue.size();
    record_overflow(engine_.mux.resets, overflow_reset(state, overflow_reason(packets_hit, bytes_hit)), dropped);
    state.queue.clear();
    state.queued_bytes = 0;
    engine_.mux.waiting_for_keyframe = true;
  }

  // The reset an overflow opens: the queue and the stage times as it was hit.
  PendingReset overflow_reset(const HevcEncoderState& state, ResetReason reason) const {
    const MonotonicInstant now = clock_.now();
    const std::uint64_t queued = state.queue.size();
    PendingReset reset;
    reset.trigger = now;
    reset.trigger_output_seq = held_->frame_index;
    reset.queue_packets_before = queued;
    reset.queue_bytes_before = state.queued_bytes;
    reset.queue_oldest_ms = state.queue.empty() ? 0.0 : millis_between(state.queue.front().enqueued_at, now);
    reset.queue_packet_limit = packet_limit_;
    reset.queue_byte_limit = QUEUE_BYTE_LIMIT;
    reset.encoded_sample_bytes = held_->bytes.size();
    reset.in_flight = in_flight_;
    reset.dequeue_gap_ms = state.last_dequeue ? millis_between(*state.last_dequeue, now) : 0.0;
    reset.source_ms = state.source_ms;
    reset.nv12_ms = state.nv12_ms;
    reset.encode_ms = state.encode_ms;
    reset.dropped_packets = queued;
    reset.coalesced_overflows = 1;
    reset.skipped_until_keyframe = 0;
    reset.reset_reason = reason;
    return reset;
  }

  // ---- stop -------------------------------------------------------------------

  void drain_and_stop() {
    (void)engine_.transform->process_message(TransformMessage::CommandDrain);
    const MonotonicInstant started = clock_.now();
    while (clock_.now() - started < STOP_DRAIN_LIMIT) {
      auto event = engine_.events->get_event(true);
      if (!event || !event->type) {
        runtime_.sleep_1ms();
        continue;
      }
      if (*event->type == EVENT_DRAIN_COMPLETE) break;
      if (*event->type == EVENT_HAVE_OUTPUT) (void)drain();
    }
    (void)engine_.transform->process_message(TransformMessage::NotifyEndOfStream);
    (void)engine_.transform->process_message(TransformMessage::CommandFlush);
  }

  const EncoderThreadArgs& args_;
  const EncoderRuntime& runtime_;
  const MonotonicClock& clock_;
  const std::uint64_t packet_limit_;
  HevcEngine engine_;
  std::uint64_t in_flight_ = 0;
  std::uint64_t input_credits_ = 0;
  MonotonicInstant next_input_deadline_{};
  MonotonicInstant stall_reference_{};
  MonotonicInstant previous_pass_{};
  std::optional<MonotonicInstant> start_instant_;
  std::optional<std::uint64_t> keyed_second_;  // the second of slots of the last input
  std::optional<AccessUnit> held_;
  std::map<std::uint64_t, TrackedFrame> tracked_;
};

}  // namespace

std::expected<void, std::string> run_hevc_encoder_loop(const EncoderThreadArgs& args, const EncoderRuntime& runtime) {
  return EncoderLoop(args, runtime).run();
}

void hevc_encoder_thread_main(EncoderThreadArgs args, const EncoderRuntime& runtime) {
  std::optional<std::string> error;
  try {
    if (auto ended = run_hevc_encoder_loop(args, runtime); !ended) error = std::move(ended.error());
  } catch (const std::exception& failure) {
    error = std::string("HEVC 编码线程异常: ") + failure.what();
  } catch (...) {
    error = std::string("HEVC 编码线程异常");
  }
  if (error) {
    std::lock_guard lock(args.shared->mutex);
    args.shared->state.error = std::move(error);
  }
}

}  // namespace corvala
