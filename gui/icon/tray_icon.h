#pragma once

// The tray icon's picture: a white page on a green rounded square, 32 x 32.

#include <array>
#include <cstdint>
#include <vector>

namespace corvala {

inline constexpr int TRAY_ICON_SIZE = 32;
using TrayIconPixels = std::array<std::uint8_t, TRAY_ICON_SIZE * TRAY_ICON_SIZE * 4>;

// RGBA, 8 bits per channel, rows from the top.
TrayIconPixels tray_icon_rgba();

// The same pixels as the status-notifier protocol wants them: each pixel one
// 32-bit ARGB value in network byte order.
std::vector<std::uint8_t> rgba_to_argb_network_order(const TrayIconPixels& rgba);

}  // namespace corvala
