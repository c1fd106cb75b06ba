#include "gui/fonts/font_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <unistd.h>
#include <cstdlib>

#include "gui/app/panels.h"

namespace corvala {
namespace {

TEST(FontChoiceTest, FirstReadableCandidateWinsAndLaterOnesAreNotRead) {
  const std::string_view candidates[] = {"/a.ttc", "/b.ttc", "/c.ttf", "/d.ttc"};
  std::vector<std::string> read;
  auto only = [&](std::string_view readable) {
    return [&read, readable](std::string_view path) -> std::optional<std::vector<char>> {
      read.emplace_back(path);
      if (path == readable) return std::vector<char>{'t', 't', 'f'};
      return std::nullopt;
    };
  };
  std::ostringstream err;
  auto font = pick_cjk_font(candidates, only("/c.ttf"), err);
  ASSERT_TRUE(font);
  EXPECT_EQ(font->path, "/c.ttf");
  EXPECT_EQ(font->bytes, (std::vector<char>{'t', 't', 'f'}));
  EXPECT_EQ(read, (std::vector<std::string>{"/a.ttc", "/b.ttc", "/c.ttf"}));
  EXPECT_EQ(err.str(), "[corvala-ui] CJK 字体已加载: /c.ttf\n") << "skipped candidates say nothing";

  std::ostringstream none_err;
  EXPECT_FALSE(pick_cjk_font(candidates, only("/elsewhere"), none_err));
  EXPECT_EQ(none_err.str(), "[corvala-ui] 警告: 未找到中文字体,中文将显示为方框(候选列表见 fonts)\n");
}

TEST(FontChoiceTest, ReadsRealFilesWholeAndRefusesMissingOrEmptyOnes) {
  EXPECT_FALSE(read_font_file("/nonexistent/font.ttc"));
  EXPECT_FALSE(read_font_file("/dev/null"));
  char path[] = "/tmp/corvala-font-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  ::close(fd);
  EXPECT_EQ(read_font_file(path), (std::vector<char>{'a', 'b', 'c'}));
  ::unlink(path);
}

TEST(FontChoiceTest, GlyphSourceCoversTheHostsTexts) {
  const auto points = code_points(window_glyph_source());
  auto has = [&](std::string_view text) {
    // Basic Latin is always baked.
    return std::ranges::all_of(code_points(text),
                               [&](char32_t c) { return c < 0x80 || std::ranges::binary_search(points, c); });
  };
  // Characters outside the common Chinese range, from the window and from
  // the modules whose texts reach it.
  for (auto text : {"屏幕采集未能出帧(2.5s 超时)", "浏览器已接管采集预热", "隧道 agent 已退出",
                    "访问密码需要 12–256 个字节(当前 8)", "无法保存用户设置", "共享服务意外停止"}) {
    EXPECT_TRUE(has(text)) << text;
  }
  for (auto text : fixed_window_texts()) EXPECT_TRUE(has(text)) << text;
  // A text written only in a source file of gui/ (警, 告, 框 and 见 appear
  // nowhere else).
  EXPECT_TRUE(has("未找到中文字体,中文将显示为方框(候选列表见 fonts)"));
}

TEST(FontChoiceTest, CodePointsDecodeUtf8AndSkipBrokenBytes) {
  EXPECT_EQ(code_points("ba€a"), (std::vector<char32_t>{U'a', U'b', U'€'}));
  EXPECT_EQ(code_points("\xE5\xB1"), std::vector<char32_t>{}) << "cut sequence";
  EXPECT_EQ(code_points("\xFFx\x80"), std::vector<char32_t>{U'x'});
  EXPECT_EQ(code_points("屏😀"), (std::vector<char32_t>{U'屏', U'😀'}));
}

}  // namespace
}  // namespace corvala
