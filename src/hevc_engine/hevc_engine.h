#pragma once

// The state of one running encoder: the transform chosen and configured for
// it, its muxing and reset state, and the slot of its next input. Built by
// create_hevc_mft, owned and driven by the encoder's thread.

#include <cstdint>
#include <memory>
#include <string>

#include "hevc_engine/fmp4_muxer.h"
#include "platform/encoder_transform.h"

namespace corvala {

struct HevcEngine {
  std::string description;
  std::string chosen_name;
  std::shared_ptr<EncoderTransform> transform;
  std::shared_ptr<MediaType> output_type;
  std::shared_ptr<TransformEventSource> events;
  std::shared_ptr<CodecApi> codec_api;
  std::uint32_t output_buffer_size = 4096;
  bool transform_provides_samples = false;
  MuxState mux;
  std::uint64_t next_frame_index = 0;
};

}  // namespace corvala
