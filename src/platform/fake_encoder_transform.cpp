#include "platform/fake_encoder_transform.h"

#include <utility>

namespace corvala {
namespace {

// Parameter sets of a 64 x 64 Main-profile stream (NAL header included).
const std::vector<std::uint8_t> FAKE_VPS = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00, 0x03,
                                            0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x5D, 0x95,
                                            0x98, 0x09};
const std::vector<std::uint8_t> FAKE_SPS = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00,
                                            0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x5D, 0xA0, 0x02, 0x00, 0x80,
                                            0x30, 0x16, 0x59, 0x59, 0xA4, 0x93, 0x2B, 0xC0, 0x40};
const std::vector<std::uint8_t> FAKE_PPS = {0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40};

// a * b / c rounded to the nearest integer, halves away from zero (a >= 0).
std::int64_t rescale_nearest(std::int64_t a, std::int64_t b, std::int64_t c) {
  return static_cast<std::int64_t>((static_cast<__int128>(a) * b + c / 2) / c);
}

void append_nal(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& nal) {
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace

std::vector<std::uint8_t> fake_access_unit(bool key, std::size_t payload) {
  std::vector<std::uint8_t> out;
  if (key) {
    append_nal(out, FAKE_VPS);
    append_nal(out, FAKE_SPS);
    append_nal(out, FAKE_PPS);
  }
  // IDR_W_RADL (19) or TRAIL_R (1); slice bytes that never form a start code.
  std::vector<std::uint8_t> slice = {static_cast<std::uint8_t>(key ? 19 << 1 : 1 << 1), 0x01};
  for (std::size_t i = 0; i < payload; ++i) slice.push_back(static_cast<std::uint8_t>(0xA0 + i % 16));
  append_nal(out, slice);
  return out;
}

TransformResult<void> FakeMediaType::set_guid(MediaKey key, MediaGuid value) {
  if (refused.contains(key)) return std::unexpected(transform_error(INVALID_ARGUMENT_CODE));
  return MediaType::set_guid(key, value);
}
TransformResult<void> FakeMediaType::set_u32(MediaKey key, std::uint32_t value) {
  if (refused.contains(key)) return std::unexpected(transform_error(INVALID_ARGUMENT_CODE));
  return MediaType::set_u32(key, value);
}
TransformResult<void> FakeMediaType::set_u64(MediaKey key, std::uint64_t value) {
  if (refused.contains(key)) return std::unexpected(transform_error(INVALID_ARGUMENT_CODE));
  return MediaType::set_u64(key, value);
}

class FakeEncoderTransform::Attributes final : public TransformAttributes {
 public:
  explicit Attributes(FakeEncoderTransform& owner) : owner_(owner) {}
  TransformResult<std::uint32_t> get_u32(TransformAttribute key) override {
    if (key == TransformAttribute::Async) {
      if (!owner_.async) return std::unexpected(transform_error(ATTRIBUTE_NOT_FOUND_CODE));
      return 1;
    }
    return values_.contains(key) ? values_[key] : 0;
  }
  TransformResult<void> set_u32(TransformAttribute key, std::uint32_t value) override {
    if (key == TransformAttribute::AsyncUnlock && owner_.refuse_unlock) {
      return std::unexpected(transform_error(UNEXPECTED_CODE));
    }
    values_[key] = value;
    return {};
  }

 private:
  FakeEncoderTransform& owner_;
  std::map<TransformAttribute, std::uint32_t> values_;
};

class FakeEncoderTransform::Codec final : public CodecApi {
 public:
  explicit Codec(std::shared_ptr<FakeEncoderTransform> owner) : owner_(std::move(owner)) {}
  bool is_supported(CodecProperty property) override { return !owner_->unsupported.contains(property); }
  TransformResult<void> set_value(CodecProperty property, CodecValue value) override {
    if (owner_->refused.contains(property)) return std::unexpected(transform_error(INVALID_ARGUMENT_CODE));
    std::lock_guard lock(owner_->mutex_);
    owner_->codec_values_.emplace_back(property, value);
    if (property == CodecProperty::ForceKeyFrame) owner_->force_next_ = true;
    return {};
  }

 private:
  std::shared_ptr<FakeEncoderTransform> owner_;
};

void FakeEncoderTransform::push_event(TransformEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

void FakeEncoderTransform::push_output(FakeOutput output) {
  std::lock_guard lock(mutex_);
  outputs_.push_back(std::move(output));
  events_.push_back(TransformEvent{TRANSFORM_OK, EVENT_HAVE_OUTPUT, {}});
}

std::vector<std::shared_ptr<MediaSample>> FakeEncoderTransform::inputs() const {
  std::lock_guard lock(mutex_);
  return inputs_;
}
std::vector<bool> FakeEncoderTransform::forced_key_frames() const {
  std::lock_guard lock(mutex_);
  return forced_;
}
std::vector<TransformMessage> FakeEncoderTransform::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}
std::vector<std::pair<CodecProperty, CodecValue>> FakeEncoderTransform::codec_values() const {
  std::lock_guard lock(mutex_);
  return codec_values_;
}
std::shared_ptr<MediaType> FakeEncoderTransform::output_type() const {
  std::lock_guard lock(mutex_);
  return output_type_;
}
std::shared_ptr<MediaType> FakeEncoderTransform::input_type() const {
  std::lock_guard lock(mutex_);
  return input_type_;
}
int FakeEncoderTransform::output_type_sets() const {
  std::lock_guard lock(mutex_);
  return output_type_sets_;
}
std::size_t FakeEncoderTransform::offered_buffer_size() const {
  std::lock_guard lock(mutex_);
  return offered_buffer_size_;
}

TransformResult<std::shared_ptr<TransformAttributes>> FakeEncoderTransform::attributes() {
  if (!has_attributes) return std::unexpected(transform_error(NOT_IMPLEMENTED_CODE));
  if (!attributes_) attributes_ = std::make_shared<Attributes>(*this);
  return attributes_;
}

std::shared_ptr<CodecApi> FakeEncoderTransform::codec_api() {
  if (!has_codec_api) return nullptr;
  return std::make_shared<Codec>(shared_from_this());
}

TransformResult<std::shared_ptr<MediaType>> FakeEncoderTransform::output_available_type(std::uint32_t index) {
  if (index >= available_types.size()) return std::unexpected(transform_error(0xC00D6D74u));
  return available_types[index];
}

TransformResult<void> FakeEncoderTransform::set_output_type(const std::shared_ptr<MediaType>& type) {
  std::lock_guard lock(mutex_);
  if (output_type_ && refuse_set_output_again) return std::unexpected(*refuse_set_output_again);
  if (refuse_output_type) return std::unexpected(*refuse_output_type);
  output_type_ = type;
  ++output_type_sets_;
  return {};
}

TransformResult<void> FakeEncoderTransform::set_input_type(const std::shared_ptr<MediaType>& type) {
  if (refuse_input_type) return std::unexpected(*refuse_input_type);
  std::lock_guard lock(mutex_);
  input_type_ = type;
  return {};
}

TransformResult<OutputStreamInfo> FakeEncoderTransform::output_stream_info() {
  if (refuse_stream_info) return std::unexpected(*refuse_stream_info);
  return OutputStreamInfo{provides_samples ? OUTPUT_STREAM_PROVIDES_SAMPLES : 0u, stream_info_size};
}

TransformResult<std::shared_ptr<TransformEventSource>> FakeEncoderTransform::event_source() {
  if (!has_event_source) return std::unexpected(transform_error(0x80004002u));
  return std::static_pointer_cast<TransformEventSource>(shared_from_this());
}

TransformResult<void> FakeEncoderTransform::process_message(TransformMessage message) {
  std::lock_guard lock(mutex_);
  messages_.push_back(message);
  if (message == TransformMessage::NotifyBeginStreaming && refuse_begin_streaming) {
    return std::unexpected(*refuse_begin_streaming);
  }
  if (message == TransformMessage::NotifyStartOfStream) {
    if (refuse_start_of_stream) return std::unexpected(*refuse_start_of_stream);
    for (std::uint32_t i = 0; i < initial_requests; ++i) events_.push_back({TRANSFORM_OK, EVENT_NEED_INPUT, {}});
  }
  if (message == TransformMessage::CommandDrain) {
    for (auto& [release, outputs] : delayed_) {
      for (auto& output : outputs) {
        outputs_.push_back(std::move(output));
        events_.push_back({TRANSFORM_OK, EVENT_HAVE_OUTPUT, {}});
      }
    }
    delayed_.clear();
    if (drain_completes) events_.push_back({TRANSFORM_OK, EVENT_DRAIN_COMPLETE, {}});
  }
  return {};
}

TransformResult<void> FakeEncoderTransform::process_input(const std::shared_ptr<MediaSample>& sample) {
  if (refuse_input) return std::unexpected(*refuse_input);
  std::unique_lock lock(mutex_);
  const std::uint64_t n = inputs_.size();
  const bool key = std::exchange(force_next_, false);
  inputs_.push_back(sample);
  forced_.push_back(key);
  std::vector<FakeOutput> outputs;
  if (outputs_for) {
    lock.unlock();
    outputs = outputs_for(n, *sample, key);
    lock.lock();
  } else {
    outputs.push_back(FakeOutput{fake_access_unit(key), sample->time, std::nullopt, false, false});
  }
  delayed_[n + latency] = std::move(outputs);
  if (auto ready = delayed_.find(n); ready != delayed_.end()) {
    for (auto& output : ready->second) {
      outputs_.push_back(std::move(output));
      events_.push_back({TRANSFORM_OK, EVENT_HAVE_OUTPUT, {}});
    }
    delayed_.erase(ready);
  }
  if (request_after_input) events_.push_back({TRANSFORM_OK, EVENT_NEED_INPUT, {}});
  return {};
}

TransformResult<void> FakeEncoderTransform::process_output(OutputDataBuffer& output) {
  std::lock_guard lock(mutex_);
  if (output.sample && !output.sample->buffers.empty()) offered_buffer_size_ = output.sample->buffers[0]->data.size();
  if (outputs_.empty()) return std::unexpected(transform_error(TRANSFORM_NEED_MORE_INPUT_CODE));
  FakeOutput next = std::move(outputs_.front());
  outputs_.pop_front();
  if (next.stream_change) {
    output.status = OUTPUT_DATA_BUFFER_FORMAT_CHANGE;
    return std::unexpected(transform_error(TRANSFORM_STREAM_CHANGE_CODE));
  }
  std::shared_ptr<MediaSample> sample = output.sample;
  if (!sample) {
    sample = std::make_shared<MediaSample>();
    sample->buffers.push_back(MediaBuffer::memory(next.bytes.size()));
  }
  MediaBuffer& buffer = *sample->buffers[0];
  if (buffer.data.size() < next.bytes.size()) buffer.data.resize(next.bytes.size());
  std::copy(next.bytes.begin(), next.bytes.end(), buffer.data.begin());
  buffer.current_length = next.bytes.size();
  sample->time = next.time;
  if (time_base_hz && next.time && *next.time >= 0) {
    const std::int64_t ticks = rescale_nearest(*next.time, *time_base_hz, 10'000'000);
    sample->time = rescale_nearest(ticks, 10'000'000, *time_base_hz);
  }
  sample->decode_time = next.decode_time;
  if (time_base_hz && next.decode_time) {
    const auto ticks = rescale_nearest(static_cast<std::int64_t>(*next.decode_time), *time_base_hz, 10'000'000);
    sample->decode_time = static_cast<std::uint64_t>(rescale_nearest(ticks, 10'000'000, *time_base_hz));
  }
  output.sample = sample;
  output.status = next.format_change_flag ? OUTPUT_DATA_BUFFER_FORMAT_CHANGE : 0;
  return {};
}

TransformResult<TransformEvent> FakeEncoderTransform::get_event(bool) {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::unexpected(transform_error(NO_EVENTS_AVAILABLE_CODE));
  TransformEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

FakeActivation::FakeActivation(std::u16string name_, std::shared_ptr<FakeEncoderTransform> transform_)
    : name(std::move(name_)), transform(std::move(transform_)) {}

TransformResult<std::u16string> FakeActivation::friendly_name() {
  if (!name) return std::unexpected(transform_error(ATTRIBUTE_NOT_FOUND_CODE));
  return *name;
}

TransformResult<void> FakeActivation::set_async_unlock() { return {}; }

TransformResult<std::shared_ptr<EncoderTransform>> FakeActivation::activate() {
  ++activations;
  if (on_activate) on_activate();
  if (!transform) return std::unexpected(activation_error);
  transform->activated = true;
  return std::static_pointer_cast<EncoderTransform>(transform);
}

TransformResult<ActivationList> FakeEncoderPlatform::enumerate_hardware_encoders() {
  std::lock_guard lock(mutex_);
  ++enumerations;
  if (refuse_enumeration) return std::unexpected(*refuse_enumeration);
  return encoders;
}

std::vector<GpuAdapter> FakeEncoderPlatform::adapters() {
  std::lock_guard lock(mutex_);
  return gpu_adapters;
}

TransformResult<ActivationList> FakeEncoderPlatform::enumerate_adapter_encoders(std::uint64_t luid) {
  std::lock_guard lock(mutex_);
  auto found = adapter_encoders.find(luid);
  if (found == adapter_encoders.end()) return std::unexpected(transform_error(GENERIC_FAILURE_CODE));
  return found->second;
}

TransformResult<std::shared_ptr<MediaType>> FakeEncoderPlatform::create_media_type() {
  std::lock_guard lock(mutex_);
  if (refuse_media_type) return std::unexpected(*refuse_media_type);
  auto type = std::make_shared<FakeMediaType>();
  type->refused = refused_media_keys;
  return std::static_pointer_cast<MediaType>(type);
}

}  // namespace corvala
