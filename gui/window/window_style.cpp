#include "gui/window/window_style.h"

namespace corvala {

namespace {
float current_scale = 1;
}

float ui_scale() { return current_scale; }
void set_ui_scale(float scale) { current_scale = scale; }

void apply_style(ImGuiStyle& style, float scale) {
  style = ImGuiStyle();
  ImGui::StyleColorsDark(&style);
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = to_imgui(COLOR_TEXT);
  c[ImGuiCol_TextDisabled] = to_imgui(COLOR_MUTED, 0.6f);
  c[ImGuiCol_WindowBg] = to_imgui(COLOR_BACKGROUND);
  c[ImGuiCol_ChildBg] = to_imgui(COLOR_BACKGROUND, 0.0f);
  c[ImGuiCol_PopupBg] = to_imgui(COLOR_CARD);
  // One border colour serves windows, pop-ups and widgets alike.
  c[ImGuiCol_Border] = to_imgui(COLOR_BORDER);
  c[ImGuiCol_BorderShadow] = to_imgui(COLOR_BACKGROUND, 0.0f);
  // One fill serves text fields, check boxes, slider rails and drop-downs:
  // the text fields' darkest background, so that boxes stand out on cards.
  c[ImGuiCol_FrameBg] = to_imgui(COLOR_FIELD);
  c[ImGuiCol_FrameBgHovered] = to_imgui(COLOR_HOVER);
  c[ImGuiCol_FrameBgActive] = to_imgui(COLOR_PRESSED);
  c[ImGuiCol_Button] = to_imgui(COLOR_CARD);
  c[ImGuiCol_ButtonHovered] = to_imgui(COLOR_HOVER);
  c[ImGuiCol_ButtonActive] = to_imgui(COLOR_PRESSED);
  c[ImGuiCol_Header] = to_imgui(COLOR_ACCENT);  // the chosen entry of a drop-down
  c[ImGuiCol_HeaderHovered] = to_imgui(COLOR_HOVER);
  c[ImGuiCol_HeaderActive] = to_imgui(COLOR_PRESSED);
  c[ImGuiCol_CheckMark] = to_imgui(COLOR_TEXT);
  c[ImGuiCol_SliderGrab] = to_imgui(COLOR_MUTED);
  c[ImGuiCol_SliderGrabActive] = to_imgui(COLOR_LINK);
  c[ImGuiCol_Separator] = to_imgui(COLOR_BORDER);
  c[ImGuiCol_TextSelectedBg] = to_imgui(COLOR_ACCENT);
  c[ImGuiCol_NavHighlight] = to_imgui(COLOR_LINK);
  c[ImGuiCol_ScrollbarBg] = to_imgui(COLOR_BACKGROUND);
  c[ImGuiCol_ScrollbarGrab] = to_imgui(COLOR_BORDER);
  c[ImGuiCol_ScrollbarGrabHovered] = to_imgui(COLOR_HOVER);
  c[ImGuiCol_ScrollbarGrabActive] = to_imgui(COLOR_PRESSED);
  c[ImGuiCol_TableBorderLight] = to_imgui(COLOR_BORDER);
  c[ImGuiCol_TableBorderStrong] = to_imgui(COLOR_BORDER);

  style.WindowRounding = 0;
  style.WindowBorderSize = 0;
  style.PopupRounding = 6;
  style.PopupBorderSize = 1;
  style.FrameRounding = 8;
  style.FrameBorderSize = 1;
  style.GrabRounding = 8;
  style.ScrollbarRounding = 8;
  style.ItemSpacing = {10, 10};
  style.ItemInnerSpacing = {10, 10};
  // 12 x 7 around 14-point text would give 28-point buttons; interactive
  // widgets are at least 32 high, so the vertical padding takes the rest.
  style.FramePadding = {12, 9};
  style.WindowPadding = {14, 14};
  style.ScaleAllSizes(scale);
}

}  // namespace corvala
