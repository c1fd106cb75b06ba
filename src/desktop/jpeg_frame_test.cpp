#include "desktop/jpeg_frame.h"

#include <thread>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "desktop/jpeg_test_support.h"

namespace corvala {
namespace {

std::vector<std::uint8_t> pixels_of(std::initializer_list<std::uint8_t> values) { return values; }

TEST(ScaleNearest, PicksWholeSourcePixels) {
  const auto p = [](std::uint8_t v) { return std::vector<std::uint8_t>{v, v, v, 255}; };
  std::vector<std::uint8_t> four;
  for (std::uint8_t v : {10, 20, 30, 40}) {
    auto px = p(v);
    four.insert(four.end(), px.begin(), px.end());
  }
  EXPECT_EQ(scale_nearest(four, 4, 1, 2, 1),
            pixels_of({10, 10, 10, 255, 30, 30, 30, 255}));
  const auto two = pixels_of({1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(scale_nearest(two, 2, 1, 4, 1),
            pixels_of({1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 5, 6, 7, 8}));
  // 1 x 2 to 1 x 3: rows 0, 0, 1.
  EXPECT_EQ(scale_nearest(two, 1, 2, 1, 3), pixels_of({1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(CappedJpegHeight, RoundsToNearest) {
  EXPECT_EQ(capped_jpeg_height(2560, 1440, 1920), 1080u);
  EXPECT_EQ(capped_jpeg_height(1366, 768, 640), 360u);  // 359.8
  EXPECT_EQ(capped_jpeg_height(100000, 1, 640), 1u);    // never below 1
}

TEST(FrameTimeComment, SitsRightAfterStartOfImage) {
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xAA, 0xBB};
  EXPECT_EQ(with_frame_time_comment(jpeg, 0x0102030405060708ull),
            pixels_of({0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x0E, 'Q', 'O', 'R', 'T', 1, 2, 3, 4, 5, 6,
                       7, 8, 0xAA, 0xBB}));
}

TEST(EncodeBgraJpeg, SubsamplingFollowsQualityAndPixelsSurvive) {
  // 16 x 16: left half red, right half blue.
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      auto px = x < 8 ? pixels_of({0, 0, 255, 255}) : pixels_of({255, 0, 0, 255});
      pixels.insert(pixels.end(), px.begin(), px.end());
    }
  }
  const struct {
    std::uint8_t quality;
    int subsampling;
  } cases[] = {{30, TJSAMP_420}, {89, TJSAMP_420}, {90, TJSAMP_444}, {95, TJSAMP_444}};
  for (const auto& c : cases) {
    auto jpeg = encode_bgra_jpeg(pixels, 16, 16, c.quality);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    const DecodedJpeg decoded = decode_jpeg(*jpeg);
    EXPECT_EQ(decoded.subsampling, c.subsampling) << int(c.quality);
    EXPECT_EQ(decoded.width, 16);
    EXPECT_NEAR(decoded.pixel(1, 2)[2], 255, 24) << "red at (1,2)";
    EXPECT_NEAR(decoded.pixel(14, 2)[0], 255, 24) << "blue at (14,2)";
  }
}

TEST(EncodeBgraJpeg, TooFewPixelBytesIsAnEncoderFailure) {
  std::vector<std::uint8_t> pixels(8 * 8 * 4 - 1);
  auto jpeg = encode_bgra_jpeg(pixels, 8, 8, 75);
  ASSERT_FALSE(jpeg.has_value());
  EXPECT_TRUE(jpeg.error().starts_with("JPEG 编码失败：")) << jpeg.error();
}

// Noise: the JPEG of it is about as large as the pixels.
std::vector<std::uint8_t> noise(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  std::uint32_t state = 12345;
  for (auto& byte : pixels) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return pixels;
}

// The compressor of a thread is reused across requests; a large image, then a
// larger screen or a failed encode, then another large image must neither
// crash nor lose the picture.
TEST(EncodeBgraJpeg, ReusedCompressorSurvivesGrowthThenLargerOrFailedEncodes) {
  const auto small = noise(256, 256);
  const auto large = noise(1024, 1024);
  const struct {
    const char* name;
    std::uint32_t width, height;
    const std::vector<std::uint8_t>* pixels;
    bool encodes;
  } between[] = {{"larger screen", 1024, 1024, &large, true},
                 {"failed encode", 0, 0, &small, false}};
  for (const auto& step : between) {
    // A thread of its own: a fresh compressor, as a new request thread has.
    std::thread([&] {
      auto first = encode_bgra_jpeg(small, 256, 256, 95);
      ASSERT_TRUE(first.has_value()) << first.error();
      EXPECT_GT(first->size(), small.size() / 8) << "the first image must outgrow the start size";
      EXPECT_EQ(encode_bgra_jpeg(*step.pixels, step.width, step.height, 95).has_value(),
                step.encodes)
          << step.name;
      auto last = encode_bgra_jpeg(large, 1024, 1024, 95);
      ASSERT_TRUE(last.has_value()) << step.name << ": " << last.error();
      const DecodedJpeg decoded = decode_jpeg(*last);
      EXPECT_EQ(decoded.width, 1024) << step.name;
      EXPECT_EQ(decoded.height, 1024) << step.name;
    }).join();
  }
}

}  // namespace
}  // namespace corvala
