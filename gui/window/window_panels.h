#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/app/host_app.h"
#include "gui/window/window_fonts.h"

namespace corvala {

// Where a few items landed in the last frame, for tests of the layout.
struct PanelProbe {
  ImRect build_text, badge, copy_current_password, connection_card;
};

// Everything inside the window's scroll area, drawn from the HostApp's state.
void draw_main_column(HostApp& app, const WindowFonts& fonts, PanelProbe* probe = nullptr);

}  // namespace corvala
