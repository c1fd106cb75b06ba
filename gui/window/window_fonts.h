#pragma once

// The window's baked fonts: one per size and weight it draws, each with the
// CJK face merged in as the fallback for characters the Latin face lacks.
// The toolkit bakes glyphs ahead of drawing, so texts that come from outside
// (agent and error messages, addresses, what is typed) are checked before each
// frame and the atlas is baked again with any character it still lacks.

#include <ostream>
#include <set>
#include <string_view>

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

class WindowFontAtlas {
 public:
  // Reads the font files and writes the CJK font's line (or the warning) to
  // `err`; then bakes the current context's atlas at `scale` pixels a point.
  void load(std::ostream& err, float scale);

  // Notes the characters of `text` that no font was asked for yet. True when
  // the atlas must be baked again to show them.
  bool want(std::string_view text);
  // Bakes the atlas again: after `want` said so, or at a new scale. The
  // renderer's font texture must then be made again.
  void rebuild(float scale);

  const WindowFonts& fonts() const { return fonts_; }
  float scale() const { return scale_; }
  // Counts the bakes, so that the renderer knows when to upload again.
  int generation() const { return generation_; }

 private:
  WindowFonts fonts_;
  float scale_ = 1;
  int generation_ = 0;
  std::set<char32_t> extra_;  // asked for beyond the fixed ranges, found or not
  bool extra_changed_ = false;
};

}  // namespace corvala
