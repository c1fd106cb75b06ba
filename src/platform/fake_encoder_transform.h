#pragma once

// A scripted encoder transform and enumerator for tests. The transform is
// synchronous and deterministic: each input is recorded and answered, after a
// configurable latency, by the outputs the script gives for it; events queue up
// until polled. Every step can be made to fail.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/encoder_transform.h"

namespace corvala {

// A small HEVC access unit in Annex-B form: VPS, SPS, PPS and an IDR slice for a
// key picture, a trailing slice otherwise; `payload` bytes of slice data.
std::vector<std::uint8_t> fake_access_unit(bool key, std::size_t payload = 16);

// One scripted output.
struct FakeOutput {
  std::vector<std::uint8_t> bytes;
  std::optional<std::int64_t> time;  // none: the sample carries no time
  std::optional<std::uint64_t> decode_time;
  bool stream_change = false;        // ProcessOutput fails with the stream-change code, no sample
  bool format_change_flag = false;   // ProcessOutput succeeds with the format-change flag
};

class FakeMediaType final : public MediaType {
 public:
  std::set<MediaKey> refused;
  TransformResult<void> set_guid(MediaKey key, MediaGuid value) override;
  TransformResult<void> set_u32(MediaKey key, std::uint32_t value) override;
  TransformResult<void> set_u64(MediaKey key, std::uint64_t value) override;
};

class FakeEncoderTransform final : public EncoderTransform,
                                   public TransformEventSource,
                                   public std::enable_shared_from_this<FakeEncoderTransform> {
 public:
  // --- script (set before use; the loop's thread reads them) ---
  // Outputs for the n-th input (0-based); default: one access unit at the
  // input's time, a key picture when a key frame was forced for it.
  std::function<std::vector<FakeOutput>(std::uint64_t n, const MediaSample& input, bool key)> outputs_for;
  std::uint32_t latency = 0;            // outputs of input n appear with input n + latency
  std::uint32_t initial_requests = 1;   // NeedInput events at the start of the stream
  bool request_after_input = true;      // a NeedInput event after every input
  bool async = true;
  bool has_attributes = true;
  bool refuse_unlock = false;
  bool has_codec_api = true;
  std::set<CodecProperty> unsupported;
  std::set<CodecProperty> refused;
  std::vector<std::shared_ptr<MediaType>> available_types;  // output types offered, by index
  std::optional<TransformError> refuse_output_type;
  std::optional<TransformError> refuse_input_type;
  std::optional<TransformError> refuse_stream_info;
  bool has_event_source = true;
  std::optional<TransformError> refuse_begin_streaming;
  std::optional<TransformError> refuse_start_of_stream;
  std::optional<TransformError> refuse_input;       // ProcessInput fails
  std::optional<TransformError> refuse_set_output_again;
  bool drain_completes = true;
  bool provides_samples = true;
  std::uint32_t stream_info_size = 0;
  // When set, output times come back through a clock of this rate, rounded to
  // the nearest tick both ways, as an encoder that keeps its own time base
  // (90 kHz, say) gives them back.
  std::optional<std::uint32_t> time_base_hz;

  // --- control from the test ---
  void push_event(TransformEvent event);
  void push_output(FakeOutput output);  // queues it with a HaveOutput event

  // --- records ---
  std::vector<std::shared_ptr<MediaSample>> inputs() const;
  std::vector<bool> forced_key_frames() const;  // per input
  std::vector<TransformMessage> messages() const;
  std::vector<std::pair<CodecProperty, CodecValue>> codec_values() const;
  std::shared_ptr<MediaType> output_type() const;
  std::shared_ptr<MediaType> input_type() const;
  int output_type_sets() const;
  std::size_t offered_buffer_size() const;  // capacity of the last caller-offered buffer
  bool activated = false;

  // EncoderTransform
  TransformResult<std::shared_ptr<TransformAttributes>> attributes() override;
  std::shared_ptr<CodecApi> codec_api() override;
  TransformResult<std::shared_ptr<MediaType>> output_available_type(std::uint32_t index) override;
  TransformResult<void> set_output_type(const std::shared_ptr<MediaType>& type) override;
  TransformResult<void> set_input_type(const std::shared_ptr<MediaType>& type) override;
  TransformResult<OutputStreamInfo> output_stream_info() override;
  TransformResult<std::shared_ptr<TransformEventSource>> event_source() override;
  TransformResult<void> process_message(TransformMessage message) override;
  TransformResult<void> process_input(const std::shared_ptr<MediaSample>& sample) override;
  TransformResult<void> process_output(OutputDataBuffer& output) override;
  // TransformEventSource
  TransformResult<TransformEvent> get_event(bool no_wait) override;

 private:
  class Attributes;
  class Codec;
  friend class Codec;

  mutable std::mutex mutex_;
  std::deque<TransformEvent> events_;
  std::deque<FakeOutput> outputs_;
  std::map<std::uint64_t, std::vector<FakeOutput>> delayed_;  // by the input number that releases them
  std::vector<std::shared_ptr<MediaSample>> inputs_;
  std::vector<bool> forced_;
  std::vector<TransformMessage> messages_;
  std::vector<std::pair<CodecProperty, CodecValue>> codec_values_;
  std::shared_ptr<MediaType> output_type_;
  std::shared_ptr<MediaType> input_type_;
  int output_type_sets_ = 0;
  bool force_next_ = false;
  std::size_t offered_buffer_size_ = 0;
  std::shared_ptr<Attributes> attributes_;
};

class FakeActivation final : public TransformActivation {
 public:
  FakeActivation(std::u16string name, std::shared_ptr<FakeEncoderTransform> transform);
  std::optional<std::u16string> name;                   // none: the name cannot be read
  std::shared_ptr<FakeEncoderTransform> transform;      // none: activation fails
  TransformError activation_error = transform_error(GENERIC_FAILURE_CODE);
  std::function<void()> on_activate;  // runs inside activate(), e.g. to move a fake clock
  int activations = 0;

  TransformResult<std::u16string> friendly_name() override;
  TransformResult<void> set_async_unlock() override;
  TransformResult<std::shared_ptr<EncoderTransform>> activate() override;
};

class FakeEncoderPlatform final : public EncoderTransformPlatform {
 public:
  ActivationList encoders;
  std::optional<TransformError> refuse_enumeration;
  std::vector<GpuAdapter> gpu_adapters;
  std::map<std::uint64_t, ActivationList> adapter_encoders;  // by LUID; absent: enumeration fails
  std::set<MediaKey> refused_media_keys;                     // for every media type it creates
  std::optional<TransformError> refuse_media_type;
  int enumerations = 0;

  TransformResult<ActivationList> enumerate_hardware_encoders() override;
  std::vector<GpuAdapter> adapters() override;
  TransformResult<ActivationList> enumerate_adapter_encoders(std::uint64_t luid) override;
  TransformResult<std::shared_ptr<MediaType>> create_media_type() override;

 private:
  std::mutex mutex_;
};

}  // namespace corvala
