#include "settings/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/command_line.h"

namespace corvala {
namespace {

namespace fs = std::filesystem;

constexpr int SETTINGS_VERSION = 2;

// The whole file when it is a regular file of at most SETTINGS_FILE_LIMIT
// bytes. Opened without blocking: a FIFO or a device put in its place would
// otherwise hold the start-up for good.
std::optional<std::string> read_small_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string content;
  char buffer[8192];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > SETTINGS_FILE_LIMIT) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return content;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string hex_encode(const std::vector<std::uint8_t>& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    text += DIGITS[byte >> 4];
    text += DIGITS[byte & 15];
  }
  return text;
}

SecretString remembered_password(const SettingsLocation& location, const nlohmann::json& protected_hex) {
  if (!protected_hex.is_string()) return {};
  const auto& hex = protected_hex.get_ref<const std::string&>();
  if (hex.size() % 2 != 0 || hex.size() > PROTECTED_PASSWORD_HEX_LIMIT) return {};
  auto blob = hex_decode(hex);
  if (!blob || !location.protector) return {};
  auto plain = location.protector->unprotect(*blob);
  secure_wipe(blob->data(), blob->capacity());
  if (!plain) return {};
  std::string text(plain->begin(), plain->end());
  secure_wipe(plain->data(), plain->capacity());
  if (!is_valid_utf8(text)) {
    wipe_string(text);
    return {};
  }
  return SecretString(std::move(text));
}

}  // namespace

std::optional<SettingsLocation> settings_location(const EnvironmentLookup& environment) {
  auto folder = app_data_folder(environment);
  if (!folder) return std::nullopt;
  return SettingsLocation{*folder / "settings.json", new_key_file_protector(*folder / "key"), {}};
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    auto value = parse_unsigned(text.substr(i, 2), 8, 16);
    if (!value) {
      secure_wipe(bytes.data(), bytes.capacity());
      return std::nullopt;
    }
    bytes.push_back(static_cast<std::uint8_t>(*value));
  }
  return bytes;
}

LoadedSettings load_settings(const std::optional<SettingsLocation>& location) {
  LoadedSettings settings;
  if (!location) return settings;
  auto content = read_small_file(location->file);
  if (!content) return settings;
  // The file is written without a byte-order mark; one in front is not ours.
  if (content->starts_with("\xEF\xBB\xBF")) return settings;
  auto json = nlohmann::json::parse(*content, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return settings;

  if (auto encoder = json.find("encoder"); encoder != json.end() && encoder->is_string()) {
    if (auto parsed = parse_encoder_preference(encoder->get_ref<const std::string&>())) {
      settings.encoder = *parsed;
    }
  }
  if (auto fps = json.find("fps"); fps != json.end() && fps->is_number_unsigned()) {
    const auto value = fps->get<std::uint64_t>();
    if (value >= 1 && value <= 60) settings.fps = static_cast<std::uint32_t>(value);
  }
  if (auto remember = json.find("rememberPassword"); remember != json.end() && remember->is_boolean()) {
    settings.remember_password = remember->get<bool>();
  }
  if (settings.remember_password) {
    if (auto hex = json.find("protectedPassword"); hex != json.end()) {
      settings.password = remembered_password(*location, *hex);
    }
  }
  return settings;
}

std::expected<void, std::string> save_settings(const std::optional<SettingsLocation>& location,
                                               const SettingsToSave& settings) {
  // Without a folder nothing is kept; only a password the user asked to be
  // remembered makes that a failure, so that the window does not claim it saved.
  if (!location) {
    if (settings.remember_password) return std::unexpected(std::string(SETTINGS_FOLDER_FAILED));
    return {};
  }
  nlohmann::json protected_hex = nullptr;
  if (settings.remember_password) {
    if (!location->protector) return std::unexpected(std::string(SECRET_PROTECTION_FAILED));
    auto blob = location->protector->protect(settings.password);
    if (!blob) return std::unexpected(blob.error());
    protected_hex = hex_encode(*blob);
  }
  nlohmann::json object = {
      {"encoder", std::string(encoder_preference_name(settings.encoder))},
      {"fps", settings.fps},
      {"protectedPassword", protected_hex},
      {"rememberPassword", settings.remember_password},
      {"version", SETTINGS_VERSION},
  };
  const std::string text = object.dump(2);

  const fs::path folder = location->file.parent_path();
  std::error_code error;
  fs::create_directories(folder, error);
  if (error || !fs::is_directory(folder, error)) return std::unexpected(std::string(SETTINGS_FOLDER_FAILED));

  // Written aside and renamed over the file, so that a crash or a full disk
  // leaves the old settings whole.
  const fs::path temporary = folder / (location->file.filename().string() + ".tmp");
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return std::unexpected(std::string(SETTINGS_WRITE_FAILED));
  if (struct stat info {}; ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string(SETTINGS_WRITE_FAILED));
  }
  const bool written = write_all(fd, text) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::string(SETTINGS_WRITE_FAILED));
  }
  if (location->before_replace) location->before_replace();
  if (::rename(temporary.c_str(), location->file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::string(SETTINGS_WRITE_FAILED));
  }
  // Makes the rename itself durable.
  if (const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder_fd >= 0) {
    ::fsync(folder_fd);
    ::close(folder_fd);
  }
  return {};
}

}  // namespace corvala
