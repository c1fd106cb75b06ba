#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <optional>

#include "common/secret_string.h"
#include "platform/protected_secret.h"

namespace corvala {
namespace {

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
// Binds a sealed blob to its purpose: a blob made for something else fails.
constexpr std::string_view ASSOCIATED_DATA = "Corvala access password";
constexpr std::string_view KEY_FILE_NAME = "secret.key";

struct Key {
  std::array<unsigned char, KEY_BYTES> bytes{};
  ~Key() { secure_wipe(bytes.data(), bytes.size()); }
};

std::unexpected<std::string> failed() { return std::unexpected(std::string(SECRET_PROTECTION_FAILED)); }

// Ours and closed to everyone else.
bool private_to_user(const struct stat& info, mode_t type) {
  return (info.st_mode & S_IFMT) == type && info.st_uid == ::geteuid() &&
         (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

bool folder_is_private(const std::filesystem::path& folder) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && private_to_user(info, S_IFDIR);
}

bool make_private_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder.parent_path(), ignored);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return folder_is_private(folder);
}

bool read_all(int fd, unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  // The key is exactly KEY_BYTES long: more means it is not our file.
  unsigned char extra = 0;
  ssize_t n;
  do n = ::read(fd, &extra, 1);
  while (n < 0 && errno == EINTR);
  return n == 0;
}

bool write_all(int fd, const unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Opened without blocking, so that a FIFO in the key's place is refused (as
// the type check below refuses any other file that is not regular) instead of
// holding the caller.
std::optional<Key> read_key(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  Key key;
  const bool ok = ::fstat(fd, &info) == 0 && private_to_user(info, S_IFREG) &&
                  read_all(fd, key.bytes.data(), key.bytes.size());
  ::close(fd);
  if (!ok) return std::nullopt;
  return key;
}

// A new key appears whole or not at all: it is written under a temporary name
// and linked into place, which fails if another writer got there first.
std::optional<Key> create_key(const std::filesystem::path& folder) {
  const auto path = folder / KEY_FILE_NAME;
  Key key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) return std::nullopt;
  auto temporary = folder / ("secret.key.new-" + std::to_string(::getpid()));
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  const bool written = write_all(fd, key.bytes.data(), key.bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  const bool linked = written && ::link(temporary.c_str(), path.c_str()) == 0;
  ::unlink(temporary.c_str());
  if (!linked) return read_key(path);
  return key;
}

class KeyFileProtector final : public SecretProtector {
 public:
  explicit KeyFileProtector(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::expected<std::vector<std::uint8_t>, std::string> protect(std::string_view plain) override {
    if (!make_private_folder(folder_)) return failed();
    auto key = read_key(folder_ / KEY_FILE_NAME);
    if (!key) {
      std::error_code error;
      const auto type = std::filesystem::symlink_status(folder_ / KEY_FILE_NAME, error).type();
      // A key that is there but refused is never replaced: that would lose
      // every password sealed under it, and hide tampering.
      if (type != std::filesystem::file_type::not_found) return failed();
      key = create_key(folder_);
      if (!key) return failed();
    }
    std::vector<std::uint8_t> sealed(NONCE_BYTES + plain.size() + TAG_BYTES);
    if (RAND_bytes(sealed.data(), NONCE_BYTES) != 1) return failed();
    if (!crypt(true, *key, sealed.data(), reinterpret_cast<const unsigned char*>(plain.data()),
               plain.size(), sealed.data() + NONCE_BYTES, sealed.data() + NONCE_BYTES + plain.size())) {
      return failed();
    }
    return sealed;
  }

  std::expected<std::vector<std::uint8_t>, std::string> unprotect(
      const std::vector<std::uint8_t>& sealed) override {
    if (sealed.size() < NONCE_BYTES + TAG_BYTES || !folder_is_private(folder_)) return failed();
    auto key = read_key(folder_ / KEY_FILE_NAME);
    if (!key) return failed();
    const std::size_t length = sealed.size() - NONCE_BYTES - TAG_BYTES;
    std::vector<std::uint8_t> plain(length);
    std::array<unsigned char, TAG_BYTES> tag{};
    std::copy(sealed.end() - TAG_BYTES, sealed.end(), tag.begin());
    if (!crypt(false, *key, sealed.data(), sealed.data() + NONCE_BYTES, length, plain.data(), tag.data())) {
      secure_wipe(plain.data(), plain.size());
      return failed();
    }
    return plain;
  }

 private:
  // AES-256-GCM one way or the other; on decryption `tag` is checked.
  static bool crypt(bool encrypt, const Key& key, const unsigned char* nonce, const unsigned char* in,
                    std::size_t length, unsigned char* out, unsigned char* tag) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr) return false;
    int n = 0;
    const auto* aad = reinterpret_cast<const unsigned char*>(ASSOCIATED_DATA.data());
    bool ok = EVP_CipherInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) == 1 &&
              EVP_CipherInit_ex(context, nullptr, nullptr, key.bytes.data(), nonce, -1) == 1 &&
              EVP_CipherUpdate(context, nullptr, &n, aad, static_cast<int>(ASSOCIATED_DATA.size())) == 1 &&
              (length == 0 || EVP_CipherUpdate(context, out, &n, in, static_cast<int>(length)) == 1);
    if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag) == 1;
    ok = ok && EVP_CipherFinal_ex(context, out + length, &n) == 1;
    if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, TAG_BYTES, tag) == 1;
    EVP_CIPHER_CTX_free(context);
    return ok;
  }

  std::filesystem::path folder_;
};

}  // namespace

std::shared_ptr<SecretProtector> new_key_file_protector(std::filesystem::path key_folder) {
  return std::make_shared<KeyFileProtector>(std::move(key_folder));
}

}  // namespace corvala
