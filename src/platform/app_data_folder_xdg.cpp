#include <cstdlib>

#include "platform/app_data_folder.h"

namespace corvala {

std::optional<std::filesystem::path> app_data_folder(const EnvironmentLookup& environment) {
  // A relative or empty value is ignored, as the base-directory rules ask.
  if (auto data_home = environment("XDG_DATA_HOME"); data_home && !data_home->empty() &&
                                                     std::filesystem::path(*data_home).is_absolute()) {
    return std::filesystem::path(*data_home) / "Corvala";
  }
  if (auto home = environment("HOME"); home && std::filesystem::path(*home).is_absolute()) {
    return std::filesystem::path(*home) / ".local" / "share" / "Corvala";
  }
  return std::nullopt;
}

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace corvala
