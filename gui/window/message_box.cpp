#include "gui/window/message_box.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>
#include <ostream>
#include <vector>

#include "gui/fonts/font_choice.h"
#include "gui/window/glfw_support.h"
#include "gui/window/window_style.h"

namespace corvala {

namespace {

// The box's measures in points.
constexpr float PADDING = 20, ICON = 32, ICON_GAP = 14, WIDEST_TEXT = 440;
constexpr float BODY_FONT = 14;  // the window's body text
constexpr float BUTTON_WIDTH = 88, BUTTON_HEIGHT = 32, BAND_PADDING = 12;

// What the window's callbacks tell the loop.
struct BoxInput {
  bool ended = false;
};

// The keys a message box answers at once, on their press: the focused OK
// button's (Enter, Space) and the cancel key. Taken here rather than from the
// toolkit's frame, which misses a press that comes with its release.
void on_key(GLFWwindow* window, int key, int, int action, int) {
  const bool ends = key == GLFW_KEY_ENTER || key == GLFW_KEY_KP_ENTER || key == GLFW_KEY_SPACE ||
                    key == GLFW_KEY_ESCAPE;
  if (action == GLFW_PRESS && ends) static_cast<BoxInput*>(glfwGetWindowUserPointer(window))->ended = true;
}

struct Room {
  int x = 0, y = 0, width = 0, height = 0;
};

// The primary monitor's work area (what a window manager leaves beside its
// panels, else the whole monitor), where a message box belongs.
std::optional<Room> primary_room() {
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  if (!monitor) return std::nullopt;
  Room room;
  glfwGetMonitorWorkarea(monitor, &room.x, &room.y, &room.width, &room.height);
  if (room.width <= 0 || room.height <= 0) return std::nullopt;
  return room;
}

// Sized to the layout, centred in the room.
void place(GLFWwindow* window, const MessageBoxLayout& layout, const std::optional<Room>& room) {
  const int width = static_cast<int>(std::ceil(layout.width));
  const int height = static_cast<int>(std::ceil(layout.height));
  glfwSetWindowSize(window, width, height);
  if (room) {
    glfwSetWindowPos(window, room->x + std::max(0, (room->width - width) / 2),
                     room->y + std::max(0, (room->height - height) / 2));
  }
}

// True when the OK button was pressed.
bool draw_frame(GLFWwindow* window, std::string_view text, const MessageBoxLayout& layout) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  const bool pressed = draw_message_box(text, layout);
  present_frame(window);
  return pressed;
}

// A blue disc with a white "i", drawn rather than taken from a font or a file.
void draw_information_icon(ImDrawList& draw, ImVec2 corner, float size) {
  const float radius = size / 2;
  const ImVec2 centre{corner.x + radius, corner.y + radius};
  draw.AddCircleFilled(centre, radius, to_u32(COLOR_ACCENT), 48);
  const ImU32 white = IM_COL32_WHITE;
  const float stem = radius * 0.26f;
  draw.AddCircleFilled({centre.x, centre.y - radius * 0.45f}, stem * 0.65f, white, 24);
  draw.AddRectFilled({centre.x - stem / 2, centre.y - radius * 0.15f}, {centre.x + stem / 2, centre.y + radius * 0.58f},
                     white, stem * 0.25f);
}

}  // namespace

const ImFont& load_message_box_font(std::string_view text, float scale) {
  static struct {
    std::vector<char> latin;
    std::optional<FontFile> cjk;
    ImVector<ImWchar> ranges;
  } store;
  if (store.latin.empty()) store.latin = read_font_file(SANS_FONT).value_or(std::vector<char>{});
  // The font's line is the main window's to give; the box's text has already
  // gone to standard error.
  std::ostream discard(nullptr);
  if (!store.cjk) store.cjk = pick_cjk_font(CJK_FONT_CANDIDATES, read_font_file, discard);
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  ImFontGlyphRangesBuilder wanted;
  wanted.AddRanges(atlas.GetGlyphRangesDefault());
  wanted.AddText(text.data(), text.data() + text.size());
  wanted.AddText(MESSAGE_BOX_OK);
  store.ranges.clear();
  wanted.BuildRanges(&store.ranges);

  atlas.Clear();
  const float size = BODY_FONT * scale;
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;
  config.OversampleH = 2;
  config.OversampleV = 1;
  ImFont* font = nullptr;
  if (!store.latin.empty()) {
    font = atlas.AddFontFromMemoryTTF(store.latin.data(), static_cast<int>(store.latin.size()), size, &config,
                                      store.ranges.Data);
  } else {
    config.SizePixels = size;
    font = atlas.AddFontDefault(&config);
  }
  if (store.cjk) {
    // Only what the Latin face lacks is taken from here.
    ImFontConfig merge;
    merge.FontDataOwnedByAtlas = false;
    merge.MergeMode = true;
    merge.FontNo = 0;  // the first face of a collection
    auto& bytes = store.cjk->bytes;
    atlas.AddFontFromMemoryTTF(bytes.data(), static_cast<int>(bytes.size()), size, &merge, store.ranges.Data);
  }
  atlas.Build();
  return *font;
}

MessageBoxLayout layout_message_box(const ImFont& font, std::string_view text, float scale, float room_width) {
  MessageBoxLayout l;
  l.scale = scale;
  const float padding = PADDING * scale;
  l.icon_size = ICON * scale;
  const float beside_text = 2 * padding + l.icon_size + ICON_GAP * scale;
  // At least a few characters a line, should the room be that narrow.
  l.wrap = std::max(std::min(WIDEST_TEXT * scale, room_width - beside_text), 4 * font.FontSize);
  const ImVec2 size = font.CalcTextSizeA(font.FontSize, FLT_MAX, l.wrap, text.data(), text.data() + text.size());
  l.text_width = size.x;
  l.text_height = size.y;
  l.width = std::max(beside_text + l.text_width, 2 * padding + BUTTON_WIDTH * scale);
  const float row = std::max(l.icon_size, l.text_height);
  l.icon_x = padding;
  l.icon_y = padding + (row - l.icon_size) / 2;
  l.text_x = padding + l.icon_size + ICON_GAP * scale;
  l.text_y = padding + (row - l.text_height) / 2;
  l.band_y = 2 * padding + row;
  l.button_width = BUTTON_WIDTH * scale;
  l.button_height = BUTTON_HEIGHT * scale;
  l.button_x = l.width - padding - l.button_width;
  l.button_y = l.band_y + BAND_PADDING * scale;
  l.height = l.button_y + l.button_height + BAND_PADDING * scale;
  return l;
}

bool draw_message_box(std::string_view text, const MessageBoxLayout& l) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::Begin("##message", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleVar();
  ImDrawList& draw = *ImGui::GetWindowDrawList();
  const ImVec2 o = ImGui::GetWindowPos();
  draw.AddRectFilled({o.x, o.y + l.band_y}, {o.x + viewport->Size.x, o.y + viewport->Size.y}, to_u32(COLOR_CARD));
  draw_information_icon(draw, {o.x + l.icon_x, o.y + l.icon_y}, l.icon_size);
  draw.AddText(ImGui::GetFont(), ImGui::GetFontSize(), {o.x + l.text_x, o.y + l.text_y}, to_u32(COLOR_TEXT),
               text.data(), text.data() + text.size(), l.wrap);

  ImGui::SetCursorPos({l.button_x, l.button_y});
  ImGui::PushStyleColor(ImGuiCol_Button, to_imgui(COLOR_ACCENT));
  const bool pressed = ImGui::Button(MESSAGE_BOX_OK, {l.button_width, l.button_height});
  ImGui::PopStyleColor();
  // The focus ring: Enter and Space press this button.
  const float gap = 3 * l.scale;
  draw.AddRect({o.x + l.button_x - gap, o.y + l.button_y - gap},
               {o.x + l.button_x + l.button_width + gap, o.y + l.button_y + l.button_height + gap},
               to_u32(COLOR_LINK), ImGui::GetStyle().FrameRounding + gap, 0, 2 * l.scale);
  ImGui::End();
  return pressed;
}

std::expected<void, std::string> show_message_box(const char* title, std::string_view text) {
  BoxInput input;  // outlives the window that points to it
  GlfwWindowOwner box;
  last_glfw_error() = "unknown";
  // Made hidden: it is sized and placed once the text is measured. The
  // person's own fresh action brought it: it comes up with the keyboard.
  auto window = box.open(360, 120, title,
                         {{GLFW_VISIBLE, GLFW_FALSE}, {GLFW_RESIZABLE, GLFW_FALSE}, {GLFW_FOCUS_ON_SHOW, GLFW_TRUE}});
  if (!window) return std::unexpected(window.error());
  glfwSetWindowUserPointer(*window, &input);
  // Before the toolkit's callbacks, which call this one first.
  glfwSetKeyCallback(*window, on_key);

  const float scale = content_scale(*window);
  ToolkitOwner toolkit;
  const ImFont& font = load_message_box_font(text, scale);
  set_ui_scale(scale);
  apply_style(ImGui::GetStyle(), scale);
  const auto room = primary_room();
  const auto layout =
      layout_message_box(font, text, scale, room ? static_cast<float>(room->width) : WIDEST_TEXT * 2 * scale);
  place(*window, layout, room);
  glfwShowWindow(*window);
  glfwMakeContextCurrent(*window);
  glfwSwapInterval(1);
  toolkit.start_platform(*window);
  toolkit.start_renderer();

  FrameLog frames;
  // Every wake draws two frames: the second settles what the first began (a
  // click whose release came with its press, the hover after a move).
  for (bool pressed = false; !pressed && !input.ended && !glfwWindowShouldClose(*window);) {
    for (int i = 0; i < 2 && !pressed; ++i) {
      pressed = draw_frame(*window, text, layout);
      frames.drawn();
    }
    if (!pressed) glfwWaitEvents();
  }
  return {};
}

}  // namespace corvala
