#pragma once

// The per-user folder of the GUI host's data: $XDG_DATA_HOME/Corvala, else
// $HOME/.local/share/Corvala. None when neither gives an absolute path.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvala {

// An environment lookup: the value, or none when the variable is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char*)>;

std::optional<std::filesystem::path> app_data_folder(const EnvironmentLookup& environment);

// The process's own environment, as is (no Unicode check).
std::optional<std::string> process_environment(const char* name);

}  // namespace corvala
