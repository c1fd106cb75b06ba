#pragma once

// The frame types shared by capture and the encoder: pixels handed around by
// reference, one frame as an encoder takes it, and the source it pulls from.

#include <cstdint>
#include <memory>
#include <vector>

namespace corvala {

// An immutable pixel buffer shared by reference; its size is its length.
using PixelBuffer = std::shared_ptr<const std::vector<std::uint8_t>>;

// One frame handed to the encoder: BGRA (rows packed), NV12 (Y plane, then the
// interleaved UV plane at half resolution), or nothing this time.
struct ProvidedFrame {
  enum class Kind : std::uint8_t { Bgra = 0, Nv12 = 1, None = 2 };
  Kind kind = Kind::None;
  PixelBuffer pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  static ProvidedFrame none() { return {}; }
};

// The frame source an encoder thread calls whenever it can take input.
// Implementations are thread-safe.
class FrameProvider {
 public:
  virtual ~FrameProvider() = default;
  virtual ProvidedFrame provide() = 0;
};

}  // namespace corvala
