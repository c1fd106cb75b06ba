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
// cleared or destroyed with the context; they live as long as the process.
struct FontStore {
  std::optional<FontFile> cjk;
  std::vector<char> sans, sans_bold, mono;
  ImVector<ImWchar> all_ranges;    // Latin, common Chinese, every host text and the extras
  ImVector<ImWchar> latin_ranges;  // Latin and the extras, for the Latin faces of those fonts
  ImVector<ImWchar> fixed_ranges;  // Latin and the window's own texts
};

FontStore& store() {
  static FontStore instance;
  return instance;
}

ImFont* add_font(std::vector<char>& latin, float size, const ImWchar* latin_ranges, const ImVector<ImWchar>& ranges) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;
  config.OversampleH = 2;
  config.OversampleV = 1;
  ImFont* font = nullptr;
  if (!latin.empty()) {
    // Characters a face lacks are skipped by the baker; the CJK face below
    // then supplies them if it has them.
    font = atlas->AddFontFromMemoryTTF(latin.data(), static_cast<int>(latin.size()), size, &config,
                                       latin_ranges);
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

void WindowFontAtlas::load(std::ostream& err, float scale) {
  auto& s = store();
  s.cjk = pick_cjk_font(CJK_FONT_CANDIDATES, read_font_file, err);
  s.sans = read_font_file(SANS_FONT).value_or(std::vector<char>{});
  s.sans_bold = read_font_file(SANS_BOLD_FONT).value_or(s.sans);
  s.mono = read_font_file(MONO_FONT).value_or(std::vector<char>{});
  extra_changed_ = true;
  rebuild(scale);
}

bool WindowFontAtlas::want(std::string_view text) {
  bool added = false;
  for (char32_t point : code_points(text)) {
    // The toolkit's characters are 16 bits wide: nothing past the first plane
    // can be baked.
    if (point < 0x20 || point > 0xFFFF || extra_.contains(point)) continue;
    if (fonts_.body && fonts_.body->FindGlyphNoFallback(static_cast<ImWchar>(point))) continue;
    extra_.insert(point);
    added = true;
  }
  extra_changed_ = extra_changed_ || added;
  return added;
}

void WindowFontAtlas::rebuild(float scale) {
  auto& s = store();
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  atlas->Clear();
  if (extra_changed_) {
    // The common Chinese range lacks characters the texts use (屏, 帧, 浏, 隧):
    // every text the window can show is added to it.
    const std::string texts = window_glyph_source();
    ImFontGlyphRangesBuilder all, latin;
    all.AddRanges(atlas->GetGlyphRangesDefault());
    all.AddRanges(atlas->GetGlyphRangesChineseSimplifiedCommon());
    all.AddText(texts.data(), texts.data() + texts.size());
    latin.AddRanges(atlas->GetGlyphRangesDefault());
    for (char32_t point : extra_) {
      all.AddChar(static_cast<ImWchar>(point));
      latin.AddChar(static_cast<ImWchar>(point));
    }
    s.all_ranges.clear();
    s.latin_ranges.clear();
    all.BuildRanges(&s.all_ranges);
    latin.BuildRanges(&s.latin_ranges);
    if (s.fixed_ranges.empty()) {
      ImFontGlyphRangesBuilder fixed;
      fixed.AddRanges(atlas->GetGlyphRangesDefault());
      for (auto text : fixed_window_texts()) fixed.AddText(text.data(), text.data() + text.size());
      fixed.BuildRanges(&s.fixed_ranges);
    }
    extra_changed_ = false;
  }
  scale_ = scale;
  WindowFonts fonts;
  const ImWchar* latin = s.latin_ranges.Data;
  const ImWchar* fixed_latin = atlas->GetGlyphRangesDefault();
  fonts.body = add_font(s.sans, 14 * scale, latin, s.all_ranges);  // the first font is the default
  fonts.small = add_font(s.sans, 12 * scale, latin, s.all_ranges);
  fonts.mono = add_font(s.mono, 14 * scale, latin, s.all_ranges);
  fonts.strong = add_font(s.sans_bold, 14 * scale, fixed_latin, s.fixed_ranges);
  fonts.heading = add_font(s.sans_bold, 13 * scale, fixed_latin, s.fixed_ranges);
  fonts.badge = add_font(s.sans_bold, 12 * scale, fixed_latin, s.fixed_ranges);
  fonts.product = add_font(s.sans_bold, 24 * scale, fixed_latin, s.fixed_ranges);
  atlas->Build();
  fonts_ = fonts;
  ++generation_;
}

}  // namespace corvala
