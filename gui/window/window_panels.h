#pragma once

#include "gui/app/host_app.h"
#include "gui/window/window_fonts.h"

namespace corvala {

// Everything inside the window's scroll area, drawn from the HostApp's state.
void draw_main_column(HostApp& app, const WindowFonts& fonts);

}  // namespace corvala
