#pragma once

// Taking one encoded access unit out of the transform after it announced
// output: supplying the output sample where the transform needs one,
// renegotiating the output type, refusing what a low-latency stream cannot
// carry, and turning the sample time back into the input's frame slot.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "hevc_engine/fmp4_muxer.h"
#include "platform/encoder_transform.h"

namespace corvala {

struct AccessUnit {
  Bytes bytes;
  std::uint64_t frame_index = 0;
};

// One output: an access unit, or nothing. `answered` is the frame index of a
// sample that came back but carries no access unit (empty, or dropped with a
// format change), so that the loop can retire that input.
struct DrainOutcome {
  std::optional<AccessUnit> unit;
  std::optional<std::uint64_t> answered;
};

std::expected<DrainOutcome, std::string> drain_mft_output(EncoderTransform& transform,
                                                          const std::shared_ptr<MediaType>& output_type,
                                                          bool transform_provides_samples,
                                                          std::uint32_t output_buffer_size, std::uint32_t fps);

}  // namespace corvala
