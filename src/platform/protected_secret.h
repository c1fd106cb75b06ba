#pragma once

// Bytes protected for the current user: only this user, on this machine, can
// turn them back. The Linux form seals them with AES-256-GCM under a random key
// kept in a key file that only the user can read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvala {

inline constexpr std::string_view SECRET_PROTECTION_FAILED = "Windows 用户密码保护失败";

class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  // Any failure gives SECRET_PROTECTION_FAILED.
  virtual std::expected<std::vector<std::uint8_t>, std::string> protect(
      std::string_view plain) = 0;
  virtual std::expected<std::vector<std::uint8_t>, std::string> unprotect(
      const std::vector<std::uint8_t>& sealed) = 0;
};

// Keeps its key in `key_folder`/secret.key. The folder is created 0700 and the
// key 0600 on first protect(); a folder or key that is not the user's or that
// others may read or write is refused. unprotect() never creates a key.
std::shared_ptr<SecretProtector> new_key_file_protector(std::filesystem::path key_folder);

}  // namespace corvala
