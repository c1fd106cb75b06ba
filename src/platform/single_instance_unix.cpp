#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "platform/single_instance.h"

namespace corvala {
namespace {

bool private_folder_of_ours(const std::filesystem::path& folder) {
  struct stat info {};
  return folder.is_absolute() && ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

struct SocketName {
  enum class State { Held, OursElsewhere, Unknown } state;
  int fd = -1;  // while held
};

// A listening socket: a second start can ask the kernel who holds the name.
SocketName claim_socket_name(std::string_view name) {
  // Appended in place: of a sum of strings GCC 12 warns of a copy longer than
  // any object, which the length checks before it rule out.
  std::string abstract(1, '\0');
  abstract.append(name).append(".").append(std::to_string(::geteuid()));
  sockaddr_un address{};
  if (abstract.size() > sizeof address.sun_path) return {SocketName::State::Unknown};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, abstract.data(), abstract.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract.size());
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {SocketName::State::Unknown};
  if (::bind(fd, raw, length) == 0) {
    if (::listen(fd, SOMAXCONN) == 0) return {SocketName::State::Held, fd};
    ::close(fd);
    return {SocketName::State::Unknown};
  }
  // Taken: by this user only when the listener's owner is this user. The
  // connection is never accepted; the holder's queue keeps it until it ends,
  // and a full queue (or a name bound without listening) tells nothing.
  auto state = SocketName::State::Unknown;
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  if (errno == EADDRINUSE && ::connect(fd, raw, length) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) == 0 && peer.uid == ::geteuid()) {
    state = SocketName::State::OursElsewhere;
  }
  ::close(fd);
  return {state};
}

}  // namespace

std::optional<std::filesystem::path> single_instance_folder(const std::filesystem::path& runtime_root,
                                                            const std::filesystem::path& temp_root) {
  const std::string uid = std::to_string(::geteuid());
  if (auto runtime = runtime_root / uid; private_folder_of_ours(runtime)) return runtime;
  auto temp = temp_root / ("corvala-" + uid);
  if (::mkdir(temp.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // Someone else may have made the name first, as a folder or a link: taken
  // only when it is a folder of ours, closed to others from now on. The
  // sticky /tmp keeps it ours: nobody else can rename it.
  const int fd = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  const bool ours = ::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() &&
                    ((info.st_mode & 077) == 0 || ::fchmod(fd, 0700) == 0);
  ::close(fd);
  if (!ours) return std::nullopt;
  return temp;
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

SingleInstance SingleInstance::claim_for_user(const std::optional<std::filesystem::path>& folder,
                                              std::string_view name) {
  const auto socket = claim_socket_name(name);
  if (socket.state == SocketName::State::OursElsewhere) return SingleInstance(Outcome::AlreadyRunning, -1);
  auto file = claim(folder, name);
  if (file.outcome_ == Outcome::AlreadyRunning || socket.fd < 0) {
    if (socket.fd >= 0) ::close(socket.fd);
    return file;
  }
  return SingleInstance(Outcome::Claimed, std::exchange(file.fd_, -1), socket.fd);
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : outcome_(other.outcome_), fd_(std::exchange(other.fd_, -1)), socket_fd_(std::exchange(other.socket_fd_, -1)) {}

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) ::close(fd_);
  if (socket_fd_ >= 0) ::close(socket_fd_);
}

}  // namespace corvala
