#include "hevc_engine/input_sample.h"

#include <cstring>

#include "common/bgra_to_nv12.h"
#include "hevc_engine/sample_time.h"

namespace corvala {

std::expected<std::shared_ptr<MediaSample>, std::string> build_input_sample(ProvidedFrame frame, std::uint32_t width,
                                                                            std::uint32_t height, std::uint32_t fps,
                                                                            std::uint64_t frame_index) {
  const std::size_t pixels = std::size_t{width} * height;
  const std::size_t length = frame.pixels ? frame.pixels->size() : 0;
  if (frame.kind == ProvidedFrame::Kind::Nv12 && (width % 2 != 0 || height % 2 != 0 || length != pixels * 3 / 2)) {
    return std::unexpected(std::string("NV12 packed frame size invalid"));
  }
  if (frame.kind != ProvidedFrame::Kind::Nv12 &&
      (frame.kind != ProvidedFrame::Kind::Bgra || width % 2 != 0 || height % 2 != 0 || length != pixels * 4)) {
    return std::unexpected(std::string("BGRA/NV12 缓冲区尺寸或步长无效"));
  }
  auto buffer = MediaBuffer::nv12(width, height);
  const std::uint8_t* source = frame.pixels->data();
  if (frame.kind == ProvidedFrame::Kind::Nv12) {
    for (std::uint32_t row = 0; row < height + height / 2; ++row) {
      std::memcpy(buffer->data.data() + row * buffer->pitch, source + std::size_t{row} * width, width);
    }
  } else {
    bgra_to_nv12(*frame.pixels, width, height, buffer->data.data(), buffer->pitch);
  }
  buffer->current_length = buffer->data.size();
  frame.pixels.reset();
  auto sample = std::make_shared<MediaSample>();
  sample->buffers.push_back(std::move(buffer));
  const std::uint64_t duration = frame_ticks(fps);
  sample->time = static_cast<std::int64_t>(frame_index * duration);
  sample->duration = static_cast<std::int64_t>(duration);
  return sample;
}

}  // namespace corvala
