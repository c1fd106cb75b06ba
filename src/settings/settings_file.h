#pragma once

// The GUI host's settings file: the encoder choice, the frame rate and, when
// the user asks for it, the access password protected for this user.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoder_preference.h"
#include "common/secret_string.h"
#include "platform/app_data_folder.h"
#include "platform/protected_secret.h"

namespace corvala {

inline constexpr std::string_view SETTINGS_FOLDER_FAILED = "无法创建用户设置目录";
inline constexpr std::string_view SETTINGS_WRITE_FAILED = "无法保存用户设置";
inline constexpr std::size_t SETTINGS_FILE_LIMIT = 65'536;
inline constexpr std::size_t PROTECTED_PASSWORD_HEX_LIMIT = 32'768;

struct SettingsLocation {
  std::filesystem::path file;  // <app data>/settings.json
  std::shared_ptr<SecretProtector> protector;
  // Test seam: runs after the new content is on disk under its temporary
  // name and before it replaces the file.
  std::function<void()> before_replace;
};

// <app data folder>/settings.json with its key in <app data folder>/key; none
// when there is no app data folder (nothing is then read or written).
std::optional<SettingsLocation> settings_location(const EnvironmentLookup& environment);

struct LoadedSettings {
  EncoderPreference encoder = EncoderPreference::Auto;
  std::uint32_t fps = 10;
  bool remember_password = false;
  SecretString password;  // empty when none is remembered
};

// Never fails: whatever cannot be read gives its default, silently.
LoadedSettings load_settings(const std::optional<SettingsLocation>& location);

// What a share that has just started leaves in the file.
struct SettingsToSave {
  EncoderPreference encoder = EncoderPreference::Auto;
  std::uint32_t fps = 10;
  bool remember_password = false;
  std::string_view password;
};

// Replaces the file as a whole: the old content stays until the new one is
// complete on disk.
std::expected<void, std::string> save_settings(const std::optional<SettingsLocation>& location,
                                               const SettingsToSave& settings);

// Pairs of hexadecimal digits under the unsigned-number rule at 8 bits; none
// when a pair is bad. Callers pass texts of even length.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace corvala
