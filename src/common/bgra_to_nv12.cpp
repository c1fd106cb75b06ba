#include "common/bgra_to_nv12.h"
#include "common/parallel_rows.h"


#include <algorithm>
#include <cstring>

namespace corvala {
namespace {

// Every intermediate value fits 16 bits (luma sums below 65,536, chroma sums
// within ±29,198), and pixels are read as whole 32-bit words: both let the
// compiler turn the loops below into wide vector code.
inline std::uint32_t pixel_at(const std::uint8_t* p) {
  std::uint32_t value;
  std::memcpy(&value, p, 4);
  return value;
}

inline int blue(std::uint32_t p) { return static_cast<int>(p & 0xFF); }
inline int green(std::uint32_t p) { return static_cast<int>((p >> 8) & 0xFF); }
inline int red(std::uint32_t p) { return static_cast<int>((p >> 16) & 0xFF); }

inline std::uint8_t luma(std::uint32_t p) {
  return static_cast<std::uint8_t>(((47 * red(p) + 157 * green(p) + 16 * blue(p) + 128) >> 8) + 16);
}

// Signed division by 256 truncating toward zero, without a branch.
inline int div256(int x) { return (x + ((x >> 31) & 255)) >> 8; }
inline int chroma_u(std::uint32_t p) { return div256(114 * blue(p) - 88 * green(p) - 26 * red(p) + 128); }
inline int chroma_v(std::uint32_t p) { return div256(112 * red(p) - 102 * green(p) - 10 * blue(p) + 128); }

inline std::uint8_t chroma_of_block(int sum) {
  return static_cast<std::uint8_t>(std::clamp((sum + 512) >> 2, 16, 240));
}

// One pair of rows: two luma rows and their chroma row.
__attribute__((optimize("O3"), target_clones("avx2", "default"))) void convert_row_pair(
    const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom, std::uint8_t* __restrict luma_top,
    std::uint8_t* __restrict luma_bottom, std::uint8_t* __restrict chroma, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x) luma_top[x] = luma(pixel_at(top + 4 * x));
  for (std::uint32_t x = 0; x < width; ++x) luma_bottom[x] = luma(pixel_at(bottom + 4 * x));
  for (std::uint32_t i = 0; i < width / 2; ++i) {
    const std::uint32_t a = pixel_at(top + 8 * i), b = pixel_at(top + 8 * i + 4);
    const std::uint32_t c = pixel_at(bottom + 8 * i), d = pixel_at(bottom + 8 * i + 4);
    chroma[2 * i] = chroma_of_block(chroma_u(a) + chroma_u(b) + chroma_u(c) + chroma_u(d));
    chroma[2 * i + 1] = chroma_of_block(chroma_v(a) + chroma_v(b) + chroma_v(c) + chroma_v(d));
  }
}

}  // namespace

void bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* destination, std::size_t pitch) {
  const std::size_t row_bytes = std::size_t{width} * 4;
  if (destination == nullptr || width % 2 != 0 || height % 2 != 0 || pitch < width ||
      bgra.size() < row_bytes * height) {
    return;
  }
  std::uint8_t* const chroma_plane = destination + pitch * height;
  const auto convert = [&](std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t j = begin; j < end; ++j) {
      convert_row_pair(bgra.data() + row_bytes * (2 * j), bgra.data() + row_bytes * (2 * j + 1),
                       destination + pitch * (2 * j), destination + pitch * (2 * j + 1), chroma_plane + pitch * j,
                       width);
    }
  };
  // Small pictures are not worth the hand-over to worker threads.
  if (std::size_t{width} * height < 256 * 256) {
    convert(0, height / 2);
    return;
  }
  parallel_rows(height / 2, 16, convert);
}

}  // namespace corvala
