#pragma once

// The window's baked fonts: one per size and weight it draws, each with the
// CJK face merged in as the fallback for characters the Latin face lacks.

#include <ostream>

struct ImFont;

namespace corvala {

struct WindowFonts {
  ImFont* body = nullptr;      // 14
  ImFont* small = nullptr;     // 12
  ImFont* strong = nullptr;    // 14, titles and the start button
  ImFont* heading = nullptr;   // 13, the picture settings heading
  ImFont* badge = nullptr;     // 12, the status badge
  ImFont* product = nullptr;   // 24, the product name
  ImFont* mono = nullptr;      // 14, codes, addresses and the shown password
};

// Adds the fonts to the current context's atlas and builds it; writes the
// CJK font's line (or the warning) to `err`.
WindowFonts load_window_fonts(std::ostream& err);

}  // namespace corvala
