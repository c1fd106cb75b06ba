#include "gui/window/message_box.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>

#include "gui/fonts/font_choice.h"
#include "gui/window/window_style.h"

namespace corvala {
namespace {

// 鷗 is in no text of the host's and not among the common Chinese characters
// the window's fonts bake ahead.
constexpr std::string_view TEXT = "Corvala 已在运行(请看屏幕右下角通知栏图标)。鷗";

// The toolkit without a display, with the box's fonts at `scale`.
class BoxToolkit {
 public:
  explicit BoxToolkit(float scale) {
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().DeltaTime = 1.0f / 60;
    font_ = &load_message_box_font(TEXT, scale);
    apply_style(ImGui::GetStyle(), scale);
  }
  BoxToolkit(const BoxToolkit&) = delete;
  BoxToolkit& operator=(const BoxToolkit&) = delete;
  ~BoxToolkit() { ImGui::DestroyContext(); }
  const ImFont& font() const { return *font_; }

 private:
  const ImFont* font_ = nullptr;
};

TEST(MessageBoxTest, EveryCharacterOfTheTextHasItsGlyph) {
  BoxToolkit toolkit(1);
  for (char32_t point : code_points(TEXT)) {
    EXPECT_NE(toolkit.font().FindGlyphNoFallback(static_cast<ImWchar>(point)), nullptr)
        << "U+" << std::hex << static_cast<unsigned>(point);
  }
}

// On one line where the room allows, wrapped where it does not; the box keeps
// inside the room, its parts inside the box, and it grows with the scale.
TEST(MessageBoxTest, TheBoxFitsItsRoomAtEachScale) {
  struct Case {
    float scale, room;
    bool one_line;
  };
  const Case cases[] = {{1, 1920, true}, {2, 1920, true}, {1, 360, false}, {2, 700, false}};
  float width_at_one = 0;
  for (const auto& c : cases) {
    BoxToolkit toolkit(c.scale);
    const auto l = layout_message_box(toolkit.font(), TEXT, c.scale, c.room);
    const float line = toolkit.font().FontSize;
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << ", room " << c.room);
    EXPECT_LE(l.width, c.room);
    EXPECT_EQ(l.text_height <= line * 1.5f, c.one_line) << l.text_height << " for lines of " << line;
    EXPECT_LE(l.text_x + l.text_width, l.width - 20 * c.scale);
    EXPECT_LE(l.icon_x + l.icon_size, l.text_x);
    EXPECT_LE(std::max(l.text_y + l.text_height, l.icon_y + l.icon_size), l.band_y);
    EXPECT_GE(l.button_x, 0);
    EXPECT_LE(l.button_x + l.button_width, l.width);
    EXPECT_LE(l.band_y, l.button_y);
    EXPECT_LE(l.button_y + l.button_height, l.height);
    if (c.scale == 1 && c.one_line) width_at_one = l.width;
    if (c.scale == 2 && c.one_line) {
      EXPECT_NEAR(l.width, 2 * width_at_one, 8);
    }
  }
}

// A click where the layout puts the button ends the box, one beside it does
// not: the press and the release each in a frame of their own.
TEST(MessageBoxTest, AClickOnTheButtonWhereTheLayoutPutsIt) {
  for (const float scale : {1.0f, 2.0f}) {
    BoxToolkit toolkit(scale);
    const auto l = layout_message_box(toolkit.font(), TEXT, scale, 1920);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = {l.width, l.height};
    auto clicked_at = [&](ImVec2 at) {
      bool pressed = false;
      for (const bool down : {false, true, false, false}) {
        io.MousePos = at;
        io.MouseDown[0] = down;
        ImGui::NewFrame();
        pressed = draw_message_box(TEXT, l) || pressed;
        ImGui::Render();
      }
      return pressed;
    };
    const float middle = l.button_y + l.button_height / 2;
    EXPECT_TRUE(clicked_at({l.button_x + l.button_width / 2, middle})) << "scale " << scale;
    EXPECT_TRUE(clicked_at({l.button_x + 2 * scale, l.button_y + 2 * scale})) << "scale " << scale;
    EXPECT_FALSE(clicked_at({l.button_x - 8 * scale, middle})) << "scale " << scale;
    EXPECT_FALSE(clicked_at({l.text_x + 4, l.text_y + 4})) << "scale " << scale;
  }
}

}  // namespace
}  // namespace corvala
