#include "common/bgra_to_nv12.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace corvala {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

std::vector<std::uint8_t> bgra_of(std::initializer_list<Rgb> pixels) {
  std::vector<std::uint8_t> out;
  for (const auto& p : pixels) out.insert(out.end(), {p.b, p.g, p.r, 0x55});
  return out;
}

struct BlockCase {
  const char* name;
  std::array<Rgb, 4> pixels;  // top left, top right, bottom left, bottom right
  std::array<std::uint8_t, 4> y;
  std::uint8_t u;
  std::uint8_t v;
};

// Per pixel: y = ((47R + 157G + 16B + 128) >> 8) + 16, u = (114B - 88G - 26R + 128) / 256,
// v = (112R - 102G - 10B + 128) / 256, both truncating toward zero; the block's U or V is
// (sum of four + 512) >> 2 clamped to 16..240.
const BlockCase BLOCKS[] = {
    // u = v = 128 / 256 = 0 -> 128.
    {"white", {{{255, 255, 255}, {255, 255, 255}, {255, 255, 255}, {255, 255, 255}}}, {235, 235, 235, 235}, 128, 128},
    {"black", {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, {16, 16, 16, 16}, 128, 128},
    // y = (28160 + 128) >> 8 = 110 -> 126.
    {"grey", {{{128, 128, 128}, {128, 128, 128}, {128, 128, 128}, {128, 128, 128}}}, {126, 126, 126, 126}, 128, 128},
    // u = -6502 / 256 = -25 (toward zero, not -26): (-100 + 512) >> 2 = 103.
    // v = 28688 / 256 = 112: (448 + 512) >> 2 = 240.
    {"red", {{{255, 0, 0}, {255, 0, 0}, {255, 0, 0}, {255, 0, 0}}}, {63, 63, 63, 63}, 103, 240},
    // u = (-22440 + 128) / 256 = -87: (-348 + 512) >> 2 = 41.
    // v = (-26010 + 128) / 256 = -101: (-404 + 512) >> 2 = 27.
    {"green", {{{0, 255, 0}, {0, 255, 0}, {0, 255, 0}, {0, 255, 0}}}, {172, 172, 172, 172}, 41, 27},
    // u = 29198 / 256 = 114: (456 + 512) >> 2 = 242 -> clamped 240.
    // v = (-2550 + 128) / 256 = -9: (-36 + 512) >> 2 = 119.
    {"blue", {{{0, 0, 255}, {0, 0, 255}, {0, 0, 255}, {0, 0, 255}}}, {32, 32, 32, 32}, 240, 119},
    // u: 0 + 0 - 25 + 114 = 89 -> 601 >> 2 = 150; v: 0 + 0 + 112 - 9 = 103 -> 615 >> 2 = 153.
    {"white black / red blue", {{{255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {0, 0, 255}}}, {235, 16, 63, 32}, 150, 153},
    // y = (9024 + 20096 + 128) >> 8 = 114 -> 130; u = (-11264 - 4992 + 128) / 256 = -63,
    // v = (21504 - 13056 + 128) / 256 = 33: U = (-252 + 512) >> 2 = 65, V = (132 + 512) >> 2 = 161.
    {"test pattern colour", {{{0xC0, 0x80, 0}, {0xC0, 0x80, 0}, {0xC0, 0x80, 0}, {0xC0, 0x80, 0}}}, {130, 130, 130, 130}, 65, 161},
};

TEST(BgraToNv12, ConvertsEachTwoByTwoBlock) {
  for (const auto& c : BLOCKS) {
    const auto& p = c.pixels;
    const auto bgra = bgra_of({p[0], p[1], p[2], p[3]});
    std::array<std::uint8_t, 6> out{};
    bgra_to_nv12(bgra, 2, 2, out.data(), 2);
    EXPECT_EQ(out, (std::array<std::uint8_t, 6>{c.y[0], c.y[1], c.y[2], c.y[3], c.u, c.v})) << c.name;
  }
}

TEST(BgraToNv12, KeepsBlocksApartAndHonoursThePitch) {
  // 4 x 2: a red block left of a blue block; pitch 7 with the padding pre-filled.
  const auto bgra = bgra_of({{255, 0, 0}, {255, 0, 0}, {0, 0, 255}, {0, 0, 255},
                             {255, 0, 0}, {255, 0, 0}, {0, 0, 255}, {0, 0, 255}});
  std::vector<std::uint8_t> out(7 * 3, 0xAB);
  bgra_to_nv12(bgra, 4, 2, out.data(), 7);
  const std::vector<std::uint8_t> expected = {
      63, 63, 32, 32, 0xAB, 0xAB, 0xAB,     // luma row 0
      63, 63, 32, 32, 0xAB, 0xAB, 0xAB,     // luma row 1
      103, 240, 240, 119, 0xAB, 0xAB, 0xAB  // chroma row starts at row H of the pitch
  };
  EXPECT_EQ(out, expected);
}

TEST(BgraToNv12, WritesNothingForInputItCannotConvert) {
  const auto four = bgra_of({{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}});
  struct Bad {
    const char* name;
    std::size_t bytes;
    std::uint32_t width, height;
    std::size_t pitch;
  };
  const Bad cases[] = {
      {"odd width", 12, 3, 1, 4}, {"odd height", 8, 2, 1, 2}, {"short input", 12, 2, 2, 2}, {"pitch below width", 16, 2, 2, 1}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out(32, 0xAB);
    bgra_to_nv12(std::span(four).first(c.bytes), c.width, c.height, out.data(), c.pitch);
    EXPECT_EQ(out, std::vector<std::uint8_t>(32, 0xAB)) << c.name;
  }
}

}  // namespace
}  // namespace corvala

namespace corvala {
namespace {

// A picture large enough to be split over threads, converted block by block
// with the plain formulas, must come out the same.
TEST(BgraToNv12, LargePicturesMatchThePlainArithmetic) {
  constexpr std::uint32_t W = 640, H = 362;
  constexpr std::size_t PITCH = 704;
  std::vector<std::uint8_t> bgra(std::size_t{W} * H * 4);
  std::uint32_t seed = 12345;
  for (auto& byte : bgra) byte = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  std::vector<std::uint8_t> out(PITCH * H * 3 / 2, 0xAB);
  bgra_to_nv12(bgra, W, H, out.data(), PITCH);
  for (std::uint32_t j = 0; j < H / 2; ++j) {
    for (std::uint32_t i = 0; i < W / 2; ++i) {
      int su = 0, sv = 0;
      for (std::uint32_t y = 2 * j; y < 2 * j + 2; ++y) {
        for (std::uint32_t x = 2 * i; x < 2 * i + 2; ++x) {
          const std::uint8_t* p = &bgra[(std::size_t{y} * W + x) * 4];
          const int b = p[0], g = p[1], r = p[2];
          ASSERT_EQ(out[y * PITCH + x], ((47 * r + 157 * g + 16 * b + 128) >> 8) + 16) << x << "," << y;
          su += (114 * b - 88 * g - 26 * r + 128) / 256;
          sv += (112 * r - 102 * g - 10 * b + 128) / 256;
        }
      }
      ASSERT_EQ(out[(H + j) * PITCH + 2 * i], std::clamp((su + 512) >> 2, 16, 240)) << i << "," << j;
      ASSERT_EQ(out[(H + j) * PITCH + 2 * i + 1], std::clamp((sv + 512) >> 2, 16, 240)) << i << "," << j;
    }
  }
  for (std::uint32_t row = 0; row < H * 3 / 2; ++row) {
    for (std::size_t x = W; x < PITCH; ++x) ASSERT_EQ(out[row * PITCH + x], 0xAB);
  }
}

}  // namespace
}  // namespace corvala
