#include "gui/window/window_fonts.h"

#include <imgui.h>

#include <memory>
#include <string>
#include <vector>

#include "gui/app/panels.h"
#include "gui/fonts/font_choice.h"

namespace corvala {

namespace {

// The atlas keeps pointers to the font bytes and the glyph ranges until it is
// destroyed with the context; they live as long as the process.
struct FontStore {
  std::optional<FontFile> cjk;
  std::vector<char> sans, sans_bold, mono;
  ImVector<ImWchar> all_ranges;    // Latin, common Chinese and every host text
  ImVector<ImWchar> fixed_ranges;  // Latin and the window's own texts
};

FontStore& store() {
  static FontStore instance;
  return instance;
}

ImFont* add_font(std::vector<char>& latin, float size, const ImVector<ImWchar>& ranges) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;
  config.OversampleH = 2;
  config.OversampleV = 1;
  ImFont* font = nullptr;
  if (!latin.empty()) {
    font = atlas->AddFontFromMemoryTTF(latin.data(), static_cast<int>(latin.size()), size, &config,
                                       atlas->GetGlyphRangesDefault());
  } else {
    config.SizePixels = size;
    font = atlas->AddFontDefault(&config);
  }
  if (store().cjk) {
    ImFontConfig merge;
    merge.FontDataOwnedByAtlas = false;
    merge.MergeMode = true;
    merge.OversampleH = 1;
    merge.OversampleV = 1;
    merge.FontNo = 0;  // the first face of a collection
    auto& bytes = store().cjk->bytes;
    atlas->AddFontFromMemoryTTF(bytes.data(), static_cast<int>(bytes.size()), size, &merge, ranges.Data);
  }
  return font;
}

}  // namespace

WindowFonts load_window_fonts(std::ostream& err) {
  auto& s = store();
  s.cjk = pick_cjk_font(CJK_FONT_CANDIDATES, read_font_file, err);
  s.sans = read_font_file(SANS_FONT).value_or(std::vector<char>{});
  s.sans_bold = read_font_file(SANS_BOLD_FONT).value_or(s.sans);
  s.mono = read_font_file(MONO_FONT).value_or(std::vector<char>{});

  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  // The common Chinese range lacks characters the texts use (屏, 帧, 浏, 隧):
  // every text the window can show is added to it.
  const std::string texts = window_glyph_source();
  ImFontGlyphRangesBuilder all;
  all.AddRanges(atlas->GetGlyphRangesDefault());
  all.AddRanges(atlas->GetGlyphRangesChineseSimplifiedCommon());
  all.AddText(texts.data(), texts.data() + texts.size());
  all.BuildRanges(&s.all_ranges);
  ImFontGlyphRangesBuilder fixed;
  fixed.AddRanges(atlas->GetGlyphRangesDefault());
  for (auto text : fixed_window_texts()) fixed.AddText(text.data(), text.data() + text.size());
  fixed.BuildRanges(&s.fixed_ranges);

  WindowFonts fonts;
  fonts.body = add_font(s.sans, 14, s.all_ranges);  // the first font is the default
  fonts.small = add_font(s.sans, 12, s.all_ranges);
  fonts.mono = add_font(s.mono, 14, s.all_ranges);
  fonts.strong = add_font(s.sans_bold, 14, s.fixed_ranges);
  fonts.heading = add_font(s.sans_bold, 13, s.fixed_ranges);
  fonts.badge = add_font(s.sans_bold, 12, s.fixed_ranges);
  fonts.product = add_font(s.sans_bold, 24, s.fixed_ranges);
  atlas->Build();
  return fonts;
}

}  // namespace corvala
