#include "hevc_engine/fake_encoder_service.h"

#include <stdexcept>
#include <utility>

namespace corvala {

FakeEncoderService::FakeEncoderService(std::shared_ptr<MonotonicClock> clock) : clock_(std::move(clock)) {
  prechecks_.fill(HardwarePrecheck{false, "fake: no encoder"});
}

std::expected<HevcEncoderHandle, std::string> FakeEncoderService::start_hevc_encoder(
    std::uint32_t width, std::uint32_t height, std::uint32_t fps,
    std::shared_ptr<FrameProvider> provider, EncoderPreference preference,
    EncoderStartReason reason) {
  const std::uint64_t instance = take_encoder_instance();
  std::lock_guard lock(mutex_);
  FakeEncoderStart start{width, height, fps, preference, reason, nullptr, nullptr, nullptr, true};
  if (!encoder_parameters_valid(width, height, fps)) {
    starts_.push_back(start);
    return std::unexpected(std::string(ENCODER_PARAMETERS_INVALID));
  }
  if (refusal_) {
    starts_.push_back(start);
    return std::unexpected(*refusal_);
  }
  start.refused = false;
  start.provider = std::move(provider);
  start.shared = new_encoder_shared(instance, reason, clock_->now());
  start.stop = std::make_shared<std::atomic<bool>>(false);
  starts_.push_back(start);
  return HevcEncoderHandle(start.shared, start.stop);
}

HardwarePrecheck FakeEncoderService::run_hardware_precheck(EncoderPreference preference) {
  std::lock_guard lock(mutex_);
  const auto index = static_cast<std::size_t>(preference);
  ++precheck_calls_.at(index);
  return prechecks_.at(index);
}

void FakeEncoderService::set_precheck(EncoderPreference preference, HardwarePrecheck result) {
  std::lock_guard lock(mutex_);
  prechecks_.at(static_cast<std::size_t>(preference)) = std::move(result);
}

void FakeEncoderService::refuse_starts(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(error);
}

int FakeEncoderService::precheck_calls(EncoderPreference preference) const {
  std::lock_guard lock(mutex_);
  return precheck_calls_.at(static_cast<std::size_t>(preference));
}

std::vector<FakeEncoderStart> FakeEncoderService::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

FakeEncoderStart FakeEncoderService::last_start() const {
  std::lock_guard lock(mutex_);
  if (starts_.empty()) throw std::logic_error("no encoder was started");
  return starts_.back();
}

void FakeEncoderService::queue_packet(const FakeEncoderStart& start, std::vector<std::uint8_t> bytes,
                                  std::uint64_t media_epoch) {
  std::lock_guard lock(start.shared->mutex);
  HevcEncoderState& state = start.shared->state;
  const MonotonicInstant now = clock_->now();
  state.queued_bytes += bytes.size();
  state.queue.push_back(EncodedPacket{std::move(bytes), media_epoch, now});
  state.queued_packets = state.queue.size();
  state.last_output = now;
}

void FakeEncoderService::set_error(const FakeEncoderStart& start, std::string error) {
  std::lock_guard lock(start.shared->mutex);
  start.shared->state.error = std::move(error);
}

void FakeEncoderService::set_status(const FakeEncoderStart& start, std::string status) {
  std::lock_guard lock(start.shared->mutex);
  start.shared->state.status = std::move(status);
}

}  // namespace corvala
