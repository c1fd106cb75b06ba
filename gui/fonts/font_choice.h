#pragma once

// Which font files the window uses, and which characters it must bake.

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvala {

// Debian's CJK fonts, the first readable one wins (fonts-wqy-microhei is
// installed by scripts/setup).
inline constexpr std::string_view CJK_FONT_CANDIDATES[] = {
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/arphic/uming.ttc",
};

// The Latin faces the CJK font is merged into (fonts-dejavu-core); without
// them the toolkit's built-in face is used.
inline constexpr std::string_view SANS_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr std::string_view SANS_BOLD_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
inline constexpr std::string_view MONO_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

struct FontFile {
  std::string path;
  std::vector<char> bytes;
};

// The whole file, or none when it cannot be read or is empty.
using FontReader = std::function<std::optional<std::vector<char>>(std::string_view path)>;
std::optional<std::vector<char>> read_font_file(std::string_view path);

// The first candidate that reads whole; later ones are not read. Writes the
// loaded line, or the warning when none could be read.
std::optional<FontFile> pick_cjk_font(std::span<const std::string_view> candidates, const FontReader& read,
                                      std::ostream& err);

// Every text the window can show: its own texts and the texts of the host's
// modules that reach its status lines (errors, agent and warm-up messages).
std::string window_glyph_source();

// The distinct code points of a UTF-8 text, ascending; invalid bytes skipped.
std::vector<char32_t> code_points(std::string_view utf8);

}  // namespace corvala
