#include "gui/window/window_panels.h"

#include <gtest/gtest.h>

#include <sstream>

#include "gui/window/window_fonts.h"
#include "gui/window/window_style.h"
#include "platform/fake_clock.h"

namespace corvala {
namespace {

class FakeBackend : public ShareBackend {
 public:
  explicit FakeBackend(ShareStatus status) : status_(std::move(status)) {}
  std::expected<void, std::string> start_sharing(ShareSettings) override { return {}; }
  void stop_sharing() override {}
  std::expected<SecretString, std::string> new_password() override { return SecretString::copy_of("x"); }
  ShareStatus share_status() override { return status_; }

 private:
  ShareStatus status_;
};

class NoWindow : public WindowLayer {
 public:
  void show() override {}
  void hide() override {}
  void minimise() override {}
  void cancel_close() override {}
  void close() override {}
  void repaint_after(std::chrono::milliseconds) override {}
  void drag_with_pointer() override {}
};

class NoClipboard : public Clipboard {
 public:
  std::expected<void, std::string> set_text(std::string_view) override { return {}; }
};

ShareStatus running_status() {
  ShareStatus status;
  status.running = true;
  status.p2p = true;
  status.local_url = "http://127.0.0.1:8787";
  return status;
}

// The toolkit without a display: the window's fonts from the installed font
// files, its style, and frames of the main column at a given size in points.
class Toolkit {
 public:
  explicit Toolkit(float scale) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DeltaTime = 1.0f / 60;
    std::ostringstream err;
    atlas.load(err, scale);
    set_ui_scale(scale);
    apply_style(ImGui::GetStyle(), scale);
  }
  ~Toolkit() {
    ImGui::DestroyContext();
    set_ui_scale(1);
  }

  PanelProbe draw(HostApp& app, float width_points, float height_points) {
    PanelProbe probe;
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = {pt(width_points), pt(height_points)};
    // Tables and groups settle their sizes over the first frames.
    for (int i = 0; i < 3; ++i) {
      ImGui::NewFrame();
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize(io.DisplaySize);
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, pt(14, 14));
      ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
      ImGui::PopStyleVar();
      draw_main_column(app, atlas.fonts(), &probe);
      ImGui::End();
      ImGui::Render();
    }
    return probe;
  }

  WindowFontAtlas atlas;
};

std::unique_ptr<HostApp> make_app(ShareStatus status, ShareSettings settings = {}) {
  return std::make_unique<HostApp>(std::move(settings), false,
                                   HostAppParts{std::make_unique<FakeBackend>(std::move(status)),
                                                std::make_shared<NoWindow>(), std::make_shared<NoClipboard>(),
                                                std::make_shared<FakeMonotonicClock>()});
}

// At the narrowest window allowed, and at twice the pixels a point, the
// build lines keep clear of the status badge whatever the badge says.
TEST(WindowPanelsTest, HeaderKeepsTheBadgeClearOfTheBuildText) {
  for (float scale : {1.0f, 2.0f}) {
    for (bool running : {false, true}) {
      Toolkit toolkit(scale);
      ShareStatus status = running ? running_status() : ShareStatus{};
      auto app = make_app(status);
      const PanelProbe probe = toolkit.draw(*app, 480, 620);
      SCOPED_TRACE(testing::Message() << "scale " << scale << (running ? " running" : " stopped"));
      EXPECT_GT(probe.build_text.GetWidth(), 0);
      EXPECT_LE(probe.build_text.Max.x, probe.badge.Min.x);
      EXPECT_LE(probe.badge.Max.x, pt(480));
    }
  }
}

// The read-only view's password copy button stays on its card however long
// the shown password is.
TEST(WindowPanelsTest, LongPasswordKeepsItsCopyButtonOnTheCard) {
  for (std::size_t length : {12u, 28u, 40u, 96u}) {
    for (float width : {480.0f, 560.0f}) {
      Toolkit toolkit(1);
      ShareSettings settings;
      settings.password = SecretString(std::string(length, 'k'));
      auto app = make_app(running_status(), std::move(settings));
      app->show_password() = true;
      const PanelProbe probe = toolkit.draw(*app, width, 760);
      SCOPED_TRACE(testing::Message() << length << " characters at width " << width);
      EXPECT_GT(probe.copy_current_password.GetWidth(), 0);
      EXPECT_LE(probe.copy_current_password.Max.x, probe.connection_card.Max.x - pt(16));
      EXPECT_LE(probe.copy_current_password.Max.y, probe.connection_card.Max.y);
    }
  }
}

// Texts from outside may hold characters no fixed range covers: the atlas is
// baked again with them, once.
TEST(WindowPanelsTest, FontsGainCharactersOfOutsideTexts) {
  Toolkit toolkit(1);
  const std::string hangul = "연결 실패 ✓";
  ImFont* body = toolkit.atlas.fonts().body;
  ASSERT_EQ(body->FindGlyphNoFallback(0xC5F0), nullptr) << "연 is not among the fixed ranges";
  ASSERT_TRUE(toolkit.atlas.want(hangul));
  toolkit.atlas.rebuild(toolkit.atlas.scale());
  for (ImFont* font : {toolkit.atlas.fonts().body, toolkit.atlas.fonts().small, toolkit.atlas.fonts().mono}) {
    for (ImWchar c : {0xC5F0, 0xACB0, 0xC2E4, 0xD328, 0x2713}) {
      EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << std::hex << c;
    }
  }
  EXPECT_FALSE(toolkit.atlas.want(hangul)) << "nothing more to bake";
  // A character no font has is asked for once, not again on every frame.
  EXPECT_TRUE(toolkit.atlas.want("\xEE\xBF\xBF"));  // U+EFFF, private use
  toolkit.atlas.rebuild(toolkit.atlas.scale());
  EXPECT_FALSE(toolkit.atlas.want("\xEE\xBF\xBF"));
}

TEST(WindowPanelsTest, FontsAndStyleFollowTheContentScale) {
  Toolkit toolkit(2);
  EXPECT_FLOAT_EQ(toolkit.atlas.fonts().body->FontSize, 28);
  EXPECT_FLOAT_EQ(toolkit.atlas.fonts().product->FontSize, 48);
  EXPECT_FLOAT_EQ(ImGui::GetStyle().ItemSpacing.x, 20);
  toolkit.atlas.rebuild(1.5f);
  EXPECT_FLOAT_EQ(toolkit.atlas.fonts().small->FontSize, 18);
}

}  // namespace
}  // namespace corvala
