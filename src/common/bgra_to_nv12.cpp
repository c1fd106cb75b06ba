#include "common/bgra_to_nv12.h"

#include <algorithm>

namespace corvala {
namespace {

int luma(int b, int g, int r) { return ((47 * r + 157 * g + 16 * b + 128) >> 8) + 16; }

// Signed divisions by 256 that truncate toward zero, as the encoder input expects.
int chroma_u(int b, int g, int r) { return (114 * b - 88 * g - 26 * r + 128) / 256; }
int chroma_v(int b, int g, int r) { return (112 * r - 102 * g - 10 * b + 128) / 256; }

std::uint8_t chroma_of_block(int sum) { return static_cast<std::uint8_t>(std::clamp((sum + 512) >> 2, 16, 240)); }

}  // namespace

void bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* destination, std::size_t pitch) {
  const std::size_t row_bytes = std::size_t{width} * 4;
  if (destination == nullptr || width % 2 != 0 || height % 2 != 0 || pitch < width ||
      bgra.size() < row_bytes * height) {
    return;
  }
  std::uint8_t* const chroma_plane = destination + pitch * height;
  for (std::uint32_t j = 0; j < height / 2; ++j) {
    const std::uint8_t* rows[2] = {bgra.data() + row_bytes * (2 * j), bgra.data() + row_bytes * (2 * j + 1)};
    std::uint8_t* luma_rows[2] = {destination + pitch * (2 * j), destination + pitch * (2 * j + 1)};
    std::uint8_t* chroma_row = chroma_plane + pitch * j;
    for (std::uint32_t i = 0; i < width / 2; ++i) {
      int sum_u = 0;
      int sum_v = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          const std::uint32_t x = 2 * i + dx;
          const std::uint8_t* p = rows[dy] + std::size_t{x} * 4;
          const int b = p[0], g = p[1], r = p[2];
          luma_rows[dy][x] = static_cast<std::uint8_t>(luma(b, g, r));
          sum_u += chroma_u(b, g, r);
          sum_v += chroma_v(b, g, r);
        }
      }
      chroma_row[2 * i] = chroma_of_block(sum_u);
      chroma_row[2 * i + 1] = chroma_of_block(sum_v);
    }
  }
}

}  // namespace corvala
