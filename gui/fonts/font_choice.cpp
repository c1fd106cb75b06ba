#include "gui/fonts/font_choice.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "common/utf8.h"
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
  // Any complete sequence counts, even one UTF-8 forbids: the atlas only
  // skips what the font lacks.
  while (!utf8.empty()) {
    const Utf8Sequence sequence = read_utf8_sequence(utf8);
    if (sequence.form != Utf8Form::Broken) points.push_back(sequence.code_point);
    utf8.remove_prefix(sequence.length);
  }
  std::ranges::sort(points);
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

}  // namespace corvala
