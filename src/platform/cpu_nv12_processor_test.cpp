#include "platform/cpu_nv12_processor.h"

#include <gtest/gtest.h>

namespace corvala {
namespace {

std::vector<std::uint8_t> grey_levels(std::initializer_list<std::uint8_t> levels) {
  std::vector<std::uint8_t> out;
  for (auto level : levels) out.insert(out.end(), {level, level, level, 255});
  return out;
}

TEST(ScaleBgraAreaAverage, AveragesCoveredPixelsAndReadsAtThePitch) {
  // 4 x 2 source with a 4-byte gap per row.
  const std::vector<std::uint8_t> source = [] {
    auto row0 = grey_levels({0, 100, 200, 50});
    auto row1 = grey_levels({100, 0, 100, 150});
    std::vector<std::uint8_t> s;
    s.insert(s.end(), row0.begin(), row0.end());
    s.insert(s.end(), 4, 0x77);
    s.insert(s.end(), row1.begin(), row1.end());
    s.insert(s.end(), 4, 0x77);
    return s;
  }();
  const FrameView view{source.data(), 20, 4, 2};
  struct Case {
    std::uint32_t w, h;
    std::vector<std::uint8_t> expected;
  };
  const Case cases[] = {
      {4, 2, [] { auto a = grey_levels({0, 100, 200, 50}), b = grey_levels({100, 0, 100, 150});
                  a.insert(a.end(), b.begin(), b.end()); return a; }()},
      {2, 1, grey_levels({50, 125})},              // (0+100+100+0)/4, (200+50+100+150)/4
      {1, 1, grey_levels({88})},                   // 700 / 8 = 87.5 rounds to 88
      {8, 2, [] { auto a = grey_levels({0, 0, 100, 100, 200, 200, 50, 50}),
                       b = grey_levels({100, 100, 0, 0, 100, 100, 150, 150});
                  a.insert(a.end(), b.begin(), b.end()); return a; }()},  // upscale repeats
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    scale_bgra_area_average(view, c.w, c.h, out);
    EXPECT_EQ(out, c.expected) << c.w << "x" << c.h;
  }
}

TEST(CpuNv12VideoProcessor, RefusesBadSizesAndStaleInputViews) {
  auto frame = std::make_shared<CurrentFrame>();
  CpuNv12VideoProcessor processor(frame, 256);
  for (auto [iw, ih, ow, oh] : {std::array<std::uint32_t, 4>{0, 2, 2, 2}, {2, 2, 0, 2}, {2, 2, 3, 2}}) {
    auto made = processor.create_enumerator(iw, ih, ow, oh);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().code, E_INVALIDARG_CODE);
  }
  ASSERT_TRUE(processor.create_enumerator(2, 2, 2, 2).has_value());
  ASSERT_TRUE(processor.create_processor().has_value());
  ASSERT_TRUE(*processor.create_output_texture());
  ASSERT_TRUE(*processor.create_output_view());
  ASSERT_TRUE(*processor.create_staging_texture());
  EXPECT_EQ(processor.staging_pitch(), 256u);
  EXPECT_EQ(*processor.create_input_view(), false);  // no frame being delivered

  const auto pixels = grey_levels({255, 255, 255, 255});
  frame->set({pixels.data(), 8, 2, 2});
  ASSERT_TRUE(*processor.create_input_view());
  ASSERT_TRUE(processor.blt().has_value());
  frame->set({pixels.data(), 8, 2, 2});  // the next frame
  EXPECT_FALSE(processor.blt().has_value());

  processor.copy_output_to_staging_and_flush();
  auto mapping = processor.map_staging();
  ASSERT_TRUE(mapping.has_value());
  EXPECT_EQ(mapping->data[0], 235);
  EXPECT_EQ(mapping->data[256 * 2], 128);  // chroma at row H of the pitch
  EXPECT_FALSE(processor.map_staging().has_value());  // already mapped
  processor.unmap_staging();
  EXPECT_TRUE(processor.map_staging().has_value());
}

}  // namespace
}  // namespace corvala
