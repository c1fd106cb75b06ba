#include "gui/icon/tray_icon.h"

#include <gtest/gtest.h>

#include <string>

namespace corvala {
namespace {

std::array<std::uint8_t, 4> at(const TrayIconPixels& pixels, int x, int y) {
  const auto* p = &pixels[(y * TRAY_ICON_SIZE + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

constexpr std::array<std::uint8_t, 4> CLEAR{0, 0, 0, 0};
constexpr std::array<std::uint8_t, 4> GREEN{0x23, 0x86, 0x36, 0xFF};
constexpr std::array<std::uint8_t, 4> WHITE{0xF0, 0xF6, 0xFC, 0xFF};

TEST(TrayIconTest, NamedPixels) {
  const auto icon = tray_icon_rgba();
  EXPECT_EQ(at(icon, 0, 0), CLEAR);
  EXPECT_EQ(at(icon, 1, 4), CLEAR);
  EXPECT_EQ(at(icon, 31, 31), CLEAR);
  EXPECT_EQ(at(icon, 2, 4), GREEN);
  EXPECT_EQ(at(icon, 4, 4), GREEN);
  EXPECT_EQ(at(icon, 0, 5), GREEN);
  EXPECT_EQ(at(icon, 24, 6), WHITE);
  EXPECT_EQ(at(icon, 23, 26), WHITE);
  EXPECT_EQ(at(icon, 24, 11), GREEN);
  EXPECT_EQ(at(icon, 9, 27), GREEN);
}

TEST(TrayIconTest, TransparentPixelsPerRow) {
  // Per row, how many pixels are transparent at each end.
  auto clear_at_each_end = [](int y) {
    if (y <= 1 || y >= 30) return 5;
    if (y == 2 || y == 29) return 3;
    if (y == 3 || y == 4 || y == 27 || y == 28) return 2;
    return 0;
  };
  const auto icon = tray_icon_rgba();
  int white = 0;
  for (int y = 0; y < TRAY_ICON_SIZE; ++y) {
    const int edge = clear_at_each_end(y);
    for (int x = 0; x < TRAY_ICON_SIZE; ++x) {
      const bool clear = x < edge || x >= TRAY_ICON_SIZE - edge;
      const auto pixel = at(icon, x, y);
      if (clear) {
        EXPECT_EQ(pixel, CLEAR) << x << "," << y;
      } else {
        EXPECT_TRUE(pixel == GREEN || pixel == WHITE) << x << "," << y;
      }
      white += pixel == WHITE;
    }
  }
  EXPECT_EQ(white, 15 * 21 + 5);
}

TEST(TrayIconTest, WholeImageHashAndArgbOrder) {
  const auto icon = tray_icon_rgba();
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a over the RGBA bytes
  for (auto byte : icon) hash = (hash ^ byte) * 0x100000001b3ull;
  EXPECT_EQ(hash, 6527196526524390477ull);

  const auto argb = rgba_to_argb_network_order(icon);
  ASSERT_EQ(argb.size(), icon.size());
  const std::size_t white = (6 * 32 + 24) * 4;
  EXPECT_EQ((std::array<std::uint8_t, 4>{argb[white], argb[white + 1], argb[white + 2], argb[white + 3]}),
            (std::array<std::uint8_t, 4>{0xFF, 0xF0, 0xF6, 0xFC}));
  const std::size_t green = (5 * 32) * 4;
  EXPECT_EQ(argb[green], 0xFF);
  EXPECT_EQ(argb[green + 1], 0x23);
  EXPECT_EQ(argb[green + 3], 0x36);
}

}  // namespace
}  // namespace corvala
