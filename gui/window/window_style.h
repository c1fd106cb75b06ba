#pragma once

#include <imgui.h>

#include "gui/app/panels.h"

namespace corvala {

inline ImVec4 to_imgui(Rgb c, float alpha = 1.0f) { return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, alpha}; }
inline ImVec4 to_imgui(Rgba c) { return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f}; }
inline ImU32 to_u32(Rgb c, int alpha = 255) { return IM_COL32(c.r, c.g, c.b, alpha); }

// Pixels a point on the window's monitor (its content scale).
float ui_scale();
void set_ui_scale(float scale);
// A length given in points, in pixels.
inline float pt(float points) { return points * ui_scale(); }
inline ImVec2 pt(float x, float y) { return {pt(x), pt(y)}; }

// The window's dark style, built on the toolkit's dark colours, with its
// lengths in points at `scale` pixels a point.
void apply_style(ImGuiStyle& style, float scale = 1);

}  // namespace corvala
