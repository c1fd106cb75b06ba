// BGRA-to-NV12 conversion of one desktop-like frame, against the plain
// per-pixel arithmetic it must match byte for byte.
//
//   build/bench/bgra_to_nv12_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "common/bgra_to_nv12.h"

namespace corvala {
namespace {

// Flat panels, text-like noise and a gradient: what a desktop shows.
std::vector<std::uint8_t> desktop_like(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
  std::mt19937 random(7);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &bgra[(std::size_t{y} * width + x) * 4];
      if (y < height / 3) {
        p[0] = 0xF0, p[1] = 0xE8, p[2] = 0xE0;
      } else if (y < 2 * height / 3) {
        const std::uint8_t ink = (random() % 7 == 0) ? 0x20 : 0xFF;
        p[0] = p[1] = p[2] = ink;
      } else {
        p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = static_cast<std::uint8_t>(x ^ y);
      }
      p[3] = 0xFF;
    }
  }
  return bgra;
}

// The conversion written out pixel by pixel, one thread.
void reference(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h, std::uint8_t* out) {
  for (std::uint32_t j = 0; j < h / 2; ++j) {
    for (std::uint32_t i = 0; i < w / 2; ++i) {
      int su = 0, sv = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          const std::uint32_t x = 2 * i + dx, y = 2 * j + dy;
          const std::uint8_t* p = &bgra[(std::size_t{y} * w + x) * 4];
          const int b = p[0], g = p[1], r = p[2];
          out[std::size_t{y} * w + x] = static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
          su += (114 * b - 88 * g - 26 * r + 128) / 256;
          sv += (112 * r - 102 * g - 10 * b + 128) / 256;
        }
      }
      std::uint8_t* c = out + std::size_t{w} * h + std::size_t{j} * w + 2 * i;
      c[0] = static_cast<std::uint8_t>(std::clamp((su + 512) >> 2, 16, 240));
      c[1] = static_cast<std::uint8_t>(std::clamp((sv + 512) >> 2, 16, 240));
    }
  }
}

void BM_BgraToNv12(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const auto bgra = desktop_like(w, h);
  std::vector<std::uint8_t> out(std::size_t{w} * h * 3 / 2), expected(out.size());
  reference(bgra, w, h, expected.data());
  bgra_to_nv12(bgra, w, h, out.data(), w);
  if (out != expected) state.SkipWithError("conversion differs from the reference");
  for (auto _ : state) {
    bgra_to_nv12(bgra, w, h, out.data(), w);
    benchmark::ClobberMemory();
  }
}

void BM_Reference(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const auto bgra = desktop_like(w, h);
  std::vector<std::uint8_t> out(std::size_t{w} * h * 3 / 2);
  for (auto _ : state) {
    reference(bgra, w, h, out.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_BgraToNv12)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reference)->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvala

BENCHMARK_MAIN();
