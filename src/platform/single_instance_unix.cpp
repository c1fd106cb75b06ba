#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/single_instance.h"

namespace corvala {
namespace {

bool private_folder_of_ours(const std::filesystem::path& folder) {
  struct stat info {};
  return folder.is_absolute() && ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

std::optional<std::filesystem::path> single_instance_folder(const EnvironmentLookup& environment) {
  if (auto runtime = environment("XDG_RUNTIME_DIR"); runtime && private_folder_of_ours(*runtime)) {
    return std::filesystem::path(*runtime);
  }
  auto folder = app_data_folder(environment);
  if (!folder) return std::nullopt;
  std::error_code ignored;
  std::filesystem::create_directories(folder->parent_path(), ignored);
  if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  return folder;
}

SingleInstance SingleInstance::claim(const std::optional<std::filesystem::path>& folder, std::string_view name) {
  if (!folder) return SingleInstance(Outcome::Unavailable, -1);
  const auto path = *folder / name;
  // Not through a link: whoever could place one could point it anywhere.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SingleInstance(Outcome::Unavailable, -1);
  struct stat info {};
  // A file another user placed there (a folder others may write) is not taken:
  // its owner could hold the lock for good.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      ((info.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
    ::close(fd);
    return SingleInstance(Outcome::Unavailable, -1);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return SingleInstance(Outcome::Claimed, fd);
  const int error = errno;
  ::close(fd);
  return SingleInstance(error == EWOULDBLOCK ? Outcome::AlreadyRunning : Outcome::Unavailable, -1);
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : outcome_(other.outcome_), fd_(std::exchange(other.fd_, -1)) {}

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvala
