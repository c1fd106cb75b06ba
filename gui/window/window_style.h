#pragma once

#include <imgui.h>

#include "gui/app/panels.h"

namespace corvala {

inline ImVec4 to_imgui(Rgb c, float alpha = 1.0f) { return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, alpha}; }
inline ImVec4 to_imgui(Rgba c) { return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f}; }
inline ImU32 to_u32(Rgb c, int alpha = 255) { return IM_COL32(c.r, c.g, c.b, alpha); }

// The window's dark style, built on the toolkit's dark colours.
void apply_style(ImGuiStyle& style);

}  // namespace corvala
