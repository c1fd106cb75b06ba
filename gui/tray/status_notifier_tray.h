#pragma once

// The tray icon and its menu as a status-notifier item with an exported menu
// on the session bus.

#include <functional>
#include <optional>

#include "gui/tray/tray_command.h"

namespace corvala {

inline constexpr const char* STATUS_NOTIFIER_WATCHER = "org.kde.StatusNotifierWatcher";
inline constexpr const char* STATUS_NOTIFIER_ITEM_PATH = "/StatusNotifierItem";
inline constexpr const char* STATUS_NOTIFIER_MENU_PATH = "/MenuBar";

// None when there is no session bus or the item cannot be exported. The item
// registers with the watcher (the panel) whenever the watcher's name gets an
// owner: at once when a panel runs, and again each time a panel (re)starts;
// `icon_shown` tells whether one shows it now. `wake` runs on the tray threads
// after each command they send.
std::optional<TrayHandle> build_status_notifier_tray(std::function<void()> wake);

}  // namespace corvala
