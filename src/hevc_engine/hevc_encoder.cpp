#include "hevc_engine/hevc_encoder.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <utility>

#include "hevc_engine/elapsed_millis.h"

namespace corvala {
namespace {

std::atomic<std::uint64_t> next_instance{1};

}  // namespace

HevcEncoderHandle::HevcEncoderHandle(std::shared_ptr<HevcEncoderShared> shared,
                                     std::shared_ptr<std::atomic<bool>> stop)
    : shared_(std::move(shared)), stop_(std::move(stop)) {}

HevcEncoderHandle::HevcEncoderHandle(HevcEncoderHandle&& other) noexcept
    : last_media_epoch(other.last_media_epoch),
      shared_(std::move(other.shared_)),
      stop_(std::move(other.stop_)) {}

HevcEncoderHandle& HevcEncoderHandle::operator=(HevcEncoderHandle&& other) noexcept {
  if (this != &other) {
    release();
    last_media_epoch = other.last_media_epoch;
    shared_ = std::move(other.shared_);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

HevcEncoderHandle::~HevcEncoderHandle() { release(); }

void HevcEncoderHandle::release() {
  if (stop_) stop_->store(true);
  stop_.reset();
  shared_.reset();
}

std::uint64_t take_encoder_instance() { return next_instance.fetch_add(1); }

bool encoder_parameters_valid(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  return width >= 2 && width <= 8192 && height >= 2 && height <= 8192 && width % 2 == 0 &&
         height % 2 == 0 && fps >= 1 && fps <= 60;
}

std::shared_ptr<HevcEncoderShared> new_encoder_shared(std::uint64_t instance,
                                                      EncoderStartReason reason,
                                                      MonotonicInstant now) {
  auto shared = std::make_shared<HevcEncoderShared>();
  shared->state.encoder_instance = instance;
  shared->state.encoder_start_reason = reason;
  shared->state.last_output = now;
  shared->state.last_activity = now;
  return shared;
}

std::expected<std::vector<std::uint8_t>, std::string> next_encoded_packet(
    HevcEncoderHandle& handle, const MonotonicClock& clock) {
  std::lock_guard lock(handle.shared().mutex);
  HevcEncoderState& state = handle.shared().state;
  if (state.error) return std::unexpected(*state.error);
  const MonotonicInstant now = clock.now();
  if (state.queue.empty()) {
    if (!state.setting_up && now - state.last_activity > std::chrono::seconds(5)) {
      return std::unexpected(std::string(ENCODER_NO_OUTPUT));
    }
    return std::vector<std::uint8_t>{};
  }
  EncodedPacket packet = std::move(state.queue.front());
  state.queue.pop_front();
  state.queue_ms = millis_between(packet.enqueued_at, now);
  state.dequeue_gap_ms = state.last_dequeue ? millis_between(*state.last_dequeue, now) : 0.0;
  state.last_dequeue = now;
  state.queued_packets = state.queue.size();
  state.queued_bytes -= std::min<std::uint64_t>(state.queued_bytes, packet.bytes.size());
  handle.last_media_epoch = packet.media_epoch;
  return std::move(packet.bytes);
}

std::optional<std::string> encoder_status(const HevcEncoderHandle& handle) {
  std::lock_guard lock(handle.shared().mutex);
  return handle.shared().state.status;
}

namespace {
std::mutex live_threads_mutex;
std::condition_variable live_threads_changed;
std::uint64_t live_threads = 0;
}  // namespace

void encoder_thread_started() {
  std::lock_guard lock(live_threads_mutex);
  ++live_threads;
}

void encoder_thread_ended() {
  std::lock_guard lock(live_threads_mutex);
  if (live_threads > 0) --live_threads;
  live_threads_changed.notify_all();
}

bool wait_for_encoder_threads(std::chrono::milliseconds limit) {
  std::unique_lock lock(live_threads_mutex);
  return live_threads_changed.wait_for(lock, limit, [] { return live_threads == 0; });
}

ProvidedFrame SyntheticTestFrame::provide() {
  constexpr std::uint32_t WIDTH = 1280, HEIGHT = 720;
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t{WIDTH} * HEIGHT * 4);
  std::uint8_t* p = pixels->data();
  for (std::size_t i = 0; i < std::size_t{WIDTH} * HEIGHT; ++i, p += 4) {
    p[0] = static_cast<std::uint8_t>(i % 255);
    p[1] = 0x80;
    p[2] = 0xC0;
    p[3] = 0xFF;
  }
  return ProvidedFrame{ProvidedFrame::Kind::Bgra, std::move(pixels), WIDTH, HEIGHT};
}

EncoderStartReason restart_reason_for_error(std::string_view error) {
  if (error.find("超过 5 秒没有输出") != std::string_view::npos) {
    return EncoderStartReason::RestartNoOutput;
  }
  if (error.find("采集尺寸发生变化") != std::string_view::npos) {
    return EncoderStartReason::RestartCaptureSize;
  }
  return EncoderStartReason::RestartEncoderError;
}

}  // namespace corvala
