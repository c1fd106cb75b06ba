#include "gui/icon/tray_icon.h"

namespace corvala {

namespace {

struct Corner {
  int cx, cy;
};

bool transparent_corner(int x, int y) {
  const bool corner_column = x < 5 || x >= 27;
  const bool corner_row = y < 5 || y >= 27;
  if (!corner_column || !corner_row) return false;
  const Corner centre{x < 5 ? 5 : 26, y < 5 ? 5 : 26};
  const int dx = x - centre.cx;
  const int dy = y - centre.cy;
  return dx * dx + dy * dy >= 17;
}

}  // namespace

TrayIconPixels tray_icon_rgba() {
  TrayIconPixels pixels{};
  for (int y = 0; y < TRAY_ICON_SIZE; ++y) {
    for (int x = 0; x < TRAY_ICON_SIZE; ++x) {
      std::uint8_t* p = &pixels[(y * TRAY_ICON_SIZE + x) * 4];
      std::array<std::uint8_t, 4> colour{0x23, 0x86, 0x36, 0xFF};
      if (transparent_corner(x, y)) {
        colour = {0, 0, 0, 0};
      } else if ((x >= 9 && x <= 23 && y >= 6 && y <= 26) || (x >= 9 && x <= 24 && y >= 6 && y <= 10)) {
        colour = {0xF0, 0xF6, 0xFC, 0xFF};
      }
      for (int c = 0; c < 4; ++c) p[c] = colour[c];
    }
  }
  return pixels;
}

std::vector<std::uint8_t> rgba_to_argb_network_order(const TrayIconPixels& rgba) {
  std::vector<std::uint8_t> argb(rgba.size());
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    argb[i] = rgba[i + 3];
    argb[i + 1] = rgba[i];
    argb[i + 2] = rgba[i + 1];
    argb[i + 3] = rgba[i + 2];
  }
  return argb;
}

}  // namespace corvala
