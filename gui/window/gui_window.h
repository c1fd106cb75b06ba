#pragma once

// The GUI host's window: GLFW and OpenGL under the immediate-mode toolkit.
// Frames run only on input, on a due repaint, or when the tray wakes the
// window, so an idle window costs nothing.

#include <functional>
#include <memory>
#include <optional>
#include <ostream>

#include "gui/tray/tray_command.h"
#include "native/share_backend.h"

namespace corvala {

inline constexpr const char* WINDOW_TITLE = "Corvala";
inline constexpr int WINDOW_WIDTH = 560, WINDOW_HEIGHT = 760;
inline constexpr int WINDOW_MIN_WIDTH = 480, WINDOW_MIN_HEIGHT = 620;

// Builds the tray; `wake` may be called from any thread to run a frame soon.
using TrayBuilder = std::function<std::optional<TrayHandle>(std::function<void()> wake)>;

// From any thread (a stop signal): quit as the tray's quit does. Ignored when
// no window runs.
void request_window_quit();

// Opens the window and runs it until the tray's quit. 0 then; 1 with
// "Error: " and the toolkit's description on `err` when it cannot run.
int run_gui_window(ShareSettings settings, bool autostart, std::function<std::unique_ptr<ShareBackend>()> make_backend,
                   const TrayBuilder& build_tray, std::ostream& err);

}  // namespace corvala
