#include "hevc_engine/input_sample.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvala {
namespace {

TEST(InputSample, ConvertsOrCopiesIntoAPaddedNv12Buffer) {
  // 2 x 2 BGRA red: Y 63, U 103, V 240.
  auto red = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{
      0, 0, 255, 9, 0, 0, 255, 9, 0, 0, 255, 9, 0, 0, 255, 9});
  auto sample = build_input_sample({ProvidedFrame::Kind::Bgra, red, 2, 2}, 2, 2, 30, 10);
  ASSERT_TRUE(sample);
  const MediaBuffer& buffer = *(*sample)->buffers[0];
  ASSERT_GE(buffer.pitch, 2u);
  EXPECT_EQ(buffer.data[0], 63);
  EXPECT_EQ(buffer.data[buffer.pitch + 1], 63);
  EXPECT_EQ(buffer.data[2 * buffer.pitch], 103);
  EXPECT_EQ(buffer.data[2 * buffer.pitch + 1], 240);
  EXPECT_EQ(*(*sample)->time, 3'333'330);
  EXPECT_EQ(*(*sample)->duration, 333'333);

  auto nv12 = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6});
  auto copied = build_input_sample({ProvidedFrame::Kind::Nv12, nv12, 2, 2}, 2, 2, 7, 5);
  ASSERT_TRUE(copied);
  const MediaBuffer& rows = *(*copied)->buffers[0];
  EXPECT_EQ((std::vector<std::uint8_t>{rows.data[0], rows.data[1], rows.data[rows.pitch], rows.data[rows.pitch + 1],
                                       rows.data[2 * rows.pitch], rows.data[2 * rows.pitch + 1]}),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(*(*copied)->time, 7'142'855);

  auto short_nv12 = std::make_shared<std::vector<std::uint8_t>>(5);
  EXPECT_EQ(build_input_sample({ProvidedFrame::Kind::Nv12, short_nv12, 2, 2}, 2, 2, 30, 0).error(),
            "NV12 packed frame size invalid");
  auto short_bgra = std::make_shared<std::vector<std::uint8_t>>(15);
  EXPECT_EQ(build_input_sample({ProvidedFrame::Kind::Bgra, short_bgra, 2, 2}, 2, 2, 30, 0).error(),
            "BGRA/NV12 缓冲区尺寸或步长无效");
}

}  // namespace
}  // namespace corvala
