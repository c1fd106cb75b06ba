#include "gui/fonts/font_choice.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "gui/app/panels.h"

namespace corvala {

// Generated at configure time from the host's sources (see CMakeLists.txt).
extern const std::string_view HOST_SOURCE_TEXTS;

std::optional<std::vector<char>> read_font_file(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return std::nullopt;
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || bytes.empty()) return std::nullopt;
  return bytes;
}

std::optional<FontFile> pick_cjk_font(std::span<const std::string_view> candidates, const FontReader& read,
                                      std::ostream& err) {
  for (auto path : candidates) {
    if (auto bytes = read(path)) {
      err << "[corvala-ui] CJK 字体已加载: " << path << "\n";
      return FontFile{std::string(path), std::move(*bytes)};
    }
  }
  err << "[corvala-ui] 警告: 未找到中文字体,中文将显示为方框(候选列表见 fonts)\n";
  return std::nullopt;
}

std::string window_glyph_source() {
  std::string all(HOST_SOURCE_TEXTS);
  for (auto text : fixed_window_texts()) all.append(text);
  return all;
}

std::vector<char32_t> code_points(std::string_view utf8) {
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > utf8.size()) {
      ++i;
      continue;
    }
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    bool valid = true;
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      point = (point << 6) | (next & 0x3F);
    }
    if (!valid) {
      ++i;
      continue;
    }
    points.push_back(point);
    i += length;
  }
  std::ranges::sort(points);
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

}  // namespace corvala
