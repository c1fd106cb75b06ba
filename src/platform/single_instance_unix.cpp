#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/single_instance.h"

namespace corvala {

SingleInstance SingleInstance::claim(std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL, then the name, no file behind it.
  if (name.size() + 1 > sizeof address.sun_path) return SingleInstance(Outcome::Unavailable, -1);
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SingleInstance(Outcome::Unavailable, -1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    return SingleInstance(Outcome::Claimed, fd);
  }
  const int error = errno;
  ::close(fd);
  return SingleInstance(error == EADDRINUSE ? Outcome::AlreadyRunning : Outcome::Unavailable, -1);
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : outcome_(other.outcome_), fd_(std::exchange(other.fd_, -1)) {}

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvala
