#include "hevc_engine/output_drain.h"

#include <algorithm>

#include "hevc_engine/sample_time.h"
#include "hevc_engine/transform_error_text.h"

namespace corvala {
namespace {

bool has_data(const MediaSample& sample) {
  return !sample.buffers.empty() && sample.buffers[0]->current_length > 0;
}

// The output type set again after the transform asked to renegotiate; a
// sample dropped with the change still answers its input.
std::expected<DrainOutcome, std::string> renegotiate(EncoderTransform& transform,
                                                     const std::shared_ptr<MediaType>& output_type, bool processed,
                                                     const OutputDataBuffer& output, std::uint64_t duration) {
  if (auto set = transform.set_output_type(output_type); !set) {
    return std::unexpected(with_description("SetOutputType(重声明)", set.error()));
  }
  DrainOutcome outcome;
  if (processed && output.sample && output.sample->time && *output.sample->time >= 0 && has_data(*output.sample)) {
    outcome.answered = slot_of(*output.sample->time, duration);
  }
  return outcome;
}

// The sample's bytes as one access unit at its slot; an empty sample only
// answers its input.
std::expected<DrainOutcome, std::string> access_unit_of(const MediaSample& sample, std::uint64_t duration) {
  if (!sample.time) return std::unexpected(with_description("GetSampleTime", transform_error(ATTRIBUTE_NOT_FOUND_CODE)));
  if (*sample.time < 0) return std::unexpected(std::string("HEVC 输出时间戳为负"));
  if (sample.decode_time && static_cast<std::int64_t>(*sample.decode_time) != *sample.time) {
    return std::unexpected(std::string("HEVC 输出包含 B 帧，拒绝低延迟协议"));
  }
  const std::uint64_t index = slot_of(*sample.time, duration);
  Bytes data;
  for (const auto& buffer : sample.buffers) {
    const std::size_t length = std::min(buffer->current_length, buffer->data.size());
    data.insert(data.end(), buffer->data.begin(), buffer->data.begin() + static_cast<std::ptrdiff_t>(length));
  }
  DrainOutcome outcome;
  if (data.empty()) {
    outcome.answered = index;
  } else {
    outcome.unit = AccessUnit{std::move(data), index};
  }
  return outcome;
}

}  // namespace

std::expected<DrainOutcome, std::string> drain_mft_output(EncoderTransform& transform,
                                                          const std::shared_ptr<MediaType>& output_type,
                                                          bool transform_provides_samples,
                                                          std::uint32_t output_buffer_size, std::uint32_t fps) {
  OutputDataBuffer output;
  if (!transform_provides_samples) {
    output.sample = std::make_shared<MediaSample>();
    output.sample->buffers.push_back(MediaBuffer::memory(output_buffer_size));
  }
  auto processed = transform.process_output(output);
  const std::uint64_t duration = frame_ticks(fps);
  const bool format_change = (output.status & OUTPUT_DATA_BUFFER_FORMAT_CHANGE) != 0;
  if ((!processed && processed.error().code == TRANSFORM_STREAM_CHANGE_CODE) || format_change) {
    return renegotiate(transform, output_type, processed.has_value(), output, duration);
  }
  if (!processed) return std::unexpected(with_code("ProcessOutput", processed.error()));
  if (!output.sample) return std::unexpected(std::string("ProcessOutput 没有样本"));
  return access_unit_of(*output.sample, duration);
}

}  // namespace corvala
