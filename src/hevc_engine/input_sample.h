#pragma once

// One captured frame as the transform's input sample: NV12 in a buffer with
// padded rows, stamped with its frame slot.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "common/frame.h"
#include "platform/encoder_transform.h"

namespace corvala {

// Converts a BGRA frame (or copies an NV12 one) of exactly width × height
// into a new sample timed at slot `frame_index`; the frame's pixels are
// released once converted.
std::expected<std::shared_ptr<MediaSample>, std::string> build_input_sample(ProvidedFrame frame, std::uint32_t width,
                                                                            std::uint32_t height, std::uint32_t fps,
                                                                            std::uint64_t frame_index);

}  // namespace corvala
